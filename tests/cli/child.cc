#include "tests/cli/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/process.h"

const std::vector<LineForm> kLineForms = {
    {"LF", [](const std::string& t) { return t; }},
    {"CR LF", [](const std::string& t) { return Replace(t, "\n", "\r\n"); }},
    {"one line", [](const std::string& t) { return Replace(t, "\n", ""); }},
    {"blank lines and blanks", [](const std::string& t) { return Replace(t, "\n", " \t\r\n\n"); }},
};

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Child Start(const std::vector<std::string>& argv, int in, int out, int err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Child child;
  child.pid = fork();
  if (child.pid < 0) throw std::runtime_error("fork failed");
  if (child.pid == 0) {
    // The test's own ends of its pipes and terminals must not stay open in the tool, or
    // the tool would keep its own input from ever reaching its end.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close_range(3, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  // Called directly: the C library of this generation declares it without C linkage.
  child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  if (child.pidfd < 0) throw std::runtime_error("pidfd_open failed");
  return child;
}

std::optional<int> Finish(Child& child, std::chrono::milliseconds limit) {
  pollfd pfd{child.pidfd, POLLIN, 0};
  bool ended = poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
  if (!ended) kill(child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.pidfd);
  child = Child{};
  if (!ended) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadUntil(int fd, std::string_view tail, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (tail.empty() || !text.ends_with(tail)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    // 0 when a pipe's writers are gone; a terminal's master reports EIO instead.
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  return text;
}

std::string ReadToEnd(int fd, std::chrono::milliseconds limit) {
  return ReadUntil(fd, {}, limit);
}

RunResult RunWithInput(const std::vector<std::string>& argv, int in) {
  TempDir io;
  std::string out_path = io.path() + "/out";
  std::string err_path = io.path() + "/err";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create the output files");
  Child child = Start(argv, in, out, err);
  close(out);
  close(err);
  RunResult result;
  result.status = Finish(child).value_or(-1);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}
