// skarn-boardsim: plays VELK-20 target boards on pseudo-terminals reachable as
// /dev/ttyM<N> in a private /dev, runs a command against them and exits with its status.
#include <signal.h>

#include <cstdio>

#include "io/options.h"
#include "sim/command.h"
#include "sim/nodes.h"
#include "sim/options.h"
#include "sim/report.h"
#include "sim/serve.h"
#include "sim/sockets.h"

namespace boardsim {

int Main(int argc, char** argv) {
  // The socket relay is this program started again as the command.
  if (IsRelay(argc, argv)) return RunSocketRelay(argc, argv);
  SimOptions options;
  switch (ParseOptions(argc, argv, options)) {
    case ParseOutcome::kHelp:
      PrintUsage(stdout);
      return 0;
    case ParseOutcome::kVersion:
      std::fputs(io::VersionLine(kBoardSim).c_str(), stdout);
      return 0;
    case ParseOutcome::kError:
      std::fputs(io::TryHelpLine(kBoardSim).c_str(), stderr);
      return kExitSimFailure;
    case ParseOutcome::kRun:
      break;
  }
  verbose = options.verbose;
  if (!options.sockets.empty()) WrapInRelay(options, options.sockets);

  sigset_t original;
  int signal_fd = TakeSignalsByFd(original);
  if (signal_fd < 0) return kExitSimFailure;
  if (!EnterPrivateDev()) return kExitSimFailure;
  return Serve(options, signal_fd, original);
}

}  // namespace boardsim

int main(int argc, char** argv) {
  return boardsim::Main(argc, argv);
}
