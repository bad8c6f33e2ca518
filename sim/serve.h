// Serving the boards: plugs them in, starts the command, answers every board from one
// event loop, takes plugged boards away once the host is done with them, and writes what
// each board leaves behind.
//
//   Serve  serves until the command ends (without one: until SIGINT, SIGTERM or SIGHUP);
//          returns the status to exit with.
#pragma once

#include <signal.h>

#include "sim/options.h"

namespace boardsim {

// signal_fd: a signalfd for SIGCHLD, SIGINT, SIGTERM and SIGHUP, which are blocked.
// command_mask: the signal mask the command starts with.
int Serve(const SimOptions& options, int signal_fd, const sigset_t& command_mask);

}  // namespace boardsim
