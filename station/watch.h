// Watch mode's idea of a board: which board stands in a socket, and when a socket has a
// new one or lost the one it had.
//
//   IdentifyNode  the board a node stands for now, or nothing when the node is missing.
//   LookAtSocket  what one look at a port's socket found.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "station/core.h"

// How often each socket's node is looked for (or found gone).
constexpr std::chrono::milliseconds kNodeCheck{100};

// Which board a node stands for: the link udev (or the simulator) made, and the device it
// leads to. A board swapped between two looks has a new one, even under the same name.
struct NodeId {
  ino_t link = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NodeId&) const = default;
};

std::optional<NodeId> IdentifyNode(const std::string& node);

enum class SocketChange { kNone, kPlugged, kPulled };
// A waiting socket is looked at only while the station takes new uploads: a board found
// there is plugged, and becomes `board`. A socket whose board was flashed (kRemoving) is
// pulled once its node no longer stands for `board`: missing, or another board.
SocketChange LookAtSocket(const Row& row, std::optional<NodeId>& board, bool taking_uploads);
