// The record file: a line for every upload that starts and ends (record/record.h writes
// them), appended whole, followed through rotation.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "io/io.h"
#include "record/record.h"
#include "station/ports/claims.h"
#include "station/ports/diagnose.h"
#include "station/records/recordfile.h"

namespace station {

// Looked at before it is opened, so nothing is opened that could wait for a reader (a
// FIFO) or act on being opened (a device); opened without waiting all the same, in case
// such a file takes the path in between, and looked at again.
std::optional<int> OpenRecord(const std::string& path, std::string& why) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = std::string("it is ") + FileKind(st.st_mode) + ", not a regular file";
    return std::nullopt;
  }
  // Read too, for the look at the file's last byte; a file this user may only write is
  // kept without it.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(path.c_str(), O_RDWR | kFlags, 0666);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | kFlags, 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = std::string("it is ") + FileKind(st.st_mode) + ", not a regular file";
  else
    return fd;
  close(fd);
  return std::nullopt;
}

// Stations that share a file take its lock for the append, so no line of another lands
// between the look at the file's end and the line, nor inside a line written in parts. A
// line that cannot be written whole is cut off again, so the file keeps whole lines only;
// and a file that ends inside a line (a crash, a writer without the lock) gets a line end
// before the new line, which never continues it.
namespace {

// The append itself, the lock already taken or given up.
bool AppendLine(int fd, const std::string& line, std::string& why) {
  auto fail = [&](int number, std::string reason) {
    why = std::move(reason);
    errno = number;
    return false;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno, std::strerror(errno));
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  const std::string whole = last == '\n' ? line : "\n" + line;

  size_t done = 0;
  if (!io::WriteAll(fd, whole, &done)) {
    int number = errno;
    std::string reason = std::strerror(number);
    if (done > 0) {
      reason = "short write, " + std::to_string(done) + " of " + std::to_string(whole.size()) +
               " bytes: " + reason;
      // Only this station's bytes are cut: the file must end where this write left it.
      struct stat now;
      if (fstat(fd, &now) == 0 && now.st_size == st.st_size + off_t(done))
        while (ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
        }
    }
    return fail(number, reason);
  }
  return true;
}

bool Flush(int fd, std::string& why) {
  int synced;
  do {
    synced = fdatasync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced == 0) return true;
  int number = errno;
  why = std::string("cannot flush to disk: ") + std::strerror(number);
  errno = number;
  return false;
}

// The lock if it is free now: false when another holds it.
bool TryLock(int fd) {
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0;
}

// Appends under the lock when held is true, then lets it go before the flush.
bool AppendHolding(int fd, bool held, const std::string& line, std::string& why,
                   bool flush = true) {
  bool kept = AppendLine(fd, line, why);
  int saved = errno;
  if (held) flock(fd, LOCK_UN);
  errno = saved;
  return kept && (!flush || Flush(fd, why));
}

}  // namespace

// Waits for the lock as a queued line does, in place: for start-up, before the loop.
bool AppendRecord(int fd, const std::string& line, std::string& why, bool flush) {
  bool held = TryLock(fd);
  for (auto waited = std::chrono::milliseconds(0); !held && waited < kRecordLockWait;
       waited += kRecordLockRetry) {
    usleep(std::chrono::microseconds(kRecordLockRetry).count());
    held = TryLock(fd);
  }
  return AppendHolding(fd, held, line, why, flush);
}

RecordFile::RecordFile(RecordFile&& other) noexcept
    : path(std::move(other.path)), fd(other.fd), queue(std::move(other.queue)) {
  other.fd = -1;
}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    path = std::move(other.path);
    fd = other.fd;
    queue = std::move(other.queue);
    other.fd = -1;
  }
  return *this;
}

RecordFile::~RecordFile() {
  if (fd >= 0) close(fd);
}

std::optional<RecordFile> OpenRecordFile(const std::string& path, std::string& why) {
  std::optional<int> fd = OpenRecord(path, why);
  if (!fd) return std::nullopt;
  RecordFile file;
  file.path = path;
  file.fd = *fd;
  return file;
}

bool FollowRecord(RecordFile& file, std::string& why) {
  struct stat open_file, at_path;
  if (fstat(file.fd, &open_file) == 0 && stat(file.path.c_str(), &at_path) == 0 &&
      open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino)
    return true;
  std::string reason;
  std::optional<int> fd = OpenRecord(file.path, reason);
  if (!fd) {
    why = "cannot open the record file " + file.path + " again: " + reason;
    return false;
  }
  close(file.fd);
  file.fd = *fd;
  return true;
}

std::vector<AppendResult> RetryRecords(RecordFile& file, SteadyTime now) {
  std::vector<AppendResult> done;
  while (!file.queue.empty()) {
    QueuedLine& next = file.queue.front();
    AppendResult appended{next.tag, false, "", false, ""};
    if (FollowRecord(file, appended.why)) {
      bool held = TryLock(file.fd);
      if (!held && now - next.since < kRecordLockWait) break;  // its turn comes again
      appended.unlocked = !held;
      if (!held) appended.holder = FileHolder(file.fd);
      appended.kept = AppendHolding(file.fd, held, next.line, appended.why);
    }
    done.push_back(std::move(appended));
    file.queue.pop_front();
  }
  return done;
}

std::vector<AppendResult> QueueRecord(RecordFile& file, std::string line, size_t tag,
                                      SteadyTime now) {
  file.queue.push_back(QueuedLine{std::move(line), tag, now});
  return RetryRecords(file, now);
}

std::optional<SteadyTime> NextRetry(const RecordFile& file, SteadyTime now) {
  if (file.queue.empty()) return std::nullopt;
  return std::min(file.queue.front().since + kRecordLockWait, now + kRecordLockRetry);
}

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

bool CloseDeadStarts(RecordFile& file, const std::string& host, WallTime now,
                     std::vector<int>& closed, std::optional<uint64_t>& highest_serial,
                     std::string& why) {
  closed.clear();
  int in = open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) {
    why = "cannot read the record file " + file.path +
          " for uploads left open: " + std::strerror(errno);
    return false;
  }
  // The start lines of this host still open, by port and start, in the order they came.
  std::map<std::pair<uint64_t, int64_t>, std::pair<size_t, record::RecordLine>> open_starts;
  record::RecordLine fields;
  std::string scratch, line;
  size_t order = 0;
  auto take = [&](std::string_view text) {
    bool unknown = false;  // a newer station's field: its line is read all the same
    record::LineVerdict verdict = record::ParseRecordLine(text, fields, scratch, unknown);
    if (verdict != record::LineVerdict::kRecord && verdict != record::LineVerdict::kStart) return;
    if (fields.host != host) return;
    if (fields.serial && (!highest_serial || *fields.serial > *highest_serial))
      highest_serial = fields.serial;
    auto key = std::make_pair(fields.port, fields.started_ms);
    if (record::IsStart(fields))
      open_starts[key] = {order++, fields};
    else
      open_starts.erase(key);
  };
  char block[65536];
  bool failed = false;
  for (;;) {
    ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    for (std::string_view rest(block, size_t(got)); !rest.empty();) {
      size_t end = rest.find('\n');
      // A line longer than any record is not one: only its end is looked for.
      if (line.size() <= record::kMostRecordLine) line.append(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      if (line.size() <= record::kMostRecordLine) take(line);
      line.clear();
      rest.remove_prefix(end + 1);
    }
  }
  int number = errno;
  close(in);
  if (failed) {
    why = "cannot read the record file " + file.path +
          " for uploads left open: " + std::strerror(number);
    return false;
  }
  std::vector<std::pair<size_t, record::RecordLine>> starts;
  for (auto& [key, start] : open_starts) starts.push_back(std::move(start));
  std::sort(starts.begin(), starts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const int64_t ended =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (const auto& [at, start] : starts) {
    if (!FollowRecord(file, why) ||
        !AppendRecord(file.fd, record::WriteRecordLine(record::EndedBefore(start, ended)), why))
      return false;
    closed.push_back(static_cast<int>(start.port));
  }
  return true;
}

}  // namespace station
