/*
 * Sends file descriptor 1 to an unlinked temporary file while a body runs, then reads the file
 * back. CaptureStdout does this in the calling process and restores the descriptor afterwards;
 * InChild forks first, so a body that ends the process ends only the child. The child returns the
 * body's string over a pipe, which the parent drains before it waits.
 */
#include "tests/unit/capture.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "tests/support/process.h"

namespace {

// A file from its start, a pipe until its writer is gone.
std::string ReadAll(int fd) {
  std::string bytes;
  lseek(fd, 0, SEEK_SET);
  ReadToEnd(fd, bytes);
  return bytes;
}

// An unlinked temporary file: it goes away with its last descriptor.
int TempFd() {
  char name[] = "/tmp/skarn-unit-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  return fd;
}

}  // namespace

std::string CaptureStdout(const std::function<void()>& body) {
  int file = TempFd();
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string bytes = ReadAll(file);
  close(file);
  return bytes;
}

ChildOutcome InChild(const std::function<std::string()>& body) {
  int file = TempFd();
  int result_pipe[2];
  if (pipe(result_pipe) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered here would be copied by fork and end up in the child's capture.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(result_pipe[0]);
    dup2(file, STDOUT_FILENO);
    std::string result = body();
    std::fflush(stdout);
    [[maybe_unused]] ssize_t written = write(result_pipe[1], result.data(), result.size());
    _exit(kBodyReturned);
  }
  // While the parent held this end, its own read of the pipe would not reach the end.
  close(result_pipe[1]);
  ChildOutcome outcome;
  outcome.result = ReadAll(result_pipe[0]);
  close(result_pipe[0]);
  outcome.status = WaitFor(pid).value_or(-1);
  outcome.out = ReadAll(file);
  close(file);
  return outcome;
}
