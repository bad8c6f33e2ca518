// The simulator's command line.
//
//   ParseOptions  fills SimOptions from argv; reports a bad option itself (the caller adds
//                 the line that points to --help).
//   PrintUsage    the --help text, which documents every option.
//
// Every option is one row of the table in options.cc: its name, argument, scope, what it
// sets and its help; the parse and the --help text are made from the rows.
//   OutputPath    an output file name for one board: "%d" becomes the port number, "%n"
//                 the board's number on its port.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"

namespace boardsim {

// What a line has before the host opens it.
struct LinePreset {
  bool crtscts = false;
  bool cstopb = false;
  bool lock = false;  // an exclusive flock held by the simulator: the port is busy
};

// A port whose boards come and go: each appears delay_ms after the start or after the one
// before it went, and goes once the host has opened and closed it.
struct Plug {
  long boards = 1;
  long delay_ms = 200;
};

struct BoardOptions {
  Misbehaviour misbehaviour;
  LinePreset preset;
  std::optional<Plug> plug;
};

struct SimOptions {
  int port = 0;  // the first board's
  int boards = 1;
  long baud = 0;                    // 0: answers come at once
  std::vector<BoardOptions> board;  // for ports port, port + 1, ...
  std::string received_file;
  std::string image_file;
  std::string termios_file;
  std::string sockets;  // a UNIX socket per board as well, "%d" the port; empty: none
  bool verbose = false;
  std::vector<std::string> command;  // empty: serve until a signal ends the simulator
};

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

ParseOutcome ParseOptions(int argc, char** argv, SimOptions& options);
void PrintUsage(std::FILE* out);
std::string OutputPath(const std::string& pattern, int port, long number);

}  // namespace boardsim
