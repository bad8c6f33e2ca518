#include "sim/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/nodes.h"
#include "sim/report.h"

namespace {

constexpr char kRelayWord[] = "--socket-relay";
// A node a plugged board has not brought yet is tried again this often.
constexpr int kRetryMs = 10;

struct Joint {
  int port = 0;
  std::string path;
  int listener = -1;
  int peer = -1;  // the connection now, if any
  int node = -1;  // its port's node, open while the connection lasts
};

int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    Complain("socket path too long: %s", path.c_str());
    return -1;
  }
  std::strcpy(address.sun_path, path.c_str());
  // A socket left by an earlier run is taken over; anything else at the path is not ours.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Complain("%s is there and is no socket", path.c_str());
      return -1;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0) {
    Complain("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The line is the host's: raw, so every byte passes unchanged both ways.
bool OpenNode(Joint& j) {
  std::string node = NodeName(j.port);
  j.node = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (j.node < 0) return false;
  termios tio;
  if (tcgetattr(j.node, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(j.node, TCSANOW, &tio);
  }
  Note("port %d: socket joined to %s", j.port, node.c_str());
  return true;
}

void EndConnection(Joint& j) {
  if (j.node >= 0) close(j.node);
  if (j.peer >= 0) close(j.peer);
  j.node = j.peer = -1;
  Note("port %d: socket connection ended", j.port);
}

// Copies one read's bytes; false when the source has ended.
bool Pass(int from, int to) {
  char buffer[512];
  ssize_t got = read(from, buffer, sizeof buffer);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
  for (ssize_t done = 0; got > 0 && done < got;) {
    ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
    if (put > 0) {
      done += put;
    } else if (errno == EAGAIN) {
      pollfd out{to, POLLOUT, 0};
      poll(&out, 1, 100);
    } else {
      return false;  // the other end is gone
    }
  }
  return true;
}

pid_t Start(char** command, const sigset_t& mask) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL) != 0 || getppid() != parent)
    _exit(kExitSimFailure);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  execvp(command[0], command);
  int error = errno;
  Complain("cannot run %s: %s", command[0], std::strerror(error));
  _exit(error == ENOENT ? kExitNotFound : kExitCannotRun);
}

}  // namespace

void WrapInRelay(SimOptions& options, const std::string& pattern) {
  std::vector<std::string> relay = {"/proc/self/exe",
                                    kRelayWord,
                                    pattern,
                                    std::to_string(options.port),
                                    std::to_string(options.boards),
                                    options.verbose ? "1" : "0",
                                    "--"};
  relay.insert(relay.end(), options.command.begin(), options.command.end());
  options.command = relay;
}

bool IsRelay(int argc, char** argv) {
  return argc > 1 && std::strcmp(argv[1], kRelayWord) == 0;
}

// argv: the program, kRelayWord, PATTERN, FIRST_PORT, BOARDS, VERBOSE, "--", COMMAND...
int RunSocketRelay(int argc, char** argv) {
  if (argc < 7 || std::strcmp(argv[6], "--") != 0) return kExitSimFailure;
  verbose = std::strcmp(argv[5], "1") == 0;
  int first = std::atoi(argv[3]);
  int boards = std::atoi(argv[4]);
  std::vector<Joint> joints(boards);
  for (int i = 0; i < boards; ++i) {
    Joint& j = joints[i];
    j.port = first + i;
    j.path = OutputPath(argv[2], j.port, 1);
    if ((j.listener = Listen(j.path)) < 0) return kExitSimFailure;
  }

  sigset_t handled, original;
  sigemptyset(&handled);
  for (int signo : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, signo);
  sigprocmask(SIG_BLOCK, &handled, &original);
  sigdelset(&original, SIGCHLD);
  int signal_fd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  pid_t command = 0;
  if (argc > 7) {
    if ((command = Start(argv + 7, original)) < 0) return kExitSimFailure;
  } else {
    for (const Joint& j : joints) std::printf("%s\n", j.path.c_str());
    std::fflush(stdout);
  }

  int status = 0;
  for (bool done = false; !done;) {
    std::vector<pollfd> fds = {{signal_fd, POLLIN, 0}};
    bool waiting_for_node = false;
    for (Joint& j : joints) {
      if (j.peer >= 0 && j.node < 0 && !OpenNode(j)) waiting_for_node = true;
      fds.push_back({j.peer >= 0 ? -1 : j.listener, POLLIN, 0});
      fds.push_back({j.node >= 0 ? j.peer : -1, POLLIN, 0});
      fds.push_back({j.node, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), waiting_for_node ? kRetryMs : -1) < 0 && errno != EINTR)
      return kExitSimFailure;
    for (size_t i = 0; i < joints.size(); ++i) {
      Joint& j = joints[i];
      const pollfd* f = &fds[1 + 3 * i];
      if (f[0].revents & POLLIN) {
        j.peer = accept4(j.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (j.peer >= 0) Note("port %d: socket connected", j.port);
        continue;
      }
      if (f[1].revents & (POLLIN | POLLHUP | POLLERR) && !Pass(j.peer, j.node)) {
        EndConnection(j);
        continue;
      }
      // A board that hung up leaves its node reading nothing: the connection ends with it.
      if (f[2].revents & (POLLIN | POLLHUP | POLLERR) && !Pass(j.node, j.peer)) EndConnection(j);
    }
    signalfd_siginfo info;
    while (fds[0].revents & POLLIN && read(signal_fd, &info, sizeof info) == sizeof info) {
      int signo = static_cast<int>(info.ssi_signo);
      if (signo != SIGCHLD) {
        if (command > 0)
          kill(command, signo);
        else
          done = true;
        continue;
      }
      int wait_status = 0;
      if (command > 0 && waitpid(command, &wait_status, WNOHANG) == command) {
        status = WIFEXITED(wait_status)     ? WEXITSTATUS(wait_status)
                 : WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                            : kExitSimFailure;
        done = true;
      }
    }
  }
  for (Joint& j : joints) {
    if (j.peer >= 0) EndConnection(j);
    unlink(j.path.c_str());
  }
  return status;
}
