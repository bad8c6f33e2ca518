// Feeds arbitrary bytes to the numbers file's reader, as a whole file and in two blocks as a
// station reads a long one, and then to a station opening that file and taking a number.
// The reader must agree with itself however the bytes are split, take only what a numbers
// file is, and the station must leave a file it refuses untouched and hand out the number
// after every one the file holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "station/image/serials.h"

namespace {

using namespace station;

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s (%zu bytes)\n", what, text.size());
  std::abort();
}

void Check(bool ok, const char* what, std::string_view text) {
  if (!ok) Fail(what, text);
}

const std::string kPath = [] {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/skarn-serials-fuzz." + std::to_string(getpid());
}();

bool SameLines(const SerialLines& a, const SerialLines& b) {
  return a.lines == b.lines && a.last == b.last && a.end == b.end;
}

// A decimal number as the format has it: digits only, below 2^64.
std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (value > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

// Whether the whole lines of text before read.end are a first line naming range and then
// numbers rising in it, with only what a take cut short leaves after them.
bool AsTheFormatSays(std::string_view text, const SerialLines& read, SerialRange range) {
  if (read.end == 0 || read.end > text.size() || text[read.end - 1] != '\n') return false;
  std::string_view head = "skarn-station serial numbers ";
  size_t at = text.find('\n') + 1;
  std::string_view header = text.substr(0, at - 1);
  if (!header.starts_with(head) || header.size() > head.size() + 41) return false;
  header.remove_prefix(head.size());
  size_t dash = header.find('-');
  if (dash == header.npos || Number(header.substr(0, dash)) != range.first ||
      Number(header.substr(dash + 1)) != range.last)
    return false;
  uint64_t lines = 1;
  std::optional<uint64_t> last;
  while (at < read.end) {
    size_t end = text.find('\n', at);
    std::optional<uint64_t> n = Number(text.substr(at, end - at));
    if (!n || *n < range.first || *n > range.last || (last && *n <= *last)) return false;
    last = n;
    ++lines;
    at = end + 1;
  }
  std::string_view rest = text.substr(read.end);
  return lines == read.lines && last == read.last &&
         rest.find_first_not_of(std::string_view("0123456789\0", 11)) == rest.npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The range of the seeds, or the one the text's first line names: both refusals and takes.
  SerialRange range{1000, 1999};
  std::string why;
  size_t line_end = text.find('\n');
  std::string_view named = text.substr(0, line_end);
  named.remove_prefix(std::min<size_t>(29, named.size()));
  if (size % 2 == 0 && line_end != text.npos)
    if (std::optional<SerialRange> r = ParseSerialRange(named, why)) range = *r;

  SerialLines whole;
  bool taken = ReadSerialText(text, true, kPath, range, whole, why);
  if (taken) Check(AsTheFormatSays(text, whole, range), "taken, but not a numbers file", text);
  // In two blocks, split where the last byte says.
  size_t split = size ? data[size - 1] % (size + 1) : 0;
  SerialLines parts;
  bool first = ReadSerialText(text.substr(0, split), split == size, kPath, range, parts, why);
  bool both = first && (split == size ||
                        ReadSerialText(text.substr(parts.end), true, kPath, range, parts, why));
  Check(both == taken, "blocks disagree with the whole", text);
  if (taken) Check(SameLines(parts, whole), "blocks read other lines than the whole", text);

  // The station on the file.
  int fd = open(kPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data, size) != ssize_t(size) || close(fd) != 0) Fail("temp file", text);
  std::optional<SerialFile> file = OpenSerialFile(kPath, range, why);
  std::string after(size + 64, '\0');
  fd = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = read(fd, after.data(), after.size());
  close(fd);
  after.resize(got < 0 ? 0 : size_t(got));
  Check(file.has_value() == taken, "the station and the reader disagree", text);
  if (!file) {
    Check(after == text, "a refused file was changed", text);
  } else {
    std::optional<uint64_t> number = TakeSerial(*file, why);
    close(file->fd);
    Check(number.has_value() == (whole.last != range.last), "a number while one was left", text);
    if (number) {
      Check(*number == (whole.last ? *whole.last + 1 : range.first), "not the next number", text);
      fd = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
      after.assign(size + 64, '\0');
      got = read(fd, after.data(), after.size());
      close(fd);
      after.resize(got < 0 ? 0 : size_t(got));
      Check(after == std::string(text.substr(0, whole.end)) + std::to_string(*number) + "\n",
            "the file after a take", text);
    }
  }
  unlink(kPath.c_str());
  return 0;
}
