// Runs code of the tool under test and keeps what it writes to standard output, byte for byte.
#pragma once

#include <functional>
#include <string>

// Runs body with file descriptor 1 sent to a temporary file; stdio is flushed on both sides.
std::string CaptureStdout(const std::function<void()>& body);

// Many routines of the tool end the process with status 0 on a failure. Inside the test
// process such an end would pass for a clean run, so anything that may end runs in a child.
struct ChildOutcome {
  int status = -1;     // exit status, kBodyReturned when body came back, 128 + signal
  std::string out;     // the child's standard output
  std::string result;  // what body returned, empty when it did not come back
};
constexpr int kBodyReturned = 77;

ChildOutcome InChild(const std::function<std::string()>& body);
