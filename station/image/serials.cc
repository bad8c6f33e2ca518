// The numbers file and the serial options. A number is handed out only once its line is on
// the disk: a crash at any moment leaves at worst a number taken and never used, never one
// used twice.
#include "station/image/serials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "io/io.h"
#include "station/rows/row.h"

namespace station {

namespace {

constexpr std::string_view kHeader = "skarn-station serial numbers ";
// The longest first line: the header and two 20-digit numbers.
constexpr size_t kLongestHeader = kHeader.size() + 41 + 1;
// The longest number line, its line feed included.
constexpr size_t kLongestLine = 20 + 1;
// A station holds the lock for one append and its sync; at start-up, another program holding
// it longer than this makes the check fail. A take does not wait at all: the board waits for
// its number, and the other ports go on.
constexpr std::chrono::milliseconds kLockWait{2000};

// A number of the numbers file: decimal digits only, and no more of them than 2^64 has, so
// that no line is longer than kLongestLine.
std::optional<uint64_t> FileNumber(std::string_view text) {
  return text.size() < kLongestLine ? io::ParseDigits(text) : std::nullopt;
}

std::string RangeText(SerialRange range) {
  return std::to_string(range.first) + "-" + std::to_string(range.last);
}

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Holds the file's flock while it lives.
class Lock {
 public:
  explicit Lock(int fd, std::chrono::milliseconds wait = kLockWait) : fd_(fd) {
    auto give_up = std::chrono::steady_clock::now() + wait;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up) {
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Lock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool ReadAt(int fd, std::string& bytes, off_t at, size_t size) {
  bytes.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, bytes.data() + done, size - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads the file on from what was read of it, to its end, checking every line. A file
// shorter than what was read lost numbers that were handed out.
bool ReadOn(SerialFile& file, std::string& why) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) {
    why = Errno(file.path);
    return false;
  }
  uint64_t size = uint64_t(st.st_size);
  if (size < file.read.end) {
    why = file.path + " was cut short: it held " + std::to_string(file.read.lines) +
          " lines and now holds less";
    return false;
  }
  constexpr size_t kBlock = 64 * 1024;
  std::string bytes;
  while (true) {
    size_t n = size_t(std::min<uint64_t>(kBlock, size - file.read.end));
    bool at_end = file.read.end + n == size;
    if (!ReadAt(file.fd, bytes, off_t(file.read.end), n)) {
      why = Errno("reading " + file.path);
      return false;
    }
    if (!ReadSerialText(bytes, at_end, file.path, file.range, file.read, why)) return false;
    if (at_end) return true;
  }
}

// Cuts off the take a crash left unfinished.
bool Mend(SerialFile& file, std::string& why) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) {
    why = Errno(file.path);
    return false;
  }
  if (uint64_t(st.st_size) != file.read.end && ftruncate(file.fd, off_t(file.read.end)) != 0) {
    why = Errno("cutting off the unfinished line of " + file.path);
    return false;
  }
  return true;
}

// The folder's entry for the file on the disk: a file that vanished with a power cut would
// hand out its numbers again.
bool SyncFolder(const std::string& path, std::string& why) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    why = Errno("syncing the folder " + folder);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// A new numbers file, made whole beside its place and then put there, so that the file at
// path always holds its first line: an empty file is never one a station made. Another
// station may put its own there first; that one is kept.
bool MakeSerialFile(const std::string& path, SerialRange range, std::string& why) {
  std::string temporary = path + ".new." + std::to_string(getpid());
  unlink(temporary.c_str());  // left by a station of the same pid that died making it
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    why = Errno(path);
    return false;
  }
  bool written = io::WriteAll(fd, std::string(kHeader) + RangeText(range) + "\n") && fsync(fd) == 0;
  if (!written) why = Errno("writing " + temporary);
  if (close(fd) != 0 && written) {
    why = Errno("writing " + temporary);
    written = false;
  }
  int put = -1, put_errno = 0;
  if (written) {
    put = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (put != 0 && errno == EINVAL) put = link(temporary.c_str(), path.c_str());  // no renameat2
    put_errno = put == 0 ? 0 : errno;
  }
  unlink(temporary.c_str());  // gone once renamed; left after a link or a failure
  if (!written) return false;
  if (put != 0 && put_errno != EEXIST) {
    errno = put_errno;
    why = Errno("putting " + temporary + " in place of " + path);
    return false;
  }
  return SyncFolder(path, why);
}

// The file checked against its range under its lock, mended and on the disk with its folder.
bool Prepare(SerialFile& file, std::string& why) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) {
    why = Errno(file.path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = file.path + " is not a regular file";
    return false;
  }
  Lock lock(file.fd);
  if (!lock.held()) {
    why = Errno("locking " + file.path);
    return false;
  }
  if (!ReadOn(file, why) || !Mend(file, why) || !SyncFolder(file.path, why)) return false;
  file.used_up = file.read.last == file.range.last;
  return true;
}

// The text of a line for a message: what a terminal shows as it is, and not too much of it.
std::string Shown(std::string_view line) {
  std::string shown;
  for (char c : line.substr(0, 24)) shown += c >= 0x20 && c < 0x7F ? c : '?';
  return "'" + shown + (line.size() > 24 ? "...'" : "'");
}

}  // namespace

bool ReadSerialText(std::string_view text, bool at_end, const std::string& path, SerialRange range,
                    SerialLines& read, std::string& why) {
  if (read.lines == 0 && at_end && text.empty()) {
    why = path + " is empty, not a serial numbers file";
    return false;
  }
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
    std::string_view line = text.substr(at, end - at);
    if (read.lines == 0) {
      size_t dash = line.find('-', kHeader.size());
      std::optional<uint64_t> first, last;
      if (line.starts_with(kHeader) && dash != std::string_view::npos) {
        first = FileNumber(line.substr(kHeader.size(), dash - kHeader.size()));
        last = FileNumber(line.substr(dash + 1));
      }
      if (!first || !last || *first > *last) {
        why = path + " is not a serial numbers file";
        return false;
      }
      if (SerialRange{*first, *last} != range) {
        why = path + " keeps the serial numbers " + RangeText({*first, *last}) + ", not " +
              RangeText(range);
        return false;
      }
    } else {
      std::optional<uint64_t> number = FileNumber(line);
      std::string where = path + " line " + std::to_string(read.lines + 1);
      if (!number || *number < range.first || *number > range.last) {
        why = where + " is not a number of its range " + RangeText(range) + ": " + Shown(line);
        return false;
      }
      if (read.last && *number <= *read.last) {
        why = where + " is " + std::to_string(*number) + ", not above the " +
              std::to_string(*read.last) + " before it";
        return false;
      }
      read.last = number;
    }
    ++read.lines;
    read.end += end + 1 - at;
  }
  std::string_view rest = text.substr(at);
  if (read.lines == 0) {
    if (!at_end && rest.size() <= kLongestHeader) return true;
    why = path + " is not a serial numbers file";
    return false;
  }
  if (!at_end && rest.size() <= kLongestLine) return true;
  // At the end, or running on past a block: a take a crash cut short, or its place as zeros
  // after a power cut. None of its numbers was handed out.
  if (rest.find_first_not_of(std::string_view("0123456789\0", 11)) == std::string_view::npos &&
      rest.size() <= kMaxPorts * kLongestLine)
    return true;
  why = path + " line " + std::to_string(read.lines + 1) + " is not a number of its range " +
        RangeText(range) + ": " + Shown(rest);
  return false;
}

std::optional<SerialRange> ParseSerialRange(std::string_view text, std::string& why) {
  size_t dash = text.find('-');
  std::optional<uint64_t> first = io::ParseDigits(text.substr(0, dash));
  std::optional<uint64_t> last =
      dash == std::string_view::npos ? std::nullopt : io::ParseDigits(text.substr(dash + 1));
  if (!first || !last) {
    why = "--serial-range takes FIRST-LAST, two decimal numbers below 2^64, not '" +
          std::string(text) + "'";
    return std::nullopt;
  }
  if (*last < *first) {
    why = "empty range of serial numbers: '" + std::string(text) + "'";
    return std::nullopt;
  }
  return SerialRange{*first, *last};
}

std::optional<uint64_t> ParseSerialAddress(std::string_view text, std::string& why) {
  std::optional<uint64_t> address;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::string_view digits = text.substr(2);
    uint64_t value = 0;
    auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (!digits.empty() && fault == std::errc() && end == digits.data() + digits.size())
      address = value;
  } else {
    address = io::ParseDigits(text);
  }
  if (!address)
    why = "--serial-at takes an address in hexadecimal with 0x or in decimal, not '" +
          std::string(text) + "'";
  return address;
}

std::optional<int> ParseSerialBytes(std::string_view text, std::string& why) {
  std::optional<uint64_t> bytes = io::ParseDigits(text);
  if (!bytes || *bytes < 1 || *bytes > uint64_t(kMaxSerialBytes)) {
    why = "--serial-bytes takes 1 to " + std::to_string(kMaxSerialBytes) + ", not '" +
          std::string(text) + "'";
    return std::nullopt;
  }
  return int(*bytes);
}

bool CheckSerialOptions(const SerialOptions& options, std::string& why) {
  if (!options.file) {
    if (options.range || options.address || options.bytes != kDefaultSerialBytes ||
        options.big_endian) {
      why = "the serial number's options need --serials FILE";
      return false;
    }
    return true;
  }
  if (!options.range || !options.address) {
    why = std::string("--serials needs ") + (options.range ? "" : "--serial-range FIRST-LAST") +
          (!options.range && !options.address ? " and " : "") +
          (options.address ? "" : "--serial-at ADDRESS");
    return false;
  }
  if (!SerialFits(options.range->last, options.bytes)) {
    why = "serial number " + std::to_string(options.range->last) + " does not fit in " +
          std::to_string(options.bytes) + (options.bytes == 1 ? " byte" : " bytes");
    return false;
  }
  return true;
}

std::optional<SerialFile> OpenSerialFile(const std::string& path, SerialRange range,
                                         std::string& why) {
  // Not blocking on a FIFO, nor taking a terminal: anything but a regular file is refused.
  constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (!MakeSerialFile(path, range, why)) return std::nullopt;
    fd = open(path.c_str(), kFlags);
  }
  if (fd < 0) {
    why = Errno(path);
    return std::nullopt;
  }
  SerialFile file;
  file.fd = fd;
  file.path = path;
  file.range = range;
  if (!Prepare(file, why)) {
    close(fd);
    return std::nullopt;
  }
  return file;
}

std::optional<SerialBlock> TakeSerials(SerialFile& file, uint64_t count, std::string& why) {
  file.busy = false;
  if (file.used_up) {
    why = "serial numbers " + RangeText(file.range) + " used up";
    return std::nullopt;
  }
  Lock lock(file.fd, std::chrono::milliseconds(0));
  file.busy = !lock.held() && (errno == EWOULDBLOCK || errno == EINTR);
  if (!lock.held()) {
    why = Errno("locking " + file.path);
    return std::nullopt;
  }
  // What other stations on the file took since.
  if (!ReadOn(file, why)) return std::nullopt;
  if (file.read.last == file.range.last) {
    file.used_up = true;
    why = "serial numbers " + RangeText(file.range) + " used up";
    return std::nullopt;
  }
  if (!Mend(file, why)) return std::nullopt;
  SerialBlock block{file.read.last ? *file.read.last + 1 : file.range.first, 1};
  count = std::clamp<uint64_t>(count, 1, kMaxPorts);
  while (block.count < count && block.first + block.count - 1 < file.range.last) ++block.count;
  std::string lines;
  for (uint64_t k = 0; k < block.count; ++k) lines += std::to_string(block.first + k) + "\n";
  // Handed out only once the lines are on the disk; lines that failed to get there are taken
  // all the same, as they may have (the next take reads what is there).
  if (!io::WriteAll(file.fd, lines) || fdatasync(file.fd) != 0) {
    why = Errno("keeping serial number " + std::to_string(block.first) + " in " + file.path);
    return std::nullopt;
  }
  file.read.end += lines.size();
  file.read.lines += block.count;
  file.read.last = block.first + block.count - 1;
  file.used_up = *file.read.last == file.range.last;
  return block;
}

bool SerialsFree(const SerialFile& file) {
  return Lock(file.fd, std::chrono::milliseconds(0)).held();
}

std::optional<uint64_t> TakeSerial(SerialFile& file, std::string& why) {
  std::optional<SerialBlock> block = TakeSerials(file, 1, why);
  if (!block) return std::nullopt;
  return block->first;
}

std::optional<SerialNumbers> StartSerials(const SerialOptions& options,
                                          const std::string& image_path, std::string& why) {
  if (!CheckSerialOptions(options, why) || !options.file) return std::nullopt;
  SerialNumbers serials;
  int fd = open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !ReadAt(fd, serials.base, 0, size_t(st.st_size))) {
    why = Errno("reading the image's copy");
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  close(fd);
  SerialPlace place{*options.address, options.bytes, options.big_endian};
  std::optional<PatchPlan> plan = PlanPatch(serials.base, place, why);
  if (!plan) return std::nullopt;
  serials.plan = *plan;
  std::optional<SerialFile> file = OpenSerialFile(*options.file, *options.range, why);
  if (!file) return std::nullopt;
  if (file->used_up) {
    why = file->path + ": all of " + RangeText(file->range) + " used up";
    close(file->fd);
    return std::nullopt;
  }
  serials.file = *file;
  return serials;
}

bool ReserveSerials(SerialNumbers& serials, uint64_t count, std::string& why) {
  if (serials.reserved.count > 0) return true;
  std::optional<SerialBlock> block = TakeSerials(serials.file, count, why);
  if (block) serials.reserved = *block;
  return block.has_value();
}

}  // namespace station
