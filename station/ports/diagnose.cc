// Why a node cannot be opened, found the way an operator would look: does it exist, may
// this user open it, does another program hold it.
#include "station/ports/diagnose.h"
#include "io/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

namespace station {

namespace {

std::optional<std::string> ReadText(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return std::nullopt;
  std::string text;
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
  bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->gr_name;
  return std::to_string(gid);
}

std::string Permission(const struct stat& st) {
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  if ((st.st_mode & kGroupReadWrite) == kGroupReadWrite)
    return "permission denied (group " + GroupName(st.st_gid) + " grants it)";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return std::string("permission denied (mode ") + mode + ")";
}

// "pid 4242 (minicom)", or only the pid when its command cannot be read.
std::string Process(pid_t pid, const std::string& proc) {
  std::string text = "pid " + std::to_string(pid);
  std::optional<std::string> command = ReadText(proc + "/" + std::to_string(pid) + "/comm");
  if (command && !command->empty()) {
    if (command->back() == '\n') command->pop_back();
    text += " (" + *command + ")";
  }
  return text;
}

std::string Holder(pid_t pid, const std::string& proc = "/proc") {
  if (pid <= 0) return "held by another process";  // a lock of an open file, with no owner
  return "held by " + Process(pid, proc);
}

// A pid as text: its digits, with the blanks of "%10d\n" around them.
std::optional<pid_t> NumberIn(std::string_view text) {
  size_t from = text.find_first_not_of(' ');
  size_t to = text.find_last_not_of("\n");
  if (from == std::string_view::npos || to < from) return std::nullopt;
  std::optional<uint64_t> number = io::ParseDigits(text.substr(from, to + 1 - from));
  if (!number || *number == 0 || *number > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(*number);
}

// The station and the processes it runs under, up to init.
std::set<pid_t> SelfAndAncestors(const std::string& proc) {
  std::set<pid_t> chain;
  for (pid_t pid = getpid(); pid > 1 && chain.insert(pid).second;) {
    std::optional<std::string> stat = ReadText(proc + "/" + std::to_string(pid) + "/stat");
    size_t paren = stat ? stat->rfind(')') : std::string::npos;
    if (paren == std::string::npos) break;
    std::istringstream fields(stat->substr(paren + 1));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent)) break;
    pid = parent;
  }
  return chain;
}

// What every process has open, as far as this user may see: its pid and each file's
// identity.
struct OpenFile {
  pid_t pid;
  dev_t dev;
  ino_t ino;
  dev_t rdev;
  bool device;
};

std::vector<OpenFile> ScanOpenFiles(const std::string& proc) {
  std::vector<OpenFile> files;
  DIR* processes = opendir(proc.c_str());
  if (!processes) return files;
  while (dirent* entry = readdir(processes)) {
    std::optional<pid_t> pid = NumberIn(entry->d_name);
    if (!pid) continue;
    std::string fds = proc + "/" + entry->d_name + "/fd";
    DIR* open_files = opendir(fds.c_str());  // another user's: not ours to see
    if (!open_files) continue;
    // Each descriptor looked up from its folder: a whole path for each would walk /proc
    // again, at thousands of descriptors a scan.
    int folder = dirfd(open_files);
    while (dirent* fd = readdir(open_files)) {
      struct stat target;
      if (fd->d_name[0] == '.' || fstatat(folder, fd->d_name, &target, 0) != 0) continue;
      files.push_back(
          {*pid, target.st_dev, target.st_ino, target.st_rdev, S_ISCHR(target.st_mode) != 0});
    }
    closedir(open_files);
  }
  closedir(processes);
  return files;
}

// The scan, or the one before when it is recent enough: a batch of ports starting together
// costs one scan, not one each.
const std::vector<OpenFile>& OpenFiles(const HolderLook& look) {
  static std::vector<OpenFile> files;
  static std::optional<std::chrono::steady_clock::time_point> taken;
  static std::string taken_from;
  auto now = std::chrono::steady_clock::now();
  if (!taken || now - *taken >= look.reuse || taken_from != look.proc) {
    files = ScanOpenFiles(look.proc);
    taken = now;
    taken_from = look.proc;
  }
  return files;
}

// A process other than these with a descriptor on the file st names: by device number for a
// device, else by inode.
std::optional<pid_t> OpenedBy(const struct stat& st, const HolderLook& look,
                              const std::set<pid_t>& mine) {
  for (const OpenFile& file : OpenFiles(look)) {
    if (mine.count(file.pid)) continue;
    // A device by its number, on the same file system: each devpts instance (a container's,
    // a simulator's) numbers its own terminals from 0.
    bool same =
        file.dev == st.st_dev &&
        (S_ISCHR(st.st_mode) ? file.device && file.rdev == st.st_rdev : file.ino == st.st_ino);
    if (same) return file.pid;
  }
  return std::nullopt;
}

// The pid a UUCP lock file names, when that process lives: ten digits of text, or the
// binary int of older programs.
std::optional<pid_t> UucpHolder(const std::string& file) {
  std::optional<std::string> text = ReadText(file);
  if (!text) return std::nullopt;
  // The binary form is exactly an int; the text form is eleven bytes ("%10d\n").
  std::optional<pid_t> pid;
  if (text->size() == sizeof(int)) {
    int binary;
    std::memcpy(&binary, text->data(), sizeof binary);
    if (binary > 0) pid = binary;
  } else {
    pid = NumberIn(*text);
  }
  if (!pid || (kill(*pid, 0) != 0 && errno != EPERM)) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> PortHolder(const std::string& node, const HolderLook& look) {
  struct stat st;
  if (stat(node.c_str(), &st) != 0) return std::nullopt;
  std::set<pid_t> mine = SelfAndAncestors(look.proc);
  if (std::optional<pid_t> pid = OpenedBy(st, look, mine)) return Holder(*pid, look.proc);
  // The names a terminal program locks the port by: the node's and the device's.
  std::vector<std::string> names = {node.substr(node.rfind('/') + 1)};
  if (char* real = realpath(node.c_str(), nullptr)) {
    std::string device = real;
    std::free(real);
    names.push_back(device.substr(device.rfind('/') + 1));
  }
  // Such a lock holds no descriptor of the port, so it is named for what it is.
  for (const std::string& name : names) {
    std::string file = look.uucp_locks + "/LCK.." + name;
    if (std::optional<pid_t> pid = UucpHolder(file); pid && !mine.count(*pid))
      return "locked through " + file + " by " + Process(*pid, look.proc);
  }
  return std::nullopt;
}

// Lines such as "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953298 0 EOF", the device's major
// and minor in hex and the inode in decimal; "1: -> FLOCK ..." is a process waiting.
std::optional<pid_t> LockHolder(std::string_view proc_locks, dev_t dev, ino_t ino) {
  std::istringstream lines{std::string(proc_locks)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file;
    if (!(fields >> id >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3)
      continue;
    if (makedev(major_number, minor_number) != dev || inode != ino) continue;
    // -1 for a lock no process holds alone (an open file description's).
    std::optional<int64_t> number = io::ParseSigned(pid);
    if (!number || *number < INT_MIN || *number > INT_MAX) continue;
    return static_cast<pid_t>(*number);
  }
  return std::nullopt;
}

// /proc/locks comes a page per read, and each read goes on from the number of lines read
// before: a lock elsewhere on the machine that goes between two reads moves every line after
// it up by one, and the line at the page's edge is never seen. On a busy machine (stations
// and tests taking and dropping locks all the time) a lock held throughout can be missed, so
// a look that finds none is made again.
constexpr int kLockLooks = 3;

std::optional<pid_t> LockHolderNow(dev_t dev, ino_t ino) {
  for (int look = 0; look < kLockLooks; ++look) {
    std::optional<std::string> locks = ReadText("/proc/locks");
    if (!locks) return std::nullopt;
    if (std::optional<pid_t> pid = LockHolder(*locks, dev, ino)) return pid;
  }
  return std::nullopt;
}

std::optional<std::string> FileLockHolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  std::optional<pid_t> pid = LockHolderNow(st.st_dev, st.st_ino);
  if (!pid || *pid <= 0) return std::nullopt;
  return Process(*pid, "/proc");
}

std::string FileHolder(int fd) {
  std::optional<std::string> holder = FileLockHolder(fd);
  return holder ? "held by " + *holder : Holder(0);
}

std::optional<std::string> DiagnoseNode(const std::string& node) {
  struct stat st;
  if (stat(node.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "node missing";
    if (errno == EACCES) return "permission denied";
    return std::string(std::strerror(errno));
  }
  if (access(node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
    return Permission(st);
  if (std::optional<pid_t> pid = LockHolderNow(st.st_dev, st.st_ino)) return Holder(*pid);
  return std::nullopt;
}

}  // namespace station
