// Serving the boards: one event loop over every board's pty master, and what the boards
// leave behind.
//
//   Serve         answers the boards until the command ends (without one: until SIGINT,
//                 SIGTERM or SIGHUP); returns the status to exit with.
//   WriteOutputs  the --received, --image and --termios files, one set per board.
//   TermiosText   a line's settings as the --termios file shows them.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/nodes.h"
#include "sim/options.h"

struct BoardLine {
  Line line;
  Board board;
  bool hung_up = false;
  std::optional<termios> settings_at_hangup;  // a hung-up slave can't be asked any more
};

// command: the command's pid, or 0 when serving without one. signal_fd: a signalfd for
// SIGCHLD, SIGINT, SIGTERM and SIGHUP, which are blocked.
int Serve(std::vector<BoardLine>& boards, const SimOptions& options, pid_t command, int signal_fd);
bool WriteOutputs(const std::vector<BoardLine>& boards, const SimOptions& options);
std::string TermiosText(const termios& tio);
