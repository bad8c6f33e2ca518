#include "sim/nodes.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "serial/line.h"
#include "sim/report.h"

namespace boardsim {

namespace {

// The device nodes a command may reasonably need, bound in from the real /dev.
constexpr const char* kKeptDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

struct DevLink {
  const char* name;
  const char* target;
};
constexpr DevLink kDevLinks[] = {
    {"ptmx", "pts/ptmx"},          {"fd", "/proc/self/fd"},       {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"},
};

bool WriteProcFile(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t len = static_cast<ssize_t>(std::strlen(text));
  bool ok = write(fd, text, len) == len;
  close(fd);
  return ok;
}

// A user namespace of our own, our uid and gid mapped to themselves, gives the
// capabilities to mount inside it while the command keeps running as the caller.
bool EnterUserNamespace() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  char map[64];
  // setgroups must be denied before an unprivileged process may write its gid map.
  WriteProcFile("/proc/self/setgroups", "deny");
  std::snprintf(map, sizeof map, "%u %u 1\n", gid, gid);
  if (!WriteProcFile("/proc/self/gid_map", map)) return false;
  std::snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
  return WriteProcFile("/proc/self/uid_map", map);
}

bool EnterNamespaces() {
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) return true;
  int root_errno = errno;
  if (EnterUserNamespace()) return true;
  Complain("cannot make a private /dev: %s%s%s", std::strerror(errno),
           geteuid() == 0 ? "; as root, unshare(CLONE_NEWNS) also failed: " : "",
           geteuid() == 0 ? std::strerror(root_errno) : "");
  Complain(
      "needs root, or user namespaces (sysctl user.max_user_namespaces > 0, and "
      "kernel.unprivileged_userns_clone=1 where that exists)");
  return false;
}

bool Fail(const char* what, const char* path) {
  Complain("%s %s: %s", what, path, std::strerror(errno));
  return false;
}

// The tmpfs is mounted straight onto /dev: moving a staged tmpfs there is refused inside a
// user namespace. The devices to keep are held open beforehand (O_PATH), since the tmpfs
// hides them, and bound in through /proc/self/fd.
bool LayFreshDev() {
  std::vector<std::pair<const char*, int>> kept;
  for (const char* name : kKeptDevices) {
    std::string path = std::string("/dev/") + name;
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) kept.emplace_back(name, fd);
  }
  bool ok = true;
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0)
    ok = Fail("cannot mount a tmpfs on", "/dev");
  if (ok && mkdir("/dev/pts", 0755) != 0) ok = Fail("cannot make", "/dev/pts");
  // A devpts instance of our own: its ptmx hands out ptys whose slaves show in this /dev.
  if (ok && mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                  "newinstance,ptmxmode=0666,mode=0620") != 0)
    ok = Fail("cannot mount a devpts instance on", "/dev/pts");
  for (const DevLink& link : kDevLinks) {
    std::string path = std::string("/dev/") + link.name;
    if (ok && symlink(link.target, path.c_str()) != 0) ok = Fail("cannot make", path.c_str());
  }
  if (ok && mkdir("/dev/shm", 01777) == 0) chmod("/dev/shm", 01777);
  for (auto [name, fd] : kept) {
    std::string path = std::string("/dev/") + name;
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (ok) {
      // A copied device node would not work here; a bind mount of the real one does.
      int file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (file >= 0) close(file);
      // A device that cannot be bound is left out rather than faked by a plain file.
      if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Note("leaving out %s: %s", path.c_str(), std::strerror(errno));
        unlink(path.c_str());
      }
    }
    close(fd);
  }
  return ok;
}

}  // namespace

std::string NodeName(int port) {
  return NodeFor(port);
}

bool EnterPrivateDev() {
  if (!EnterNamespaces()) return false;
  // Nothing mounted here may reach the real /dev of the caller.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Fail("cannot make the mounts private at", "/");
  if (!LayFreshDev()) return false;
  Note("private /dev ready (%s)", geteuid() == 0 ? "root" : "user namespace");
  return true;
}

bool OpenLine(Line& line) {
  // Close-on-exec: if the command held the master too, closing ours would not hang up.
  line.master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.master < 0) return Fail("cannot open", "/dev/ptmx");
  char name[PATH_MAX];
  if (grantpt(line.master) != 0 || unlockpt(line.master) != 0 ||
      ptsname_r(line.master, name, sizeof name) != 0)
    return Fail("cannot set up the slave of", "/dev/ptmx");
  line.slave_path = name;
  line.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line.slave < 0) return Fail("cannot open", name);
  return true;
}

bool LinkNode(Line& line, int port) {
  std::string node = NodeName(port);
  if (symlink(line.slave_path.c_str(), node.c_str()) != 0) return Fail("cannot make", node.c_str());
  line.node = node;
  return true;
}

void CloseLine(Line& line) {
  if (!line.node.empty()) unlink(line.node.c_str());
  for (int* fd : {&line.master, &line.slave})
    if (*fd >= 0) close(*fd);
  line = Line{};
}

bool PresetLine(const Line& line, const LinePreset& preset) {
  if (preset.crtscts || preset.cstopb) {
    termios tio{};
    if (tcgetattr(line.slave, &tio) != 0)
      return Fail("cannot read the settings of", line.slave_path.c_str());
    if (preset.crtscts) tio.c_cflag |= CRTSCTS;
    if (preset.cstopb) tio.c_cflag |= CSTOPB;
    if (tcsetattr(line.slave, TCSANOW, &tio) != 0)
      return Fail("cannot set the line of", line.slave_path.c_str());
  }
  if (preset.lock && flock(line.slave, LOCK_EX | LOCK_NB) != 0)
    return Fail("cannot lock", line.slave_path.c_str());
  return true;
}

}  // namespace boardsim
