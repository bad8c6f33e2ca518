// The record file: a line for every upload that starts and ends (record/record.h writes
// them), appended whole.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "station/claims.h"
#include "station/edges.h"

namespace {

int64_t Milliseconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What a start line and an end line both say of an upload.
RecordLine Line(const Record& record, const Image& image, const std::string& host) {
  RecordLine line;
  line.port = static_cast<uint64_t>(record.port);
  line.node = record.node;
  line.device = record.device;
  line.image = image.path;
  line.image_sha256 = image.sha256;
  line.image_bytes = static_cast<uint64_t>(image.bytes);
  line.serial = record.serial;
  line.board_sha256 = record.board_sha256;
  line.started_ms = Milliseconds(record.started);
  line.host = host;
  return line;
}

}  // namespace

std::string IsoTime(WallTime t) {
  return FormatRecordTime(Milliseconds(t));
}

std::string RecordJson(const Record& record, const Image& image, const std::string& host) {
  RecordLine line = Line(record, image, host);
  line.ended_ms = Milliseconds(record.ended);
  line.seconds = record.seconds
                     ? *record.seconds
                     : std::chrono::duration<double>(record.ended - record.started).count();
  line.outcome = record.outcome;
  line.ok = record.outcome == kSuccessOutcome;
  line.percent = record.percent;
  line.diagnosis = record.diagnosis;
  return WriteRecordLine(line);
}

std::string RecordStartJson(const Record& record, const Image& image, const std::string& host) {
  RecordLine line = Line(record, image, host);
  line.event = std::string(kStartEvent);
  return WriteRecordLine(line);
}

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
bool AppendRecord(int fd, const std::string& line, std::string& why) {
  auto fail = [&](int number, std::string reason) {
    why = std::move(reason);
    errno = number;
    return false;
  };
  // Held from the look at the file's end until the line is written or cut off again.
  struct Lock {
    int fd;
    bool held;
    ~Lock() {
      if (held) flock(fd, LOCK_UN);
    }
  } lock{fd, false};
  // Stations hold it for one write. Whatever holds it longer (a person's flock(1)) must not
  // stop the station: after a second the line goes without it, still in one append.
  for (int tries = 0; tries < 100 && !lock.held; ++tries) {
    lock.held = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!lock.held && errno != EWOULDBLOCK && errno != EINTR) break;
    if (!lock.held) usleep(10000);
  }

  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno, std::strerror(errno));
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  const std::string whole = last == '\n' ? line : "\n" + line;

  size_t done = 0;
  int number = ENOSPC;  // a write that takes nothing and tells nothing: no room
  while (done < whole.size()) {
    ssize_t n = write(fd, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) number = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < whole.size()) {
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
  lock.held = lock.held && flock(fd, LOCK_UN) != 0;

  int synced;
  do {
    synced = fdatasync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return fail(errno, std::string("cannot flush to disk: ") + std::strerror(errno));
  return true;
}
