// Finding skarn, and starting one: standard input from /dev/null, standard output and error
// into one pipe, in a process group of its own, with the signals this program takes for
// itself handed back to their defaults, and bound to die with the station.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "station/loop/spawn.h"

extern char** environ;

namespace station {

namespace {

// In the child between fork and exec: only calls that are safe there. Returns only when
// skarn could not be started, with errno saying why.
void BecomeSkarn(const char* program, char* const argv[], int output, pid_t station) {
  // A process group of its own: the terminal's Ctrl-C reaches the station, never skarn.
  if (setpgid(0, 0) != 0) return;
  // However the station ends, even by SIGKILL, skarn ends with it and frees the port. A
  // station that ended before this was set is no longer the parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
  if (getppid() != station) {
    errno = ESRCH;
    return;
  }
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
      dup2(output, STDERR_FILENO) < 0)
    return;
  // The station blocks its signals for its signalfd and ignores SIGPIPE and SIGXFSZ; skarn
  // must get them as usual.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig : kStationSignals) sigaction(sig, &defaults, nullptr);
  sigaction(SIGPIPE, &defaults, nullptr);
  sigaction(SIGXFSZ, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(program, argv, environ);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<Child> SpawnSkarn(const std::string& skarn, const std::string& image, int port,
                                std::string& why) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // The child writes errno here when it cannot run skarn; exec closes it, so an empty read
  // means skarn runs.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::nullopt;
  }
  std::string program = skarn;
  std::string file = image;
  std::string number = std::to_string(port);
  char* argv[] = {program.data(), file.data(), number.data(), nullptr};
  pid_t station = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    close(status[0]);
    BecomeSkarn(program.c_str(), argv, pipe_fds[1], station);
    int why = errno;
    ssize_t ignored = write(status[1], &why, sizeof why);
    (void)ignored;
    _exit(127);
  }
  int error = pid < 0 ? errno : 0;
  close(pipe_fds[1]);
  close(status[1]);
  if (pid > 0) {
    int why = 0;
    ssize_t got;
    do {
      got = read(status[0], &why, sizeof why);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof why) {
      error = why;
      waitpid(pid, nullptr, 0);
    }
  }
  close(status[0]);
  if (error != 0) {
    why = std::strerror(error);
    close(pipe_fds[0]);
    return std::nullopt;
  }
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  return Child{pid, pipe_fds[0]};
}

// Beside this program first: an installed or built station runs the skarn it came with.
std::optional<std::string> FindSkarn(const std::optional<std::string>& given, std::string& why) {
  if (given) {
    std::string path = given->find('/') == std::string::npos ? "./" + *given : *given;
    if (IsExecutableFile(path)) return path;
    why = "cannot run skarn as '" + *given + "': " + std::strerror(errno);
    return std::nullopt;
  }
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string beside(self, length);
    beside = beside.substr(0, beside.rfind('/') + 1) + "skarn";
    if (IsExecutableFile(beside)) return beside;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/skarn";
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  why = "no skarn beside skarn-station nor on PATH; name it with --skarn PATH";
  return std::nullopt;
}

}  // namespace station
