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

// What the file holds: its range (none while its first line is not whole: a file made by a
// station that died before its first line was synced), the last number handed out, and
// where its whole lines end (what follows was cut short by a crash).
struct FileState {
  std::optional<SerialRange> range;
  std::optional<uint64_t> last;
  off_t whole = 0;
};

std::optional<FileState> ReadState(int fd, const std::string& path, std::string& why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = Errno(path);
    return std::nullopt;
  }
  FileState state;
  std::string head;
  if (!ReadAt(fd, head, 0, std::min<size_t>(st.st_size, kLongestHeader))) {
    why = Errno("reading " + path);
    return std::nullopt;
  }
  size_t end = head.find('\n');
  std::string not_ours = path + " is not a serial numbers file";
  if (end == std::string::npos) {
    // Only a first line cut short by a crash: no number was handed out from it.
    // (A power cut can also leave the size written and the bytes not: zeros.)
    bool zeros = head.find_first_not_of('\0') == std::string::npos;
    bool begun = kHeader.starts_with(head.substr(0, std::min(head.size(), kHeader.size())));
    if (st.st_size < off_t(kLongestHeader) && (zeros || begun)) return state;
    why = not_ours;
    return std::nullopt;
  }
  std::string_view header = std::string_view(head).substr(0, end);
  size_t dash = header.find('-', kHeader.size());
  std::optional<uint64_t> first, last;
  if (header.starts_with(kHeader) && dash != std::string_view::npos) {
    first = io::ParseDigits(header.substr(kHeader.size(), dash - kHeader.size()));
    last = io::ParseDigits(header.substr(dash + 1));
  }
  if (!first || !last || *first > *last) {
    why = not_ours;
    return std::nullopt;
  }
  state.range = SerialRange{*first, *last};
  off_t header_end = off_t(end + 1);

  // The last whole line, from the file's tail.
  // (Only the lines of one take can be unfinished: each take is synced before the lock is let
  // go; and a power cut can leave their place as zeros.)
  off_t from = std::max(header_end, st.st_size - off_t((kMaxPorts + 2) * kLongestLine));
  std::string tail;
  if (!ReadAt(fd, tail, from, size_t(st.st_size - from))) {
    why = Errno("reading " + path);
    return std::nullopt;
  }
  size_t line_end = tail.rfind('\n');
  if (line_end == std::string::npos) {
    if (from != header_end) {
      why = not_ours;
      return std::nullopt;
    }
    state.whole = header_end;  // no number yet
    return state;
  }
  state.whole = from + off_t(line_end + 1);
  size_t line_start = line_end == 0 ? std::string::npos : tail.rfind('\n', line_end - 1);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  if (line_start == 0 && from != header_end) {
    why = not_ours;
    return std::nullopt;
  }
  state.last = io::ParseDigits(std::string_view(tail).substr(line_start, line_end - line_start));
  if (!state.last || *state.last < state.range->first || *state.last > state.range->last) {
    why = path + " has a line that is not a number of its range " + RangeText(*state.range);
    return std::nullopt;
  }
  return state;
}

// Cuts off a line a crash left unfinished, or writes the first line of a file that has none.
bool Mend(int fd, const std::string& path, FileState& state, SerialRange range, std::string& why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = Errno(path);
    return false;
  }
  if (st.st_size != state.whole && ftruncate(fd, state.whole) != 0) {
    why = Errno("cutting off the unfinished line of " + path);
    return false;
  }
  if (state.range) return true;
  if (!io::WriteAll(fd, std::string(kHeader) + RangeText(range) + "\n") || fsync(fd) != 0) {
    why = Errno("writing " + path);
    return false;
  }
  state.range = range;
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
  std::optional<FileState> state = ReadState(file.fd, file.path, why);
  if (!state) return false;
  if (state->range && *state->range != file.range) {
    why = file.path + " keeps the serial numbers " + RangeText(*state->range) + ", not " +
          RangeText(file.range);
    return false;
  }
  if (!Mend(file.fd, file.path, *state, file.range, why) || !SyncFolder(file.path, why))
    return false;
  file.used_up = state->last == file.range.last;
  return true;
}

}  // namespace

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
  int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    why = Errno(path);
    return std::nullopt;
  }
  SerialFile file{fd, path, range};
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
  std::optional<FileState> state = ReadState(file.fd, file.path, why);
  if (!state) return std::nullopt;
  if (!state->range || *state->range != file.range) {
    why = file.path + " no longer keeps the serial numbers " + RangeText(file.range);
    return std::nullopt;
  }
  if (state->last == file.range.last) {
    file.used_up = true;
    why = "serial numbers " + RangeText(file.range) + " used up";
    return std::nullopt;
  }
  if (!Mend(file.fd, file.path, *state, file.range, why)) return std::nullopt;
  SerialBlock block{state->last ? *state->last + 1 : file.range.first, 1};
  count = std::clamp<uint64_t>(count, 1, kMaxPorts);
  while (block.count < count && block.first + block.count - 1 < file.range.last) ++block.count;
  std::string lines;
  for (uint64_t k = 0; k < block.count; ++k) lines += std::to_string(block.first + k) + "\n";
  // Handed out only once the lines are on the disk; lines that failed to get there are taken
  // all the same, as they may have.
  if (!io::WriteAll(file.fd, lines) || fdatasync(file.fd) != 0) {
    why = Errno("keeping serial number " + std::to_string(block.first) + " in " + file.path);
    return std::nullopt;
  }
  file.used_up = block.first + block.count - 1 == file.range.last;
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
