// Test support: starting a program with the standard streams a test gives it, waiting for it
// to end, reading what it writes, and temporary files.
//
//   Spawn / Run     start a child with given streams; Run also captures its output and waits.
//   WaitFor         the one wait for a child: its status, or a kill after a time limit.
//   LiveRun         a child whose output the test reads while it runs (StartPiped), and
//                   Finish, which reads it to the end and waits for it.
//   ReadUntil       reads a descriptor until a text shows, the writers are gone, or time is up.
//   StartHolder     a child that takes hold of something (a file, a lock) and keeps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/line.h"

// The programs under test.
inline const std::string kSkarn = SKARN_PATH;
inline const std::string kBoardSim = BOARDSIM_PATH;

// skarn waits this long for each answer of the board; the time limits below follow from it.
constexpr std::chrono::milliseconds kReplyWait{kReplyTimeoutMs};
// A run of the default suite spends at most a few reply waits; one that is still going after
// this long hangs, and is killed.
constexpr std::chrono::milliseconds kHang = 30 * kReplyWait;

struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error, byte for byte
  int status = -1;  // exit status, or 128 + signal; -1 if it had to be killed
};

struct RunOptions {
  std::string stdin_data;                   // fed through a file; empty means /dev/null
  int stdin_fd = -1;                        // or this descriptor (a pipe, a terminal) instead
  int stdout_fd = -1;                       // standard output on this descriptor, not captured
  std::chrono::milliseconds limit = kHang;  // the whole process group is killed past this
};

// Starts argv[0] (a path) with argv, in a process group of its own, with in, out and err
// as its standard streams and no other descriptor of the test's left open in it.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err);

// True once the process (a child or not) has ended; false if it still runs after limit.
bool AwaitExit(pid_t pid, std::chrono::milliseconds limit);
// Waits for the child and reaps it: its exit status, or 128 + signal. If it still runs after
// limit, its process group is killed and the result is std::nullopt.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit = kHang);

// Forks a child that runs take (it opens a file, takes a lock) and, if take says it holds,
// tells the test so and keeps holding until it is killed. Its pid once it holds, so what the
// test looks at next is the child's hold; -1 if take failed.
pid_t StartHolder(const std::function<bool()>& take);

// Runs argv[0] (a path) with argv, standard output and error each captured to a file.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A running child and the test's ends of the streams it writes (-1 where the test reads
// none), with what has been read from each so far. When it goes, whatever of the child's
// process group still runs is killed and the child reaped, so a test that fails half-way
// leaves nothing it started running; its streams are closed.
struct LiveRun {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string out_seen;
  std::string err_seen;
  bool reaped = false;  // Finish has waited for the child

  LiveRun() = default;
  LiveRun(LiveRun&& other) noexcept;
  LiveRun& operator=(LiveRun&& other) noexcept;
  ~LiveRun();
};

// Starts argv with /dev/null as standard input and pipes for its output and error.
LiveRun StartPiped(const std::vector<std::string>& argv);

// Reads fd into seen until done(seen); false at the end of the stream (a pipe whose writers
// are gone, a pty whose slave is closed) or after limit.
bool ReadUntil(int fd, std::string& seen, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit = kHang);
// The same until seen holds needle.
bool ReadUntil(int fd, std::string& seen, std::string_view needle,
               std::chrono::milliseconds limit = kHang);
// Reads fd into seen until the end of the stream, or for at most limit.
void ReadToEnd(int fd, std::string& seen, std::chrono::milliseconds limit = kHang);

// Reads both streams to their end, closes them and waits for the child: its exit status, or
// -1 if it was killed after limit.
int Finish(LiveRun& run, std::chrono::milliseconds limit = kHang);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes bytes to name inside the directory and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
