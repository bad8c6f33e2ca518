// Replacing a file whole: a temporary file, synced, renamed over the old one.
#include "io/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/io.h"

namespace io {

bool ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, bool masked,
                 std::string& why) {
  size_t slash = path.rfind('/');
  // For "/name" the slash is at 0 and substr would give an empty folder, hence "/". The temporary
  // shares path's folder because rename cannot cross file systems.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + "/." + base + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // mkostemp makes the file for its owner only.
  if (masked) {
    // The mask can only be read by setting another, so the second call puts it straight back.
    mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  bool ok = fchmod(fd, mode) == 0;
  ok = ok && WriteAll(fd, bytes);
  ok = ok && fsync(fd) == 0;
  // Kept before close and unlink can change errno. A failing close counts only when the earlier
  // steps worked, so why gives the first failure.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    why = std::strerror(saved);
    return false;
  }
  return true;
}

}  // namespace io
