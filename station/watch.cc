// Watch mode: a board plugged in starts an upload, a board taken out frees its socket.
#include "station/watch.h"

#include <sys/stat.h>

std::optional<NodeId> IdentifyNode(const std::string& node) {
  struct stat link, target;
  // lstat reads the link itself and stat what it leads to, so a link whose target is gone counts
  // as no board.
  if (lstat(node.c_str(), &link) != 0 || stat(node.c_str(), &target) != 0) return std::nullopt;
  return NodeId{link.st_ino, target.st_rdev, target.st_ino};
}

SocketChange LookAtSocket(const Row& row, std::optional<NodeId>& board, bool taking_uploads) {
  if (row.phase == Phase::kWaiting && taking_uploads) {
    board = IdentifyNode(row.node);
    return board ? SocketChange::kPlugged : SocketChange::kNone;
  }
  if (row.phase == Phase::kRemoving && IdentifyNode(row.node) != board)
    return SocketChange::kPulled;
  return SocketChange::kNone;
}
