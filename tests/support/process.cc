#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The milliseconds left until the deadline; zero once it has passed.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is readable (or at its end); false once the deadline has passed.
bool Readable(int fd, Clock::time_point deadline) {
  pollfd pfd{fd, POLLIN, 0};
  int left = MsLeft(deadline);
  int ready;
  while ((ready = poll(&pfd, 1, left)) < 0 && errno == EINTR) left = MsLeft(deadline);
  return ready > 0;
}

// One read within the deadline; false at the deadline or at the end of the stream.
bool ReadSome(int fd, std::string& seen, Clock::time_point deadline) {
  if (!Readable(fd, deadline)) return false;
  char buffer[4096];
  // 0 when a pipe's writers are gone; a pty master reads EIO once its last slave is closed.
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) return false;
  seen.append(buffer, static_cast<size_t>(got));
  return true;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "skarn-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::string full = path_ + "/" + name;
  std::ofstream(full, std::ios::binary) << bytes;
  return full;
}

pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    // The test's own ends of its pipes and terminals must not stay open in the child, or
    // the child would keep its own input from ever reaching its end.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close_range(3, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

pid_t StartHolder(const std::function<bool()>& take) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    if (!take() || write(ready[1], "h", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char held = 0;
  bool holds = holder > 0 && read(ready[0], &held, 1) == 1;
  close(ready[0]);
  if (!holds && holder > 0) WaitFor(holder);
  return holds ? holder : -1;
}

bool AwaitExit(pid_t pid, std::chrono::milliseconds limit) {
  // Called directly: the C library of this generation declares it without C linkage.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // No such process: it has ended and been reaped already.
  if (pidfd < 0) return errno == ESRCH;
  bool ended = Readable(pidfd, Clock::now() + limit);
  close(pidfd);
  return ended;
}

std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  bool ended = AwaitExit(pid, limit);
  // The child's whole group where it leads one (Spawn's children do), else the child alone.
  if (!ended && kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  TempDir io;
  std::string in_path =
      options.stdin_data.empty() ? "/dev/null" : io.Write("in", options.stdin_data);
  std::string out_path = io.path() + "/out";
  std::string err_path = io.path() + "/err";
  int in = options.stdin_fd >= 0 ? options.stdin_fd : open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = options.stdout_fd >= 0
                ? options.stdout_fd
                : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open the standard streams");
  pid_t pid = Spawn(argv, in, out, err);
  if (options.stdin_fd < 0) close(in);
  if (options.stdout_fd < 0) close(out);
  close(err);

  RunResult result;
  result.status = WaitFor(pid, options.limit).value_or(-1);
  // The rest of the group (a simulator's child) must not outlive the run either.
  kill(-pid, SIGKILL);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

LiveRun::LiveRun(LiveRun&& other) noexcept {
  *this = std::move(other);
}

LiveRun& LiveRun::operator=(LiveRun&& other) noexcept {
  if (this == &other) return *this;
  this->~LiveRun();
  pid = std::exchange(other.pid, -1);
  out = std::exchange(other.out, -1);
  err = std::exchange(other.err, -1);
  out_seen = std::move(other.out_seen);
  err_seen = std::move(other.err_seen);
  reaped = std::exchange(other.reaped, false);
  return *this;
}

LiveRun::~LiveRun() {
  if (pid > 0) {
    // The group outlives its leader while anything started in it runs; Spawn made the child
    // its leader, so the group is the child's own.
    kill(-pid, SIGKILL);
    if (!reaped) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  pid = out = err = -1;
  reaped = false;
}

LiveRun StartPiped(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  LiveRun run;
  run.pid = Spawn(argv, in, out[1], err[1]);
  close(in);
  close(out[1]);
  close(err[1]);
  run.out = out[0];
  run.err = err[0];
  return run;
}

bool ReadUntil(int fd, std::string& seen, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done(seen))
    if (!ReadSome(fd, seen, deadline)) return false;
  return true;
}

bool ReadUntil(int fd, std::string& seen, std::string_view needle,
               std::chrono::milliseconds limit) {
  return ReadUntil(
      fd, seen, [needle](const std::string& s) { return s.find(needle) != std::string::npos; },
      limit);
}

void ReadToEnd(int fd, std::string& seen, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (ReadSome(fd, seen, deadline)) {
  }
}

int Finish(LiveRun& run, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto left = [&] { return std::chrono::milliseconds(MsLeft(deadline)); };
  if (run.out >= 0) ReadToEnd(run.out, run.out_seen, left());
  if (run.err >= 0) ReadToEnd(run.err, run.err_seen, left());
  int status = WaitFor(run.pid, left()).value_or(-1);
  run.reaped = true;
  if (run.out >= 0) close(run.out);
  if (run.err >= 0) close(run.err);
  run.out = run.err = -1;
  return status;
}
