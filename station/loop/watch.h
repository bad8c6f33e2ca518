// Watch mode's idea of a board: which board stands in a socket, and when a socket has a
// new one or lost the one it had.
//
//   IdentifyNode  the board a node stands for now, or nothing when the node is missing.
//   Settle        what one look at a port's socket found, given what it saw and when.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "station/rows/row.h"

namespace station {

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

// How long a node must stay as the looks find it before the station believes it: a board
// counts as plugged in once its node has stood for it this long, and a socket is free for
// the next board once its node has stood for no board (or another) this long. A loose
// cable's node that comes and goes starts nothing; a real board starts within this and a
// look's interval.
constexpr std::chrono::milliseconds kSettle{300};

// What the looks at one socket have found.
struct SocketLook {
  std::optional<NodeId> seen;   // at the last look
  SteadyTime since;             // since when the looks have found it so
  std::optional<NodeId> board;  // the board plugged last: flashed, or being flashed
};

enum class SocketChange { kNone, kPlugged, kPulled };
// One look at a socket at now, which found `seen` there (IdentifyNode). A waiting socket
// is looked at only while the station takes new uploads: a board that has stood there for
// kSettle is plugged, and becomes look.board. A socket whose board was flashed (kRemoving)
// is pulled once its node has stood for anything but that board for kSettle. A socket
// whose upload was not started because another program holds the port (still_held false
// once it lets go) is pulled at once, so that its board is tried again.
SocketChange Settle(const Row& row, SocketLook& look, const std::optional<NodeId>& seen,
                    SteadyTime now, bool taking_uploads, bool still_held);

}  // namespace station
