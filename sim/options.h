// The simulator's command line.
//
//   ParseOptions  fills SimOptions from argv; reports a bad option itself.
//   PrintUsage    the --help text, which documents every option.
//   OutputPath    an output file name for one board: "%d" becomes the port number.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"

struct SimOptions {
  bool dev_link = false;
  std::optional<int> port;  // the first port; absent: 0, or with --dev-link the first free
  int boards = 1;
  bool crtscts = false;
  bool cstopb = false;
  bool lock = false;
  long baud = 0;  // 0: answers come at once
  Misbehaviour misbehaviour;
  std::string received_file;
  std::string image_file;
  std::string termios_file;
  bool verbose = false;
  std::vector<std::string> command;
};

enum class ParseOutcome { kRun, kHelp, kError };

ParseOutcome ParseOptions(int argc, char** argv, SimOptions& options);
void PrintUsage(std::FILE* out);
std::string OutputPath(const std::string& pattern, int port);
