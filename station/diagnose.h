// Why a port's node cannot be opened: skarn says only "Error opening device : NODE"; the
// station, on the same machine and as the same user, can say which of the usual reasons it
// is, in a few words for the row, the plain line and the record.
//
//   DiagnoseNode  the reason, from the node itself, its mode and group, and /proc/locks;
//                 nothing when none of them stands in the way. The node is never opened:
//                 opening a serial port can reset the board on it.
//   LockHolder    the process that holds a lock on a file, from the text of /proc/locks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// "node missing", "permission denied (group dialout grants it)",
// "held by pid 4242 (minicom)", or another short text of the same kind.
std::optional<std::string> DiagnoseNode(const std::string& node);

// The pid of the first lock held (not waited for) on the file with that device and inode.
std::optional<pid_t> LockHolder(std::string_view proc_locks, dev_t dev, ino_t ino);
