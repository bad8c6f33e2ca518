// The record: one JSON object per line for every upload that ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "station/claims.h"
#include "station/edges.h"
#include "station/record_format.h"

std::string IsoTime(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

namespace {

// A JSON string. Paths are bytes, not text: a byte that is not part of well-formed UTF-8
// is written as the code point of the same number, so the line stays valid JSON.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      quoted += char(c);
    } else if (size_t length = c >= 0x80 ? Utf8Length(text, i) : 0) {
      quoted.append(text.substr(i, length));
      i += length - 1;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    }
  }
  return quoted + "\"";
}

}  // namespace

std::string RecordJson(const Record& record, const Image& image, const std::string& host) {
  double seconds = std::chrono::duration<double>(record.ended - record.started).count();
  char number[32];
  std::snprintf(number, sizeof number, "%.3f", seconds);
  std::string line = "{\"port\":" + std::to_string(record.port);
  line += ",\"node\":" + Quote(record.node);
  line += ",\"device\":" + (record.device ? Quote(*record.device) : std::string("null"));
  line += ",\"image\":" + Quote(image.path);
  line += ",\"image_sha256\":" + Quote(image.sha256);
  line += ",\"image_bytes\":" + std::to_string(image.bytes);
  line += ",\"started\":" + Quote(IsoTime(record.started));
  line += ",\"ended\":" + Quote(IsoTime(record.ended));
  line += ",\"seconds\":" + std::string(number);
  line += ",\"outcome\":" + Quote(record.outcome);
  line += ",\"ok\":" + std::string(record.outcome == kSuccessOutcome ? "true" : "false");
  std::snprintf(number, sizeof number, "%.2f", record.percent);
  line += ",\"percent\":" + std::string(number);
  line += ",\"diagnosis\":" + (record.diagnosis ? Quote(*record.diagnosis) : std::string("null"));
  line += ",\"host\":" + Quote(host);
  return line + "}\n";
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
