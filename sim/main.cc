// skarn-boardsim: plays VELK-20 target boards on pseudo-terminals reachable as
// /dev/ttyM<N> in a private /dev, runs a command against them and exits with its status.
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstring>

#include "sim/nodes.h"
#include "sim/options.h"
#include "sim/report.h"
#include "sim/serve.h"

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

  // Blocked and taken through a descriptor, so the event loop sees them among the lines.
  sigset_t handled, original;
  sigemptyset(&handled);
  for (int signo : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, signo);
  sigprocmask(SIG_BLOCK, &handled, &original);
  int signal_fd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    Complain("signalfd: %s", std::strerror(errno));
    return kExitSimFailure;
  }
  if (!EnterPrivateDev()) return kExitSimFailure;
  return Serve(options, signal_fd, original);
}
