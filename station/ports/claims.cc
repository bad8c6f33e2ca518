// Outputs against inputs, and the claims one station holds on its ports and metrics file.
#include "station/ports/claims.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "record/record.h"
#include "serial/line.h"
#include "station/args/args.h"
#include "station/image/sha256.h"
#include "station/ports/diagnose.h"
#include "io/text.h"

namespace station {

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

namespace {

// The folder a path names a file in, resolved, and the file's name there; nothing when the
// folder does not resolve (the open that follows says why).
struct Place {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool operator==(const Place&) const = default;
};

std::optional<Place> PlaceOf(const std::string& path) {
  std::string copy = path, copy2 = path;
  std::string folder = dirname(copy.data());
  std::string name = basename(copy2.data());
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return std::nullopt;
  return Place{st.st_dev, st.st_ino, name};
}

// What a path names: an existing file by device and inode, else where it would be made.
struct Identity {
  std::optional<struct stat> file;
  std::optional<Place> place;
  bool Same(const Identity& other) const {
    if (file && other.file)
      return file->st_dev == other.file->st_dev && file->st_ino == other.file->st_ino;
    return !file && !other.file && place && other.place && *place == *other.place;
  }
};

Identity IdentityOf(const std::string& path) {
  Identity id;
  struct stat st;
  if (stat(path.c_str(), &st) == 0)
    id.file = st;
  else
    id.place = PlaceOf(path);
  return id;
}

// Whether a first line is the record's: a record line, or the beginning of one a crash tore.
bool RecordBegins(std::string_view line) {
  record::RecordLine fields;
  std::string scratch;
  bool unknown = false;
  record::LineVerdict verdict = record::ParseRecordLine(line, fields, scratch, unknown);
  return verdict == record::LineVerdict::kRecord || verdict == record::LineVerdict::kStart ||
         line.starts_with("{\"event\":\"start\",") || line.starts_with("{\"port\":");
}

bool MetricsBegin(std::string_view line) {
  return line.starts_with("# HELP skarn_station_");
}

// How much of a file's beginning a refusal shows.
constexpr size_t kShownBeginning = 9;

// Why an existing file is none of this output's, from its first line: "it holds no record
// (it begins \":10000000…\")"; empty when it is (an empty file or first line too).
std::string NotOurs(const std::string& path, bool (*ours)(std::string_view), const char* holds) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "";  // the open for writing says why
  std::string head(record::kMostRecordLine + 1, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  head.resize(got);
  std::string_view line = std::string_view(head).substr(0, head.find('\n'));
  if (line.empty() || ours(line)) return "";
  std::string shown = io::Printable(line.substr(0, kShownBeginning), io::Utf8::kEscaped);
  if (line.size() > kShownBeginning) shown += "\u2026";
  return std::string("it holds no ") + holds + " (it begins \"" + shown + "\")";
}

}  // namespace

bool CheckOutputs(const std::string& image, const Outputs& outputs, std::string& why) {
  const Identity input = IdentityOf(image);
  struct Output {
    const std::optional<std::string>& path;
    const char* refusal;  // how the station names it when it refuses it
    const char* name;     // how the other output names it
    bool (*ours)(std::string_view first_line) = nullptr;  // whether a file is this output's
    const char* holds = nullptr;                          // what it holds when it is
    const char* foreign = nullptr;  // the refusal of an existing file that is not
  } all[] = {{outputs.record, "cannot open the record file ", "the record file", RecordBegins,
              "record", "cannot append records to "},
             {outputs.metrics, "cannot write the metrics file ", "the metrics file", MetricsBegin,
              "metrics of the station", "cannot write the metrics file "},
             {outputs.serials, "cannot keep serial numbers in ", "the serial numbers file"}};
  std::optional<Identity> earlier;
  const char* earlier_name = nullptr;
  for (const Output& output : all) {
    if (!output.path) continue;
    Identity id = IdentityOf(*output.path);
    std::string reason;
    if (id.file && !S_ISREG(id.file->st_mode))
      reason = std::string("it is ") + FileKind(id.file->st_mode) + ", not a regular file";
    else if (id.Same(input))
      reason = "it is the image";
    else if (earlier && id.Same(*earlier))
      reason = std::string("it is ") + earlier_name;
    else if (id.file && output.ours)
      reason = NotOurs(*output.path, output.ours, output.holds);
    if (!reason.empty()) {
      why = (reason.starts_with("it holds no ") ? output.foreign : output.refusal) + *output.path +
            ": " + reason;
      return false;
    }
    earlier = id;
    earlier_name = output.name;
  }
  return true;
}

Claims::Claims(Claims&& other) noexcept
    : fds_(std::move(other.fds_)), record_(other.record_), alone_(other.alone_) {
  other.fds_.clear();
  other.record_ = -1;
}

Claims& Claims::operator=(Claims&& other) noexcept {
  if (this != &other) {
    Release();
    fds_ = std::move(other.fds_);
    record_ = other.record_;
    alone_ = other.alone_;
    other.fds_.clear();
    other.record_ = -1;
  }
  return *this;
}

void Claims::ShareRecord() {
  if (record_ < 0 || !alone_) return;
  while (flock(record_, LOCK_SH) != 0 && errno == EINTR) {
  }
  alone_ = false;
}

Claims::~Claims() {
  Release();
}

void Claims::ReleasePorts() {
  for (int fd : fds_) close(fd);
  fds_.clear();
}

void Claims::Release() {
  ReleasePorts();
  if (record_ >= 0) close(record_);
  record_ = -1;
}

namespace {

// The claim file, opened for its lock. It is never followed through a link, and a file
// another user made is opened without O_CREAT, which a sticky folder refuses for it.
int OpenClaim(const std::string& path, std::string& why) {
  for (int tries = 0; tries < 8; ++tries) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd >= 0 || errno != ENOENT) {
      if (fd < 0) why = path + ": " + std::strerror(errno);
      return fd;
    }
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);  // whatever the umask: other users' stations must open it too
      return fd;
    }
    if (errno != EEXIST) {
      why = path + ": " + std::strerror(errno);
      return -1;
    }
  }
  why = path + ": " + std::strerror(EEXIST);
  return -1;
}

std::string HolderOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0)
    if (std::optional<pid_t> pid = LockHolderNow(st.st_dev, st.st_ino); pid && *pid > 0)
      return "pid " + std::to_string(*pid);
  return "pid unknown";
}

// A number as lower-case hex digits, for a claim file's name: "803".
std::string HexDigits(unsigned long long n) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", n);
  return text;
}

}  // namespace

std::optional<Claims> ClaimStation(const std::vector<int>& ports, bool watch,
                                   const Outputs& outputs, const std::string& folder,
                                   std::string& why) {
  const std::optional<std::string>& metrics = outputs.metrics;
  Claims claims;
  // The same node name in the same device folder is the same port, whatever the mount
  // namespace; the metrics file the same way, by its folder and name.
  auto file_for = [&](const char* what, const Place& place) {
    std::string file = folder + "/skarn-station-" + what + "-" + HexDigits(place.dev) + "-" +
                       std::to_string(place.ino) + "-" + place.name.substr(0, 64);
    if (place.name.size() > 64) file.append("-").append(Sha256Hex(place.name), 0, 16);
    return file.append(".lock");
  };
  std::map<std::string, std::vector<int>> taken;  // holder, the ports it holds
  std::string metrics_holder;
  auto claim = [&](const std::string& path) -> std::optional<std::string> {
    int fd = OpenClaim(path, why);
    if (fd < 0) return std::nullopt;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      claims.Add(fd);
      return "";
    }
    std::string holder = errno == EWOULDBLOCK ? HolderOf(fd) : std::string();
    if (holder.empty()) why = path + ": " + std::strerror(errno);
    close(fd);
    if (holder.empty()) return std::nullopt;
    return holder;
  };
  for (int port : ports) {
    const std::string node = NodeFor(port);
    if (struct stat st; !watch && lstat(node.c_str(), &st) != 0) continue;
    std::optional<Place> place = PlaceOf(node);
    if (!place) continue;  // no device folder: nothing can be opened there
    std::optional<std::string> holder = claim(file_for("port", *place));
    if (!holder) {
      why = "cannot claim port " + std::to_string(port) + ": " + why;
      return std::nullopt;
    }
    if (!holder->empty()) taken[*holder].push_back(port);
  }
  if (metrics) {
    if (std::optional<Place> place = PlaceOf(*metrics)) {
      std::optional<std::string> holder = claim(file_for("metrics", *place));
      if (!holder) {
        why = "cannot claim the metrics file " + *metrics + ": " + why;
        return std::nullopt;
      }
      metrics_holder = *holder;
    }
  }
  if (!taken.empty() || !metrics_holder.empty()) {
    why.clear();
    for (const auto& [holder, held] : taken) {
      std::string list;
      for (int port : held) list += (list.empty() ? "" : ", ") + std::to_string(port);
      why += std::string(why.empty() ? "" : "; ") + (held.size() == 1 ? "port " : "ports ") + list +
             (held.size() == 1 ? " is" : " are") + " taken by another skarn-station (" + holder +
             ")";
    }
    if (!metrics_holder.empty())
      why += std::string(why.empty() ? "" : "; ") + "the metrics file " + *metrics +
             " is kept by another skarn-station (" + metrics_holder + ")";
    return std::nullopt;
  }
  if (outputs.record) {
    if (std::optional<Place> place = PlaceOf(*outputs.record)) {
      std::string path = file_for("record", *place);
      int fd = OpenClaim(path, why);
      if (fd < 0) {
        why = "cannot claim the record file " + *outputs.record + ": " + why;
        return std::nullopt;
      }
      claims.record_ = fd;
      claims.alone_ = flock(fd, LOCK_EX | LOCK_NB) == 0;
      // Another station keeps the file: shared, once a station that closes what a dead
      // one left open is done.
      if (!claims.alone_)
        while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
  }
  return claims;
}

}  // namespace station
