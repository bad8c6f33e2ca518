// skarn-boardsim: plays VELK-20 target boards on pseudo-terminals reachable as
// /dev/ttyM<N>, runs a command against them and exits with its status.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/nodes.h"
#include "sim/options.h"
#include "sim/report.h"
#include "sim/serve.h"

namespace {

// How far --dev-link looks for free nodes when no --port is given.
constexpr int kSearchPorts = 10000;

bool LinkAll(std::vector<BoardLine>& boards, int first) {
  for (size_t i = 0; i < boards.size(); ++i)
    if (!LinkNode(boards[i].line, first + static_cast<int>(i))) {
      int error = errno;
      for (BoardLine& b : boards) UnlinkNode(b.line);
      errno = error;
      return false;
    }
  return true;
}

bool ReportLinkFailure(int port) {
  if (errno == EEXIST)
    Complain("%s exists already; not replacing it (choose another --port)", NodeName(port).c_str());
  else
    Complain("cannot make %s: %s", NodeName(port).c_str(), std::strerror(errno));
  return false;
}

bool OpenLines(std::vector<BoardLine>& boards) {
  for (BoardLine& b : boards)
    if (!OpenLine(b.line)) return false;
  return true;
}

bool SetUpPrivateDev(std::vector<BoardLine>& boards, const SimOptions& options) {
  if (!EnterPrivateDev() || !OpenLines(boards)) return false;
  int first = options.port.value_or(0);
  return LinkAll(boards, first) || ReportLinkFailure(first);
}

bool SetUpDevLinks(std::vector<BoardLine>& boards, const SimOptions& options) {
  if (geteuid() != 0) {
    Complain(
        "--dev-link changes the real /dev and needs root; without it, the default mode "
        "runs the command in a private /dev");
    return false;
  }
  if (!OpenLines(boards)) return false;
  if (options.port) return LinkAll(boards, *options.port) || ReportLinkFailure(*options.port);
  for (int first = 0; first < kSearchPorts; ++first) {
    if (LinkAll(boards, first)) return true;
    if (errno != EEXIST) return ReportLinkFailure(first);
  }
  Complain("no %zu free consecutive /dev/ttyM<N> below %d", boards.size(), kSearchPorts);
  return false;
}

bool SetUp(std::vector<BoardLine>& boards, const SimOptions& options) {
  bool ready = options.dev_link ? SetUpDevLinks(boards, options) : SetUpPrivateDev(boards, options);
  for (const BoardLine& b : boards)
    ready = ready && PresetLine(b.line, options.crtscts, options.cstopb, options.lock);
  return ready;
}

pid_t StartCommand(const std::vector<std::string>& command, const sigset_t& mask, int port) {
  pid_t pid = fork();
  if (pid != 0) {
    if (pid < 0) Complain("cannot start the command: %s", std::strerror(errno));
    return pid;
  }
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

int ServeBoards(std::vector<BoardLine>& boards, const SimOptions& options, int signal_fd,
                const sigset_t& original_mask) {
  pid_t command = 0;
  if (!options.command.empty()) {
    command = StartCommand(options.command, original_mask, boards.front().line.port);
    if (command < 0) return kExitSimFailure;
  } else {
    for (const BoardLine& b : boards) std::printf("%s\n", b.line.node.c_str());
    std::fflush(stdout);
  }
  int status = Serve(boards, options, command, signal_fd);
  return WriteOutputs(boards, options) ? status : kExitSimFailure;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  switch (ParseOptions(argc, argv, options)) {
    case ParseOutcome::kHelp:
      PrintUsage(stdout);
      return 0;
    case ParseOutcome::kError:
      return kExitSimFailure;
    case ParseOutcome::kRun:
      break;
  }
  verbose = options.verbose;

  // Blocked from the start and taken through a descriptor: a signal can then never end us
  // between making a /dev link and removing it.
  sigset_t handled, original;
  sigemptyset(&handled);
  for (int signo : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, signo);
  sigprocmask(SIG_BLOCK, &handled, &original);
  int signal_fd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    Complain("signalfd: %s", std::strerror(errno));
    return kExitSimFailure;
  }

  std::vector<BoardLine> boards(options.boards);
  int status =
      SetUp(boards, options) ? ServeBoards(boards, options, signal_fd, original) : kExitSimFailure;
  for (BoardLine& b : boards) UnlinkNode(b.line);
  return status;
}
