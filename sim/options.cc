#include "sim/options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "sim/report.h"
#include "sim/sockets.h"

namespace {

constexpr long kPaceBaud = 9600;
constexpr int kMaxBoards = 256;

constexpr char kUsage[] =
    "Usage: skarn-boardsim [OPTION...] [-- COMMAND [ARG...]]\n"
    "Plays VELK-20 target boards on pseudo-terminals reachable as /dev/ttyM<N>, runs COMMAND\n"
    "against them (standard streams inherited) and exits with its status.\n"
    "\n"
    "The nodes live in a private mount namespace whose /dev is a fresh tmpfs; the real /dev\n"
    "is never touched. Needs root or user namespaces. SIGINT, SIGTERM and SIGHUP are passed\n"
    "on to COMMAND, and COMMAND is killed if the simulator dies. Without COMMAND, the node\n"
    "names are printed and the boards are served until SIGINT, SIGTERM or SIGHUP; join them\n"
    "with nsenter --target PID --mount (add --user --preserve-credentials when not root).\n"
    "\n"
    "Boards:\n"
    "  --port N            the first board's port number (default 0); COMMAND finds it in\n"
    "                      $BOARDSIM_PORT\n"
    "  --boards K          K boards on ports N..N+K-1, served together (default 1)\n"
    "  --baud B            answer as on a B baud 8N1 line: 20 bit times after the byte\n"
    "                      arrived (2.083 ms at 9600); default: at once\n"
    "  --pace              the same as --baud 9600\n"
    "\n"
    "Board options apply to every board, or with --for to one port:\n"
    "  --for P             the board options that follow apply to port P only, replacing the\n"
    "                      all-boards value of each (for --at, the rule for the same byte),\n"
    "                      until the next --for; '--for all' returns to every board\n"
    "  --crtscts           set CRTSCTS on the line before COMMAND opens it\n"
    "  --cstopb            set CSTOPB on the line before COMMAND opens it\n"
    "  --lock              hold flock(LOCK_EX) on the line, so it is busy\n"
    "  --plug K[:MS]       the node is absent at the start and appears MS ms later (default\n"
    "                      200); once the host has opened and closed it, it disappears, and\n"
    "                      MS ms later a new board (fresh state and pty) appears, K boards in\n"
    "                      all; then the node stays away. With --lock, a board goes when\n"
    "                      a host that found it busy closes it.\n"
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
    "                        hangup  close the pty master (COMMAND's reads then end); a\n"
    "                                plugged board goes away with it\n"
    "                      Repeatable; a later rule for the same K replaces an earlier one.\n"
    "\n"
    "Outputs, written when COMMAND has ended, or for a plugged board when it goes away. In\n"
    "FILE, \"%d\" becomes the port number, needed with more than one board, and \"%n\" the\n"
    "board's number on its port (1..K), needed with --plug K above 1:\n"
    "  --received FILE     every byte received, raw, in order\n"
    "  --image FILE        the records received, one \":...\\n\" line each; records without\n"
    "                      digits (the one the closing ':' opens) are left out\n"
    "  --termios FILE      the line settings at the end (at the hang-up if there was one), one\n"
    "                      name=value line each: c_iflag, c_oflag, c_cflag, c_lflag in hex\n"
    "                      (0x...), ispeed and ospeed in baud, VMIN and VTIME in decimal\n"
    "  --sockets PATTERN   serve each board on a UNIX socket as well, for a virtual machine\n"
    "                      serial chardev: \"%d\" in PATTERN is the port; each connection\n"
    "                      is joined to the port's node as a host that opens it, and ends\n"
    "                      as one that closes it; COMMAND starts once all listen\n"
    "  --verbose           report events on standard error, one a line, among them:\n"
    "                        boardsim: port P: board N plugged\n"
    "                        boardsim: port P: board N unplugged   (its outputs written)\n"
    "                        boardsim: port P: no more boards\n"
    "  --help              this text\n"
    "\n"
    "Exit status: COMMAND's (128+N when signal N ended it); 125 when the simulator fails,\n"
    "126 when COMMAND cannot be run, 127 when it is not found.\n";

enum OptionId {
  kOptPort = 256,
  kOptBoards,
  kOptBaud,
  kOptPace,
  kOptFor,
  // The board options, which --for can give to one port: kOptCrtscts to kOptAt.
  kOptCrtscts,
  kOptCstopb,
  kOptLock,
  kOptPlug,
  kOptSilentSync,
  kOptRefuseSync,
  kOptRefuseRecord,
  kOptAt,
  kOptReceived,
  kOptImage,
  kOptTermios,
  kOptVerbose,
  kOptSockets,
  kOptHelp,
};

constexpr option kLongOptions[] = {
    {"port", required_argument, nullptr, kOptPort},
    {"boards", required_argument, nullptr, kOptBoards},
    {"baud", required_argument, nullptr, kOptBaud},
    {"pace", no_argument, nullptr, kOptPace},
    {"for", required_argument, nullptr, kOptFor},
    {"crtscts", no_argument, nullptr, kOptCrtscts},
    {"cstopb", no_argument, nullptr, kOptCstopb},
    {"lock", no_argument, nullptr, kOptLock},
    {"plug", required_argument, nullptr, kOptPlug},
    {"silent-sync", required_argument, nullptr, kOptSilentSync},
    {"refuse-sync", required_argument, nullptr, kOptRefuseSync},
    {"refuse-record", required_argument, nullptr, kOptRefuseRecord},
    {"at", required_argument, nullptr, kOptAt},
    {"received", required_argument, nullptr, kOptReceived},
    {"image", required_argument, nullptr, kOptImage},
    {"termios", required_argument, nullptr, kOptTermios},
    {"verbose", no_argument, nullptr, kOptVerbose},
    {"sockets", required_argument, nullptr, kOptSockets},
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

// K:ACTION[:D] and K[:MS] both start with a number and a colon.
std::optional<long> LeadingNumber(const char* text, const char* colon, long low) {
  std::string number = colon ? std::string(text, colon) : std::string(text);
  return ParseNumber(number.c_str(), low, LONG_MAX);
}

bool ParseAt(const char* text, Misbehaviour& mis) {
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  std::optional<long> index = LeadingNumber(text, colon, 1);
  std::optional<Action> action = ParseAction(colon + 1);
  if (!index || !action) return false;
  mis.at[*index] = *action;
  return true;
}

std::optional<Plug> ParsePlug(const char* text) {
  const char* colon = std::strchr(text, ':');
  Plug plug;
  std::optional<long> boards = LeadingNumber(text, colon, 1);
  if (!boards) return std::nullopt;
  plug.boards = *boards;
  if (colon) {
    std::optional<long> delay = ParseNumber(colon + 1, 0, LONG_MAX / 1000000);
    if (!delay) return std::nullopt;
    plug.delay_ms = *delay;
  }
  return plug;
}

bool Bad(const char* name, const char* value) {
  Complain("bad value for --%s: '%s' (see --help)", name, value);
  return false;
}

bool IsBoardOption(int id) {
  return id >= kOptCrtscts && id <= kOptAt;
}

bool TakeBoardOption(int id, const char* name, const char* arg, BoardOptions& b) {
  std::optional<long> number;
  switch (id) {
    case kOptCrtscts:
      b.preset.crtscts = true;
      return true;
    case kOptCstopb:
      b.preset.cstopb = true;
      return true;
    case kOptLock:
      b.preset.lock = true;
      return true;
    case kOptPlug:
      if (!(b.plug = ParsePlug(arg))) return Bad(name, arg);
      return true;
    case kOptSilentSync:
      if (!(number = ParseCount(arg))) return Bad(name, arg);
      b.misbehaviour.silent_sync = *number;
      return true;
    case kOptRefuseSync:
      if (!(number = ParseCount(arg))) return Bad(name, arg);
      b.misbehaviour.refuse_sync = *number;
      return true;
    case kOptRefuseRecord:
      if (!(number = ParseNumber(arg, 2, LONG_MAX))) return Bad(name, arg);
      b.misbehaviour.refuse_record = *number;
      return true;
    case kOptAt:
      return ParseAt(arg, b.misbehaviour) || Bad(name, arg);
  }
  return false;
}

bool TakeOption(int id, const char* name, const char* arg, SimOptions& o) {
  std::optional<long> number;
  switch (id) {
    case kOptPort:
      if (!(number = ParseNumber(arg, INT_MIN, INT_MAX))) return Bad(name, arg);
      o.port = static_cast<int>(*number);
      return true;
    case kOptBoards:
      if (!(number = ParseNumber(arg, 1, kMaxBoards))) return Bad(name, arg);
      o.boards = static_cast<int>(*number);
      return true;
    case kOptBaud:
      if (!(number = ParseNumber(arg, 1, 4000000))) return Bad(name, arg);
      o.baud = *number;
      return true;
    case kOptPace:
      o.baud = kPaceBaud;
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

// A board option given after --for P, kept to be applied over the all-boards values.
struct ScopedOption {
  int id;
  const char* name;
  std::string arg;
};

bool CheckCombination(const SimOptions& o) {
  for (int i = 0; i < o.boards; ++i) {
    const BoardOptions& b = o.board[i];
    int port = o.port + i;
    for (const std::string* file : {&o.received_file, &o.image_file, &o.termios_file}) {
      if (file->empty()) continue;
      if (o.boards > 1 && file->find("%d") == std::string::npos) {
        Complain("with several boards, the output file '%s' needs %%d for the port", file->c_str());
        return false;
      }
      if (b.plug && b.plug->boards > 1 && file->find("%n") == std::string::npos) {
        Complain("port %d: with several boards plugged, the output file '%s' needs %%n", port,
                 file->c_str());
        return false;
      }
    }
  }
  return true;
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, SimOptions& options) {
  // The socket relay is this program started again as the command.
  if (IsRelay(argc, argv)) std::exit(RunSocketRelay(argc, argv));
  std::optional<std::string> sockets;  // --sockets PATTERN
  BoardOptions all;
  std::map<long, std::vector<ScopedOption>> scoped;  // by port
  std::optional<long> scope;                         // absent: every board
  // "+": the first word that is no option starts the command, even without "--".
  optind = 1;
  int index = 0;
  int id;
  while ((id = getopt_long(argc, argv, "+", kLongOptions, &index)) != -1) {
    const char* name = kLongOptions[index].name;
    if (id == kOptHelp) return ParseOutcome::kHelp;
    if (id == '?') {
      std::fprintf(stderr, "Try 'skarn-boardsim --help'.\n");
      return ParseOutcome::kError;
    }
    if (id == kOptSockets) {
      sockets = optarg;
      continue;
    }
    if (id == kOptFor) {
      if (std::strcmp(optarg, "all") == 0) {
        scope.reset();
      } else if (!(scope = ParseNumber(optarg, INT_MIN, INT_MAX))) {
        Bad(name, optarg);
        return ParseOutcome::kError;
      } else {
        scoped[*scope];  // a port named by --for must exist even if no option follows
      }
      continue;
    }
    bool ok;
    if (!IsBoardOption(id)) {
      ok = TakeOption(id, name, optarg, options);
    } else if (!scope) {
      ok = TakeBoardOption(id, name, optarg, all);
    } else {
      BoardOptions check;  // a bad value is reported where it stands
      ok = TakeBoardOption(id, name, optarg, check);
      scoped[*scope].push_back({id, name, optarg ? optarg : ""});
    }
    if (!ok) return ParseOutcome::kError;
  }
  for (int i = optind; i < argc; ++i) options.command.push_back(argv[i]);

  long last = static_cast<long>(options.port) + options.boards - 1;
  if (last > INT_MAX) {
    Complain("ports %d to %ld do not fit", options.port, last);
    return ParseOutcome::kError;
  }
  options.board.assign(options.boards, all);
  for (const auto& [port, list] : scoped) {
    long i = port - options.port;
    if (i < 0 || i >= options.boards) {
      Complain("--for %ld: no board has that port (the boards are on ports %d to %ld)", port,
               options.port, last);
      return ParseOutcome::kError;
    }
    for (const ScopedOption& s : list)
      TakeBoardOption(s.id, s.name, s.arg.c_str(), options.board[i]);
  }
  if (!CheckCombination(options)) return ParseOutcome::kError;
  if (sockets) WrapInRelay(options, *sockets);
  return ParseOutcome::kRun;
}

void PrintUsage(std::FILE* out) {
  std::fputs(kUsage, out);
}

std::string OutputPath(const std::string& pattern, int port, long number) {
  std::string path = pattern;
  for (auto [key, value] :
       {std::pair{"%d", std::to_string(port)}, {"%n", std::to_string(number)}}) {
    size_t at = path.find(key);
    if (at != std::string::npos) path.replace(at, 2, value);
  }
  return path;
}
