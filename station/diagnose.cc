// Why a node cannot be opened, found the way an operator would look: does it exist, may
// this user open it, does another program hold it.
#include "station/diagnose.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of zero. A read error discards what was already read, so callers get the whole
// text or nullopt.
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
  // A gid without an entry gives 0 with found left null, so both are tested; the number then
  // stands in for the name. The name points into buffer and is copied out on return.
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->gr_name;
  return std::to_string(gid);
}

std::string Permission(const struct stat& st) {
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  // Both bits must be set: mode 0660 names the group, while 0640 leaves only 0040 after the mask
  // and is reported as "mode 0640".
  if ((st.st_mode & kGroupReadWrite) == kGroupReadWrite)
    return "permission denied (group " + GroupName(st.st_gid) + " grants it)";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return std::string("permission denied (mode ") + mode + ")";
}

std::string Holder(pid_t pid) {
  if (pid <= 0) return "held by another process";  // a lock of an open file, with no owner
  std::string text = "held by pid " + std::to_string(pid);
  // The process may end before this read; the pid is then reported without a name.
  std::optional<std::string> command = ReadText("/proc/" + std::to_string(pid) + "/comm");
  if (command && !command->empty()) {
    if (command->back() == '\n') command->pop_back();
    text += " (" + *command + ")";
  }
  return text;
}

}  // namespace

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
    // "fe:00:10953298" gives major 254, minor 0 and inode 10953298.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3)
      continue;
    if (makedev(major_number, minor_number) != dev || inode != ino) continue;
    char* end = nullptr;
    long number = std::strtol(pid.c_str(), &end, 10);
    // The whole field must be a number. "-1" passes and is returned as it is, which Holder words
    // as "held by another process".
    if (end == pid.c_str() || *end != '\0') continue;
    return static_cast<pid_t>(number);
  }
  return std::nullopt;
}

std::optional<std::string> DiagnoseNode(const std::string& node) {
  struct stat st;
  // stat follows symbolic links, so the mode, group and inode used below are those of the node a
  // link leads to.
  if (stat(node.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "node missing";
    if (errno == EACCES) return "permission denied";
    return std::string(std::strerror(errno));
  }
  if (access(node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
    return Permission(st);
  // st_dev is the filesystem holding the node, which is what /proc/locks lists, not the node's own
  // device number (st_rdev).
  if (std::optional<std::string> locks = ReadText("/proc/locks"))
    if (std::optional<pid_t> pid = LockHolder(*locks, st.st_dev, st.st_ino)) return Holder(*pid);
  return std::nullopt;
}
