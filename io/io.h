// Small helpers at the edge to the system, with nothing beyond POSIX and the standard
// library, so skarn, the station, the report and the simulator may all use them.
//
//   WriteAll     writes all of a buffer to a descriptor, or says why it could not.
//   ParseDigits  the value of a run of decimal digits and nothing else.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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
// blank), and at most 19 of them, so the value always fits; std::nullopt otherwise.
constexpr std::optional<uint64_t> ParseDigits(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}
