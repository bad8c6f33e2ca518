// Running and measuring child processes for the benchmarks.
#pragma once

#include <map>
#include <string>
#include <vector>

struct SpawnOptions {
  std::string stdout_path;  // empty: /dev/null
  bool track_peak = false;  // read the program's own peak resident memory as it exits
};

struct ChildResult {
  int status = -1;         // exit status, or 128 + signal
  double seconds = 0;      // wall time from the start to the reaped exit
  double cpu_seconds = 0;  // user and system time of the program and its reaped children
  long peak_kib = -1;      // with track_peak: the exec'd image's high-water resident set
};

// In a forked child: execs argv[0] (searched on PATH) with standard input from /dev/null,
// standard output to out (empty: /dev/null) and standard error inherited; traced stops it
// for a tracing parent first.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const std::string& out,
                            bool traced);
// A status from wait: the exit status, or 128 + signal.
int DecodeStatus(int status);

// Runs argv[0] (searched on PATH) with standard input from /dev/null and standard error
// inherited.
ChildResult Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Several programs at once; the wall time is from the first start to the last exit.
struct FanResult {
  std::vector<ChildResult> children;
  double seconds = 0;
};
FanResult SpawnAll(const std::vector<std::vector<std::string>>& argvs,
                   const std::vector<std::string>& stdout_paths);

double Now();
double Median(std::vector<double> values);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);

// The system call counts from the summary that `strace -c` writes, by name; "total" is the
// sum of all.
std::map<std::string, long> ParseStraceSummary(const std::string& text);
