// The command the simulator runs, and the signals it takes while the command runs: the same
// for the simulator serving its boards and for the socket relay that stands between it and
// the command.
//
//   TakeSignalsByFd  blocks SIGCHLD, SIGINT, SIGTERM and SIGHUP and returns a signalfd for
//                    them (-1 after a complaint); mask gets the mask to start the command with.
//   StartCommand     forks and runs the command with that mask and BOARDSIM_PORT set; it ends
//                    with the simulator however that ends.
//   TakeSignals      reads the signalfd: a signal is passed on to the command (without one it
//                    ends the serving), the command's end gives the status to exit with.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace boardsim {

int TakeSignalsByFd(sigset_t& mask);
// The child's pid, or -1 after a complaint.
pid_t StartCommand(const std::vector<std::string>& command, const sigset_t& mask, int port);
// True when serving should end; status then holds the status to exit with.
bool TakeSignals(int signal_fd, pid_t command, int& status);

}  // namespace boardsim
