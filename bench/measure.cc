/*
 * Starts programs with fork and exec and turns what the kernel reports at their end into exit
 * codes, times and peak memory. Spawn splits after the fork: with track_peak it follows the child
 * through ptrace stops for the memory figure, otherwise it reaps it with wait4 for the processor
 * time, so a result holds one or the other. SpawnAll forks its whole batch before it reaps, in
 * whatever order the children finish.
 */
#include "bench/measure.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Leaves through _exit on failure: the child is still a copy of the parent and must not run its
// exit handlers or flush its stdio buffers.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const std::string& out,
                            bool traced) {
  int in = open("/dev/null", O_RDONLY);
  int o = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || o < 0) _exit(127);
  dup2(in, STDIN_FILENO);
  dup2(o, STDOUT_FILENO);
  close(in);
  close(o);
  // Makes a successful execvp stop with SIGTRAP before the new program runs, the first stop
  // WaitTraced expects. A failed exec causes no such stop, and the parent's first wait sees exit
  // status 127.
  if (traced) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
  _exit(127);
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

double CpuSeconds(const rusage& ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// VmHWM of a stopped process, in KiB.
long HighWater(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// ru_maxrss would not do here: the kernel carries the forking parent's resident set over
// into the child's figure across exec. The exec'd image's own high-water mark is read
// while the process is held at its exit, before its memory is torn down.
int WaitTraced(pid_t pid, long& peak_kib) {
  int status = 0;
  waitpid(pid, &status, 0);  // the stop after exec
  if (!WIFSTOPPED(status)) return DecodeStatus(status);
  // Set while the child is held after exec; a short program could otherwise be gone before its
  // exit event was asked for.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (waitpid(pid, &status, 0) < 0) return -1;
    if (!WIFSTOPPED(status)) return DecodeStatus(status);
    int signal = 0;
    // An event stop carries its number above the signal byte, so the exit stop reads 5 | 6 << 8 =
    // 0x605 here. Other stops are handed back as signals below; passing 0 for them would swallow a
    // SIGTERM.
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
      peak_kib = HighWater(pid);
    else
      signal = WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(signal)));
  }
}

}  // namespace

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

ChildResult Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  ChildResult result;
  std::fflush(nullptr);
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) ExecChild(argv, options.stdout_path, options.track_peak);
  if (options.track_peak) {
    result.status = WaitTraced(pid, result.peak_kib);
  } else {
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    result.status = DecodeStatus(status);
    result.cpu_seconds = CpuSeconds(ru);
  }
  result.seconds = Now() - start;
  return result;
}

FanResult SpawnAll(const std::vector<std::vector<std::string>>& argvs,
                   const std::vector<std::string>& stdout_paths) {
  FanResult fan;
  fan.children.resize(argvs.size());
  std::vector<pid_t> pids(argvs.size(), -1);
  std::vector<double> starts(argvs.size());
  std::fflush(nullptr);
  double start = Now();
  for (size_t i = 0; i < argvs.size(); ++i) {
    starts[i] = Now();
    pids[i] = fork();
    if (pids[i] == 0) ExecChild(argvs[i], stdout_paths[i], false);
  }
  // A failed fork left -1 in pids and nothing to reap: wait4 then runs out of children, the break
  // ends the loop, and that entry keeps status -1.
  for (size_t left = argvs.size(); left > 0; --left) {
    int status = 0;
    rusage ru{};
    pid_t pid = wait4(-1, &status, 0, &ru);
    if (pid < 0) break;
    auto it = std::find(pids.begin(), pids.end(), pid);
    // wait4(-1) takes any child of this process. One from outside the batch is dropped, and the
    // increment cancels the loop's decrement.
    if (it == pids.end()) {
      ++left;
      continue;
    }
    size_t i = size_t(it - pids.begin());
    fan.children[i].status = DecodeStatus(status);
    fan.children[i].seconds = Now() - starts[i];
    fan.children[i].cpu_seconds = CpuSeconds(ru);
  }
  fan.seconds = Now() - start;
  return fan;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::map<std::string, long> ParseStraceSummary(const std::string& text) {
  std::map<std::string, long> calls;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // % time, seconds, usecs/call, calls, [errors], name
    if (f.size() < 5 || f.size() > 6) continue;
    // The rule of dashes also has six words and is dropped here. A row 45.00 0.000120 4 30 2
    // openat gives openat = 30; without the error count the calls still stand fourth.
    if (f[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    calls[f.back()] = std::atol(f[3].c_str());
  }
  return calls;
}
