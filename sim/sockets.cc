#include "sim/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/command.h"
#include "sim/nodes.h"
#include "sim/report.h"

namespace boardsim {

namespace {

constexpr char kRelayWord[] = "--socket-relay";
// A node a plugged board has not brought yet is tried again this often.
constexpr int kRetryMs = 10;

struct Joint {
  int port = 0;
  std::string path;
  int lock = -1;  // held on path + ".lock" while the socket at path is this relay's
  int listener = -1;
  ino_t socket = 0;  // the socket file this relay made, 0 while there is none
  int peer = -1;     // the connection now, if any
  int node = -1;     // its port's node, open while the connection lasts
};

// The lock beside the socket: another simulator serving the same path holds it. The file is
// locked only where it is still the one at its path, as its holder removes it at exit.
bool LockPath(Joint& j) {
  std::string lock = j.path + ".lock";
  for (;;) {
    j.lock = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (j.lock < 0) {
      Complain("cannot make %s: %s", lock.c_str(), std::strerror(errno));
      return false;
    }
    if (flock(j.lock, LOCK_EX | LOCK_NB) != 0) {
      Complain("%s is served by another simulator", j.path.c_str());
      close(j.lock);
      j.lock = -1;
      return false;
    }
    struct stat held {
    }, named{};
    if (fstat(j.lock, &held) == 0 && stat(lock.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return true;
    close(j.lock);
  }
}

bool Listen(Joint& j) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (j.path.size() >= sizeof address.sun_path) {
    Complain("socket path too long: %s", j.path.c_str());
    return false;
  }
  std::strcpy(address.sun_path, j.path.c_str());
  if (!LockPath(j)) return false;
  // With the lock held, a socket at the path is one an earlier run left: it is taken over.
  // Anything else at the path is not ours.
  struct stat st {};
  if (lstat(j.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Complain("%s is there and is no socket", j.path.c_str());
      return false;
    }
    unlink(j.path.c_str());
  }
  j.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (j.listener < 0 ||
      bind(j.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(j.listener, 4) != 0) {
    Complain("cannot listen on %s: %s", j.path.c_str(), std::strerror(errno));
    return false;
  }
  if (lstat(j.path.c_str(), &st) == 0) j.socket = st.st_ino;
  return true;
}

// Removes the socket this relay made, if it is still the one at its path, then the lock.
void Unlisten(Joint& j) {
  struct stat st {};
  if (j.socket != 0 && lstat(j.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_ino == j.socket)
    unlink(j.path.c_str());
  if (j.listener >= 0) close(j.listener);
  if (j.lock >= 0) {
    unlink((j.path + ".lock").c_str());
    close(j.lock);
  }
  j.listener = j.lock = -1;
  j.socket = 0;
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

// Copies one read's bytes; false when the source has ended or the other end is gone. A
// client that closes while its board answers is such an end, not a signal that kills the
// relay: the socket is written with MSG_NOSIGNAL.
bool Pass(int from, int to, bool to_socket) {
  char buffer[512];
  ssize_t got = read(from, buffer, sizeof buffer);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
  for (ssize_t done = 0; got > 0 && done < got;) {
    const char* rest = buffer + done;
    size_t left = static_cast<size_t>(got - done);
    ssize_t put = to_socket ? send(to, rest, left, MSG_NOSIGNAL) : write(to, rest, left);
    if (put > 0) {
      done += put;
    } else if (put < 0 && errno == EAGAIN) {
      pollfd out{to, POLLOUT, 0};
      poll(&out, 1, 100);
    } else if (put < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

int Relay(std::vector<Joint>& joints, char** command_argv, int first) {
  sigset_t mask;
  int signal_fd = TakeSignalsByFd(mask);
  if (signal_fd < 0) return kExitSimFailure;
  pid_t command = 0;
  if (*command_argv) {
    std::vector<std::string> words;
    for (char** word = command_argv; *word; ++word) words.push_back(*word);
    if ((command = StartCommand(words, mask, first)) < 0) return kExitSimFailure;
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
      if (f[1].revents & (POLLIN | POLLHUP | POLLERR) && !Pass(j.peer, j.node, false)) {
        EndConnection(j);
        continue;
      }
      // A board that hung up leaves its node reading nothing: the connection ends with it.
      if (f[2].revents & (POLLIN | POLLHUP | POLLERR) && !Pass(j.node, j.peer, true))
        EndConnection(j);
    }
    if (fds[0].revents & POLLIN) done = TakeSignals(signal_fd, command, status);
  }
  return status;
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
  bool listening = true;
  for (int i = 0; i < boards && listening; ++i) {
    joints[i].port = first + i;
    joints[i].path = OutputPath(argv[2], joints[i].port, 1);
    listening = Listen(joints[i]);
  }
  int status = listening ? Relay(joints, argv + 7, first) : kExitSimFailure;
  for (Joint& j : joints) {
    if (j.peer >= 0) EndConnection(j);
    Unlisten(j);
  }
  return status;
}

}  // namespace boardsim
