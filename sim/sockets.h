// Boards on UNIX sockets, for virtual machines whose serial devices are chardev sockets.
//
// With --sockets PATTERN the simulator's command is this program again, as a relay: it
// listens on one socket per port ("%d" in PATTERN is the port), starts the real command
// once they all listen, and joins each connection to its port's node, /dev/ttyM<N>, as a
// host on that line would. A connection that ends closes the node (a plugged board then
// goes); the next connection opens it again. A board that hangs up ends its connection, and
// so does a client that closes while its board answers. While a relay serves a path it
// holds a lock on PATH.lock beside it: another simulator given the same path is refused,
// and a socket there that no relay holds is one an earlier run left, and is replaced. At
// exit the relay removes the socket it made, if it is still there, and its lock.
//
//   WrapInRelay      makes the relay the command, the given command its own.
//   IsRelay          whether argv is the relay's.
//   RunSocketRelay   the relay; returns the status to exit with.
#pragma once

#include "sim/options.h"

namespace boardsim {

void WrapInRelay(SimOptions& options, const std::string& pattern);
bool IsRelay(int argc, char** argv);
int RunSocketRelay(int argc, char** argv);

}  // namespace boardsim
