// Running the real skarn against the board simulator, and the texts skarn prints.
//
//   SimUnavailable    why the simulator can't make boards here (no root, no user
//                     namespaces), or nothing when it can; tests skip with the reason.
//   UploadThroughSim  one upload of a HEX text to a simulated board, with everything the
//                     board saw.
//   StartOnPty        a simulator run whose standard output is a pty the test reads as it
//                     goes, for what must show while the upload is still running.
//   Inside            a command run in a running simulator's private /dev, joined from
//                     outside as another terminal would.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/lines.h"
#include "tests/support/process.h"

#define SKIP_WITHOUT_BOARDS()                               \
  do {                                                      \
    if (std::optional<std::string> why = SimUnavailable())  \
      GTEST_SKIP() << "no simulated boards here: " << *why; \
  } while (0)

std::optional<std::string> SimUnavailable();

// Boards reached from outside the simulator, by joining its private /dev.
#define SKIP_UNLESS_JOINABLE()                                                           \
  do {                                                                                   \
    SKIP_WITHOUT_BOARDS();                                                               \
    if (access("/usr/bin/nsenter", X_OK) != 0)                                           \
      GTEST_SKIP() << "joining the simulator's private /dev from outside needs nsenter"; \
  } while (0)

// argv run in the simulator's mount namespace, where its nodes are; the paths given must be
// absolute.
std::vector<std::string> Inside(pid_t sim, std::vector<std::string> argv);

// Three records; the marks fall on k = 19 and 38, progress on 8, 16, 24, 32, 40 of 48. On
// the wire, byte 1 is the sync ':', bytes 20 and 39 open records 2 and 3, byte 50 is the
// closing ':'.
extern const std::string kThreeRecords;
extern const std::string kThreeProgress;
// The end-of-file record alone: ten characters, one progress line.
extern const std::string kEndOnly;
extern const std::string kEndOnlyProgress;

// A record from its hex digits without ':' and checksum: ":" + body + checksum.
std::string WithChecksum(const std::string& body);
// What goes on the wire for a HEX text of records joined by '\n': its characters without
// line ends and without the first ':'.
std::string ContentOf(const std::string& hex);
// Everything a board receives for a whole upload of hex: the sync ':', the content and the
// closing ':'.
std::string Wire(const std::string& hex);

struct BoardRun {
  RunResult run;
  std::string received;  // every byte the board received
  std::string image;     // the records it received, one line each
  std::string termios;   // the line's settings at the end
};

// The fields of a --termios file by name, each value as a number ("0x..." read as hex).
std::map<std::string, unsigned long> ParseTermios(const std::string& text);

// How skarn is started under the simulator.
struct SkarnLaunch {
  std::vector<std::string> wrapper;         // a command put before skarn's (a shell, setsid)
  int stdout_fd = -1;                       // a standard output of the test's own, not captured
  std::chrono::milliseconds limit = kHang;  // killed as a hang after this long
};

// Runs `skarn fw.hex <port_arg>` on a board at port 0 (unless sim_options say otherwise).
BoardRun UploadThroughSim(const std::string& hex, const std::vector<std::string>& sim_options,
                          const std::string& port_arg = "0", const SkarnLaunch& launch = {});

// What a run started on a pty has there.
enum class OnPty {
  kOutput,       // standard output; standard error goes to a pipe of its own
  kHeldOutput,   // the same, and the pty honours XOFF/XON written to it, so the test can
                 // hold the run's output
  kBothStreams,  // standard output and standard error, so both show in one order
};

// A run whose standard output is a pty (its input /dev/null); Finish reads it to the end.
LiveRun StartOnPty(const std::vector<std::string>& argv, OnPty use = OnPty::kOutput);
