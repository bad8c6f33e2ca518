/*
 * Runs a child on descriptors the caller chose and puts a time limit on waiting for it. Start
 * pairs the pid with a pidfd so that Finish can poll for the exit; ReadUntil collects output in
 * between. A started Child needs one Finish to be reaped and its pidfd closed.
 */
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
  // The search resumes after the inserted text; turning "\n" into "\r\n" would otherwise find its
  // own "\n" for ever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Child Start(const std::vector<std::string>& argv, int in, int out, int err) {
  Child child;
  child.pid = Spawn(argv, in, out, err);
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
  // The pid is reaped and the descriptor closed, so neither number may be used again.
  child = Child{};
  if (!ended) return std::nullopt;
  // A death by signal becomes 128 plus its number, so SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadUntil(int fd, std::string_view tail, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  // Every text ends with an empty tail, so ReadToEnd relies on the first test to keep reading.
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
