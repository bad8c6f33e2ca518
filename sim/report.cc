#include "sim/report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace boardsim {

bool verbose = false;

namespace {
void Print(const char* prefix, const char* format, va_list args) {
  // One write per message, so lines from the simulator and the command do not interleave.
  char line[512];
  int used = std::snprintf(line, sizeof line, "%s", prefix);
  std::vsnprintf(line + used, sizeof line - used, format, args);
  std::fprintf(stderr, "%s\n", line);
}
}  // namespace

void Note(const char* format, ...) {
  if (!verbose) return;
  va_list args;
  va_start(args, format);
  Print("boardsim: ", format, args);
  va_end(args);
}

void Complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print((std::string(kBoardSim) + ": ").c_str(), format, args);
  va_end(args);
}

}  // namespace boardsim
