// Test support: runs a program with its standard streams captured, and temporary files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error, byte for byte
  int status = -1;  // exit status, or 128 + signal; -1 if it had to be killed
};

struct RunOptions {
  std::string stdin_data;    // fed through a file; empty means /dev/null
  int stdin_fd = -1;         // or this descriptor (a pipe, a terminal) instead
  int stdout_fd = -1;        // standard output on this descriptor, not captured
  int timeout_seconds = 60;  // the whole process group is killed past this
};

// Starts argv[0] (a path) with argv, in a process group of its own, with in, out and err
// as its standard streams and no other descriptor of the test's left open in it.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err);

// Runs argv[0] (a path) with argv, standard output and error each captured to a file.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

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
