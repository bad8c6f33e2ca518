// Small helpers at the edge to the system, with nothing beyond POSIX and the standard
// library, so skarn, the station, the report and the simulator may all use them.
//
//   WriteAll     writes all of a buffer to a descriptor, or says why it could not.
//   ParseDigits  the value of a run of decimal digits and nothing else: the one reading of
//                a decimal number; ParseSigned the same after an optional '-'.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace io {

// Writes all of bytes to fd, again after EINTR; true once all went out. Otherwise false with
// errno saying why, and *done (when given) how many bytes did go out. A write that takes
// nothing and reports no error counts as ENOSPC, no room: for a file that is what it means,
// and it ends the writing instead of repeating it for ever.
inline bool WriteAll(int fd, std::string_view bytes, size_t* done = nullptr) {
  size_t written = 0;
  bool ok = true;
  while (ok && written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  if (done) *done = written;
  return ok;
}

// The value of text when it is one or more decimal digits and nothing else (no sign, no
// blank), as long as it fits in 64 bits; std::nullopt otherwise.
constexpr std::optional<uint64_t> ParseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The same after an optional '-', as long as it fits in a signed 64 bits.
constexpr std::optional<int64_t> ParseSigned(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::optional<uint64_t> magnitude = ParseDigits(negative ? text.substr(1) : text);
  if (!magnitude || *magnitude > static_cast<uint64_t>(INT64_MAX) + negative) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

}  // namespace io
