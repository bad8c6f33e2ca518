// Helpers for the end-to-end tests: the tool's path, the fixtures and lines they share,
// and a child process whose standard streams the test wires up itself (pipes, terminals,
// FIFOs), for the cases the plain captured run cannot show.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/lines.h"
#include "tests/support/process.h"

inline const std::string kSkarn = SKARN_BIN;
inline const std::string kExamples = SKARN_EXAMPLES;

// A port whose node no machine has, so a run that reaches the port ends with one known line.
inline const std::string kNoPort = "2147483647";
inline const std::string kNoPortLine = OpenError("/dev/ttyM2147483647");

// What a clean file prints when the port does not exist.
inline const std::string kCleanRun = kHead + kNoPortLine;

// Five records with correct checksums, LF line ends, ending with the end-of-file record.
inline const std::string kCleanHex =
    ":020000040000FA\n"
    ":0300300002337A1E\n"
    ":080100002146013601214701EF\n"
    ":0801080036007EFE09D2190148\n"
    ":00000001FF\n";

// The same records written with other line ends and blanks; every form must load the same.
struct LineForm {
  const char* name;
  std::string (*apply)(const std::string& lf_text);
};
extern const std::vector<LineForm> kLineForms;

// Replaces every occurrence of `from` in text.
std::string Replace(std::string text, std::string_view from, std::string_view to);

// How long a run of the tool may take before the test calls it a hang.
constexpr std::chrono::seconds kHang{15};
// Options for Run that call a run longer than kHang a hang.
inline RunOptions NoHang() {
  RunOptions options;
  options.timeout_seconds = static_cast<int>(kHang.count());
  return options;
}
// The same, with `in` as standard input: a pipe or a terminal.
inline RunOptions InputFrom(int in) {
  RunOptions options = NoHang();
  options.stdin_fd = in;
  return options;
}

struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts argv[0] with the three descriptors as its standard input, output and error.
Child Start(const std::vector<std::string>& argv, int in, int out, int err);
// The exit status once the child has ended, or std::nullopt if it is still running after
// `limit` (it is then killed).
std::optional<int> Finish(Child& child, std::chrono::milliseconds limit = kHang);

// Reads fd until what was read ends with `tail`, the writers are gone, or `limit` passes.
std::string ReadUntil(int fd, std::string_view tail, std::chrono::milliseconds limit = kHang);
// Reads fd until every writer is gone (or `limit` passes).
std::string ReadToEnd(int fd, std::chrono::milliseconds limit = kHang);
