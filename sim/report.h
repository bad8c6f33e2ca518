// The simulator's own messages on standard error: quiet unless something fails or
// --verbose asks for the events, so a test sees only the command's streams.
//
//   Note      an event, printed only with --verbose, as "boardsim: " and one line.
//   Complain  a failure of the simulator itself, always printed.
#pragma once

namespace boardsim {

// Exit statuses of the simulator's own; otherwise it exits with the command's status.
constexpr int kExitSimFailure = 125;
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;

// The program's name, as its messages and --version give it.
inline constexpr const char* kBoardSim = "skarn-boardsim";

extern bool verbose;

void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace boardsim
