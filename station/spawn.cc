// Finding skarn, and starting one: standard input from /dev/null, standard output and error
// into one pipe, in a process group of its own, with the signals this program takes for
// itself handed back to their defaults.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "station/station.h"

extern char** environ;

std::optional<Child> SpawnSkarn(const std::string& skarn, const std::string& image, int port,
                                int& error) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = errno;
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own: the terminal's Ctrl-C reaches the station, never skarn.
  posix_spawnattr_setpgroup(&attr, 0);
  // The station blocks these for its signalfd; skarn must get them as usual.
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : kStationSignals) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = skarn;
  std::string file = image;
  std::string number = std::to_string(port);
  char* argv[] = {program.data(), file.data(), number.data(), nullptr};
  pid_t pid = -1;
  error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipe_fds[1]);
  if (error != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  return Child{pid, pipe_fds[0]};
}

namespace {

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

// Beside this program first: an installed or built station runs the skarn it came with.
std::optional<std::string> FindSkarn(const std::optional<std::string>& given, std::string& error) {
  if (given) {
    std::string path = given->find('/') == std::string::npos ? "./" + *given : *given;
    if (IsExecutableFile(path)) return path;
    error = "cannot run skarn as '" + *given + "': " + std::strerror(errno);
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
  error = "no skarn beside skarn-station nor on PATH; name it with --skarn PATH";
  return std::nullopt;
}
