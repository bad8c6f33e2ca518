// Before any upload: the image is loaded and checked once with skarn's own load and scan,
// and refused with skarn's own lines, so that a bad file never reaches sixteen boards.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hex/hex.h"
#include "station/station.h"

namespace {

// What skarn prints when the load fails, by status.
const char* LoadFailureLine(LoadStatus status) {
  switch (status) {
    case LoadStatus::kOk:
    case LoadStatus::kCannotOpen:
      return nullptr;
    case LoadStatus::kUnknownSize:
      return "Filesize unknown!\n";
    case LoadStatus::kTooLarge:
      return "Filesize too large!\n";
    case LoadStatus::kNoMemory:
      return "Insufficient Memory!\n";
    case LoadStatus::kNotHex:
      return "Error in Hex file!\n";
    case LoadStatus::kSizeChanged:
      return "Filesize changed!\n";
    case LoadStatus::kReadError:
      return "Error reading HEX file!\n";
  }
  return nullptr;
}

// The file's bytes from its start, for the digest; empty when it cannot be read again.
std::optional<std::string> ReadAll(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
  std::string bytes;
  char block[64 * 1024];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
  if (std::ferror(file)) return std::nullopt;
  return bytes;
}

}  // namespace

namespace {

// skarn's lines for a file, kept until the file is refused: a good file prints nothing.
std::optional<Image> Refuse(std::FILE* file, const std::string& lines) {
  if (file) std::fclose(file);
  std::fputs(lines.c_str(), stdout);
  return std::nullopt;
}

// A sealed in-memory copy, reached by skarn through this process's descriptor; the path
// as given when no copy can be made.
std::string Snapshot(const std::string& path, const std::string& bytes) {
  int fd = memfd_create("skarn-station-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return path;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return path;
    }
    done += static_cast<size_t>(n);
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace

// Refused files print skarn's output exactly as skarn with no terminal on standard input
// prints it; "Cannot open" goes to standard error as skarn's does.
std::optional<Image> CheckImage(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  LoadResult load;
  if (file) load = ReadHex(file);
  if (!file || load.status == LoadStatus::kCannotOpen) {
    if (file) std::fclose(file);
    std::fprintf(stderr, "Cannot open %s.\n", path.c_str());
    return std::nullopt;
  }
  std::string lines = load.loading ? "Loading HEX file...\n" : "";
  if (const char* failure = LoadFailureLine(load.status)) return Refuse(file, lines + failure);
  lines += "HEX file loaded...\n";
  ScanResult scan = ScanRecords(load.content.data.get(), load.content.n);
  if (scan.checksum_error_line)
    lines += "** Checksum error on line " + std::to_string(*scan.checksum_error_line) + "\n";
  if (scan.record_error_line)
    lines += "** Error on line " + std::to_string(*scan.record_error_line) + "\n";
  if (scan.error)
    return Refuse(file, lines + "Errors detected in HEX file, continue <Y/N>?\nExiting...\n");
  std::optional<std::string> bytes = ReadAll(file);
  std::fclose(file);
  if (!bytes) return Refuse(nullptr, lines + "Error reading HEX file!\n");
  return Image{path, Sha256Hex(*bytes), static_cast<long>(bytes->size()), Snapshot(path, *bytes)};
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Beside this program first: an installed or built station runs the skarn it came with.
std::optional<std::string> FindSkarn(const std::optional<std::string>& given, std::string& error) {
  if (given) {
    std::string path = given->find('/') == std::string::npos ? "./" + *given : *given;
    if (IsExecutableFile(path)) return path;
    error = "cannot run skarn as '" + *given + "': " + std::strerror(errno);
    return std::nullopt;
  }
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string beside(self, length);
    beside = beside.substr(0, beside.rfind('/') + 1) + "skarn";
    if (IsExecutableFile(beside)) return beside;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/skarn";
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  error = "no skarn beside skarn-station nor on PATH; name it with --skarn PATH";
  return std::nullopt;
}
