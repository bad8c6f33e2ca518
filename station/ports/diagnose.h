// Why a port's node cannot be opened: skarn says only "Error opening device : NODE"; the
// station, on the same machine and as the same user, can say which of the usual reasons it
// is, in a few words for the row, the plain line and the record.
//
//   DiagnoseNode  the reason, from the node itself, its mode and group, and /proc/locks;
//                 nothing when none of them stands in the way. The node is never opened:
//                 opening a serial port can reset the board on it.
//   LockHolder    the process that holds a lock on a file, from the text of /proc/locks;
//                 LockHolderNow the same from /proc/locks itself.
//   PortHolder    another program that has the node, or the device it resolves to, open
//                 now (found among every process's open descriptors by device number), or
//                 that took its UUCP lock file (LCK..NAME, naming a live pid): before skarn
//                 is started there, since such a program eats the board's answers. The
//                 station's own process and those it runs under (a wrapper that keeps the
//                 line open for it) are not in the way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// "node missing", "permission denied (group dialout grants it)",
// "held by pid 4242 (minicom)", or another short text of the same kind.
std::optional<std::string> DiagnoseNode(const std::string& node);

// "held by pid 4242 (minicom)" for an open descriptor, "locked through
// /var/lock/LCK..ttyM4 by pid 4242 (minicom)" for a UUCP lock file, or nothing when no other
// program has the port.
struct HolderLook {
  std::string proc = "/proc";
  std::string uucp_locks = "/var/lock";
  // A look this soon after the one before reuses its scan of the open descriptors (a full
  // scan costs about 20 ms on a host of 300 processes).
  std::chrono::milliseconds reuse{0};
};
// The station's look: ports that start together share one scan.
inline const HolderLook kStationLook{"/proc", "/var/lock", std::chrono::milliseconds(100)};
std::optional<std::string> PortHolder(const std::string& node, const HolderLook& look = {});

// The pid of the first lock held (not waited for) on the file with that device and inode.
std::optional<pid_t> LockHolder(std::string_view proc_locks, dev_t dev, ino_t ino);
// The same from this machine's /proc/locks; nothing when it cannot be read.
std::optional<pid_t> LockHolderNow(dev_t dev, ino_t ino);
// "pid 4242 (flock)": the process that holds a lock on the open file, when one is seen.
std::optional<std::string> FileLockHolder(int fd);
// "held by pid 4242 (flock)": who holds a lock on the open file fd, or "held by another
// process" when that cannot be told.
std::string FileHolder(int fd);

}  // namespace station
