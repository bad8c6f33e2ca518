#include "sim/options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sim/report.h"

namespace {

constexpr long kPaceBaud = 9600;
constexpr int kMaxBoards = 256;

constexpr char kUsage[] =
    "Usage: skarn-boardsim [OPTION...] -- COMMAND [ARG...]\n"
    "       skarn-boardsim --dev-link [OPTION...]\n"
    "Plays VELK-20 target boards on pseudo-terminals reachable as /dev/ttyM<N>, runs COMMAND\n"
    "against them (standard streams inherited) and exits with its status.\n"
    "\n"
    "Where the nodes appear:\n"
    "  (default)           COMMAND runs in a private mount namespace whose /dev is a fresh\n"
    "                      tmpfs with the board nodes; the real /dev is untouched. Needs root\n"
    "                      or user namespaces.\n"
    "  --dev-link          root only: /dev/ttyM<N> in the real /dev, a link to the board's pty,\n"
    "                      never replacing a node and removed on every exit. Without COMMAND,\n"
    "                      prints the node names and serves until SIGINT or SIGTERM.\n"
    "\n"
    "Boards:\n"
    "  --port N            the first board's port number (default 0; with --dev-link and no\n"
    "                      --port, the first free one). COMMAND finds it in $BOARDSIM_PORT.\n"
    "  --boards K          K boards on ports N..N+K-1, served together (default 1)\n"
    "  --crtscts           set CRTSCTS on each line before COMMAND runs\n"
    "  --cstopb            set CSTOPB on each line before COMMAND runs\n"
    "  --lock              hold flock(LOCK_EX) on each line, so it is busy\n"
    "  --baud B            answer as on a B baud 8N1 line: 20 bit times after the byte\n"
    "                      arrived (2.083 ms at 9600); default: at once\n"
    "  --pace              the same as --baud 9600\n"
    "\n"
    "Board behaviour: before it is synchronised, each ':' is a sync attempt, answered '*'\n"
    "when ready; then each hex digit is echoed and each ':' is a record mark, answered '*',\n"
    "or '!' when the record it ends does not sum to 0 modulo 256.\n"
    "  --silent-sync K     no answer to sync attempts 1..K ('all': never an answer)\n"
    "  --refuse-sync K     '!' to sync attempts up to K that are not silent ('all': never\n"
    "                      '*'); the board synchronises on the first attempt past both\n"
    "  --refuse-record M   '!' to the mark that opens record M (2 or more; record 1 opens\n"
    "                      with the last sync ':')\n"
    "  --at K:ACTION[:D]   the answer to received byte K (1-based, every byte counted, sync\n"
    "                      ':'s and the closing ':' included), D ms late if given:\n"
    "                        normal  the usual answer (with :D, a pause)\n"
    "                        silent  no answer\n"
    "                        zero    the zero byte\n"
    "                        star    '*'\n"
    "                        double  the usual answer twice, in one write\n"
    "                        0xHH    the byte HH\n"
    "                        hangup  close the pty master (COMMAND's reads then end)\n"
    "                      Repeatable; a later rule for the same K replaces an earlier one.\n"
    "\n"
    "Outputs, written when COMMAND has ended (\"%d\" in FILE becomes the port number, and is\n"
    "needed with more than one board):\n"
    "  --received FILE     every byte received, raw, in order\n"
    "  --image FILE        the records received, one \":...\\n\" line each; records without\n"
    "                      digits (the one the closing ':' opens) are left out\n"
    "  --termios FILE      the line settings at the end (at the hang-up if there was one), one\n"
    "                      name=value line each: c_iflag, c_oflag, c_cflag, c_lflag in hex\n"
    "                      (0x...), ispeed and ospeed in baud, VMIN and VTIME in decimal\n"
    "  --verbose           report events on standard error\n"
    "  --help              this text\n"
    "\n"
    "Exit status: COMMAND's (128+N when signal N ended it); 125 when the simulator fails,\n"
    "126 when COMMAND cannot be run, 127 when it is not found.\n";

enum OptionId {
  kOptDevLink = 256,
  kOptPort,
  kOptBoards,
  kOptCrtscts,
  kOptCstopb,
  kOptLock,
  kOptBaud,
  kOptPace,
  kOptSilentSync,
  kOptRefuseSync,
  kOptRefuseRecord,
  kOptAt,
  kOptReceived,
  kOptImage,
  kOptTermios,
  kOptVerbose,
  kOptHelp,
};

constexpr option kLongOptions[] = {
    {"dev-link", no_argument, nullptr, kOptDevLink},
    {"port", required_argument, nullptr, kOptPort},
    {"boards", required_argument, nullptr, kOptBoards},
    {"crtscts", no_argument, nullptr, kOptCrtscts},
    {"cstopb", no_argument, nullptr, kOptCstopb},
    {"lock", no_argument, nullptr, kOptLock},
    {"baud", required_argument, nullptr, kOptBaud},
    {"pace", no_argument, nullptr, kOptPace},
    {"silent-sync", required_argument, nullptr, kOptSilentSync},
    {"refuse-sync", required_argument, nullptr, kOptRefuseSync},
    {"refuse-record", required_argument, nullptr, kOptRefuseRecord},
    {"at", required_argument, nullptr, kOptAt},
    {"received", required_argument, nullptr, kOptReceived},
    {"image", required_argument, nullptr, kOptImage},
    {"termios", required_argument, nullptr, kOptTermios},
    {"verbose", no_argument, nullptr, kOptVerbose},
    {"help", no_argument, nullptr, kOptHelp},
    {nullptr, 0, nullptr, 0},
};

std::optional<long> ParseNumber(const char* text, long low, long high) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<long> ParseCount(const char* text) {
  if (std::strcmp(text, "all") == 0) return kAlways;
  return ParseNumber(text, 0, LONG_MAX);
}

bool ParseAt(const char* text, Misbehaviour& mis) {
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  std::optional<long> index = ParseNumber(std::string(text, colon).c_str(), 1, LONG_MAX);
  std::optional<Action> action = ParseAction(colon + 1);
  if (!index || !action) return false;
  mis.at[*index] = *action;
  return true;
}

bool Bad(const char* name, const char* value) {
  Complain("bad value for --%s: '%s' (see --help)", name, value);
  return false;
}

bool TakeOption(int id, const char* name, const char* arg, SimOptions& o) {
  std::optional<long> number;
  switch (id) {
    case kOptDevLink:
      o.dev_link = true;
      return true;
    case kOptPort:
      if (!(number = ParseNumber(arg, INT_MIN, INT_MAX))) return Bad(name, arg);
      o.port = static_cast<int>(*number);
      return true;
    case kOptBoards:
      if (!(number = ParseNumber(arg, 1, kMaxBoards))) return Bad(name, arg);
      o.boards = static_cast<int>(*number);
      return true;
    case kOptCrtscts:
      o.crtscts = true;
      return true;
    case kOptCstopb:
      o.cstopb = true;
      return true;
    case kOptLock:
      o.lock = true;
      return true;
    case kOptBaud:
      if (!(number = ParseNumber(arg, 1, 4000000))) return Bad(name, arg);
      o.baud = *number;
      return true;
    case kOptPace:
      o.baud = kPaceBaud;
      return true;
    case kOptSilentSync:
      if (!(number = ParseCount(arg))) return Bad(name, arg);
      o.misbehaviour.silent_sync = *number;
      return true;
    case kOptRefuseSync:
      if (!(number = ParseCount(arg))) return Bad(name, arg);
      o.misbehaviour.refuse_sync = *number;
      return true;
    case kOptRefuseRecord:
      if (!(number = ParseNumber(arg, 2, LONG_MAX))) return Bad(name, arg);
      o.misbehaviour.refuse_record = *number;
      return true;
    case kOptAt:
      if (!ParseAt(arg, o.misbehaviour)) return Bad(name, arg);
      return true;
    case kOptReceived:
      o.received_file = arg;
      return true;
    case kOptImage:
      o.image_file = arg;
      return true;
    case kOptTermios:
      o.termios_file = arg;
      return true;
    case kOptVerbose:
      o.verbose = true;
      return true;
  }
  return false;
}

bool CheckCombination(const SimOptions& o) {
  if (o.command.empty() && !o.dev_link) {
    Complain("no command given: skarn-boardsim [OPTION...] -- COMMAND [ARG...] (see --help)");
    return false;
  }
  if (o.port && static_cast<long>(*o.port) + o.boards - 1 > INT_MAX) {
    Complain("ports %d to %d do not fit", *o.port, *o.port + (o.boards - 1));
    return false;
  }
  for (const std::string* file : {&o.received_file, &o.image_file, &o.termios_file})
    if (o.boards > 1 && !file->empty() && file->find("%d") == std::string::npos) {
      Complain("with several boards, the output file '%s' needs %%d for the port", file->c_str());
      return false;
    }
  return true;
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, SimOptions& options) {
  // "+": the first word that is no option starts the command, even without "--".
  optind = 1;
  int index = 0;
  int id;
  while ((id = getopt_long(argc, argv, "+", kLongOptions, &index)) != -1) {
    if (id == kOptHelp) return ParseOutcome::kHelp;
    if (id == '?') {
      std::fprintf(stderr, "Try 'skarn-boardsim --help'.\n");
      return ParseOutcome::kError;
    }
    if (!TakeOption(id, kLongOptions[index].name, optarg, options)) return ParseOutcome::kError;
  }
  for (int i = optind; i < argc; ++i) options.command.push_back(argv[i]);
  return CheckCombination(options) ? ParseOutcome::kRun : ParseOutcome::kError;
}

void PrintUsage(std::FILE* out) {
  std::fputs(kUsage, out);
}

std::string OutputPath(const std::string& pattern, int port) {
  std::string path = pattern;
  size_t at = path.find("%d");
  if (at != std::string::npos) path.replace(at, 2, std::to_string(port));
  return path;
}
