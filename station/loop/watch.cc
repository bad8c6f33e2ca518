// Watch mode: a board plugged in starts an upload, a board taken out frees its socket.
#include "station/loop/watch.h"

#include <sys/stat.h>

namespace station {

std::optional<NodeId> IdentifyNode(const std::string& node) {
  struct stat link, target;
  // lstat describes the link itself and stat what it leads to, so a link whose target is gone
  // counts as no board.
  if (lstat(node.c_str(), &link) != 0 || stat(node.c_str(), &target) != 0) return std::nullopt;
  return NodeId{link.st_ino, target.st_rdev, target.st_ino};
}

SocketChange Settle(const Row& row, SocketLook& look, const std::optional<NodeId>& seen,
                    SteadyTime now, bool taking_uploads, bool still_held) {
  // A change restarts the wait: a node seen at 0 ms, gone at 200 and back at 250 is not plugged
  // before 550.
  if (seen != look.seen) {
    look.seen = seen;
    look.since = now;
  }
  const bool settled = now - look.since >= kSettle;
  if (row.phase == Phase::kWaiting && taking_uploads && look.seen && settled) {
    look.board = look.seen;
    return SocketChange::kPlugged;
  }
  if (row.phase != Phase::kRemoving) return SocketChange::kNone;
  if (row.outcome == record::kHeldOutcome)
    return still_held ? SocketChange::kNone : SocketChange::kPulled;
  // An empty look differs from the board too, so a board taken out and one swapped for another
  // both free the socket.
  return look.seen != look.board && settled ? SocketChange::kPulled : SocketChange::kNone;
}

}  // namespace station
