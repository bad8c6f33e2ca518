#include "sim/command.h"

#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/report.h"

namespace boardsim {

namespace {

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kExitSimFailure;
}

}  // namespace

int TakeSignalsByFd(sigset_t& mask) {
  // Blocked and taken through a descriptor, so the event loop sees them among the lines.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signo : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, signo);
  sigprocmask(SIG_BLOCK, &handled, &mask);
  int signal_fd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) Complain("signalfd: %s", std::strerror(errno));
  return signal_fd;
}

bool TakeSignals(int signal_fd, pid_t command, int& status) {
  bool done = false;
  signalfd_siginfo info;
  while (read(signal_fd, &info, sizeof info) == sizeof info) {
    int signo = static_cast<int>(info.ssi_signo);
    if (signo != SIGCHLD) {
      Note("got signal %d", signo);
      if (command > 0)
        kill(command, signo);  // the command decides; we serve until it has gone
      else
        done = true;
      continue;
    }
    int wait_status = 0;
    if (command > 0 && waitpid(command, &wait_status, WNOHANG) == command) {
      status = StatusOf(wait_status);
      Note("command ended with status %d", status);
      done = true;
    }
  }
  return done;
}

pid_t StartCommand(const std::vector<std::string>& command, const sigset_t& mask, int port) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) {
    if (pid < 0) Complain("cannot start the command: %s", std::strerror(errno));
    return pid;
  }
  // The command ends with us, however we end; if we are gone already, it must not start.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL) != 0 || getppid() != parent)
    _exit(kExitSimFailure);
  // Blocked signals survive exec; the command gets the mask we were started with.
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  setenv("BOARDSIM_PORT", std::to_string(port).c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  int error = errno;
  Complain("cannot run %s: %s", argv[0], std::strerror(error));
  _exit(error == ENOENT ? kExitNotFound : kExitCannotRun);
}

}  // namespace boardsim
