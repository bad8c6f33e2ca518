/*
 * Turns argv into SimOptions by looking each option up in one table of rows, which also yields the
 * help text. ParseOptions scans the words, then runs the setter of each given option: run options
 * write SimOptions at once, while board options become edits that are kept until the whole line is
 * read. Only then are the ports known, so the every-board edits build one BoardOptions, which is
 * copied to every port, and a port's own edits run over its copy. CheckCombination comes last, as
 * it needs the finished boards. OutputPath serves later, when a board's files are named.
 */
#include "sim/options.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <type_traits>

#include "io/io.h"
#include "io/options.h"
#include "serial/line.h"
#include "sim/report.h"

namespace boardsim {

namespace {

constexpr int kMaxBoards = 256;

constexpr char kUsageIntro[] =
    "Usage: skarn-boardsim [OPTION...] [-- COMMAND [ARG...]]\n"
    "Plays VELK-20 target boards on pseudo-terminals reachable as /dev/ttyM<N>, runs COMMAND\n"
    "against them (standard streams inherited) and exits with its status.\n"
    "\n"
    "The nodes live in a private mount namespace whose /dev is a fresh tmpfs; the real /dev\n"
    "is never touched. Needs root or user namespaces. SIGINT, SIGTERM and SIGHUP are passed\n"
    "on to COMMAND, and COMMAND is killed if the simulator dies. Without COMMAND, the node\n"
    "names are printed and the boards are served until SIGINT, SIGTERM or SIGHUP; join them\n"
    "with nsenter --target PID --mount (add --user --preserve-credentials when not root).\n";

// These numbers are written out by hand and must stay equal to kExitSimFailure, kExitCannotRun and
// kExitNotFound in sim/report.h.
constexpr char kUsageEnd[] =
    "\n"
    "Exit status: COMMAND's (128+N when signal N ended it); 125 when the simulator fails,\n"
    "126 when COMMAND cannot be run, 127 when it is not found.\n";

// Both bounds are included. They are longs, so a value that passes the test also fits the cast on
// the return.
std::optional<long> ParseNumber(const char* text, long low, long high) {
  std::optional<int64_t> value = io::ParseSigned(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<long>(*value);
}

std::optional<long> ParseCount(const char* text) {
  if (std::strcmp(text, "all") == 0) return kAlways;
  return ParseNumber(text, 0, LONG_MAX);
}

// K:ACTION[:D] and K[:MS] both start with a number and a colon.
std::optional<long> LeadingNumber(const char* text, const char* colon, long low) {
  // The number ends at the colon, not at a terminator, so it is copied out: "12:star" gives "12".
  // Without a colon the whole text is the number.
  std::string number = colon ? std::string(text, colon) : std::string(text);
  return ParseNumber(number.c_str(), low, LONG_MAX);
}

// "K:ACTION[:D]": the byte K and the answer to it.
std::optional<std::pair<long, Action>> ParseAt(const char* text) {
  // Only the first colon splits the text, so a delay stays with the action: "3:star:20" gives
  // index 3 and hands "star:20" to ParseAction.
  const char* colon = std::strchr(text, ':');
  if (!colon) return std::nullopt;
  std::optional<long> index = LeadingNumber(text, colon, 1);
  std::optional<Action> action = ParseAction(colon + 1);
  if (!index || !action) return std::nullopt;
  return std::pair{*index, *action};
}

// K alone keeps the delay that Plug starts with: "3" gives 3 boards and 200 ms, "3:50" gives 3
// boards and 50 ms.
std::optional<Plug> ParsePlug(const char* text) {
  const char* colon = std::strchr(text, ':');
  Plug plug;
  std::optional<long> boards = LeadingNumber(text, colon, 1);
  if (!boards) return std::nullopt;
  plug.boards = *boards;
  if (colon) {
    // The bound keeps the delay within a long when the serving loop multiplies it by 1000000 to
    // get nanoseconds.
    std::optional<long> delay = ParseNumber(colon + 1, 0, LONG_MAX / 1000000);
    if (!delay) return std::nullopt;
    plug.delay_ms = *delay;
  }
  return plug;
}

// A board option read from its argument once: what it does to a board's options, applied to
// every board or, after --for P, to the board on port P over the every-board values.
using BoardEdit = std::function<void(BoardOptions&)>;

// What the rows set. A run option's setter writes SimOptions and returns false for a bad
// value; a board option's returns the edit, or none for a bad value.

template <auto kField>
bool Text(const char* arg, SimOptions& o) {
  o.*kField = arg;
  return true;
}

// kLow and kHigh must lie within the field's own type, as the cast to it is not checked: port is
// an int and gets INT_MIN to INT_MAX. A bad value leaves the field as it was.
template <auto kField, long kLow, long kHigh>
bool Number(const char* arg, SimOptions& o) {
  std::optional<long> value = ParseNumber(arg, kLow, kHigh);
  if (value) o.*kField = static_cast<std::remove_reference_t<decltype(o.*kField)>>(*value);
  return value.has_value();
}

// Takes no argument and cannot fail. --pace uses it on the field that --baud sets, so of the two
// the one handled later wins.
template <auto kField, auto kValue>
bool Set(const char*, SimOptions& o) {
  o.*kField = kValue;
  return true;
}

// A line preset that is on or off.
template <auto kField>
std::optional<BoardEdit> Preset(const char*) {
  // An edit can only turn a preset on, so one set for every board can't be taken back for a single
  // port.
  return [](BoardOptions& b) { b.preset.*kField = true; };
}

// A misbehaviour that is a number of sync attempts ('all': every one), or a record from 2 on.
template <auto kField>
std::optional<BoardEdit> Attempts(const char* arg) {
  std::optional<long> count = ParseCount(arg);
  if (!count) return std::nullopt;
  return [count = *count](BoardOptions& b) { b.misbehaviour.*kField = count; };
}

std::optional<BoardEdit> RefusedRecord(const char* arg) {
  std::optional<long> record = ParseNumber(arg, 2, LONG_MAX);
  if (!record) return std::nullopt;
  return [record = *record](BoardOptions& b) { b.misbehaviour.refuse_record = record; };
}

std::optional<BoardEdit> AtRule(const char* arg) {
  std::optional<std::pair<long, Action>> rule = ParseAt(arg);
  if (!rule) return std::nullopt;
  // Assigning by key replaces just the rule for the same byte: with --at 3:star for every board
  // and --at 3:silent after --for 5, port 5 is silent at byte 3 and keeps the other rules.
  return [rule = *rule](BoardOptions& b) { b.misbehaviour.at[rule.first] = rule.second; };
}

std::optional<BoardEdit> Plugged(const char* arg) {
  std::optional<Plug> plug = ParsePlug(arg);
  if (!plug) return std::nullopt;
  // The whole Plug is replaced, delay included: after --plug 3:50, a --for 5 --plug 2 gives port 5
  // two boards with the default 200 ms, not 50.
  return [plug = *plug](BoardOptions& b) { b.plug = plug; };
}

// The scope says which setter a row must have: ParseOptions calls set_run for kRun and set_board
// for kBoard without testing for null.
enum class Scope {
  kRun,    // sets a field of SimOptions
  kBoard,  // a board option: every board's, or after --for P port P's
  kFor,    // chooses the boards the board options that follow are for
  kHelp,   // --help and --version, which the scan takes itself
};

// One option: the help text, the scan's table and the parse all come from these rows. A new
// board fault is a row here and its behaviour in the board.
struct OptionRow {
  const char* name;
  const char* arg;  // the argument as the help names it; nullptr: the option takes none
  Scope scope;
  // What it sets, from its argument (nullptr without one).
  bool (*set_run)(const char* arg, SimOptions& o) = nullptr;
  // Runs while the line is being parsed and only checks the argument; the edit it returns is
  // applied later, when the boards exist.
  std::optional<BoardEdit> (*set_board)(const char* arg) = nullptr;
  // Its help: lines joined by '\n', shown beside the option and under it.
  const char* help = "";
  // The help's text before the option, where a group of options starts.
  const char* heading = nullptr;
};

// The index of a row here is also its index in the table given to the scan, so both must keep the
// same order. The help prints the rows in this order too, which is why a heading sits on the first
// row of its group.
const OptionRow kOptions[] = {
    {.name = "port",
     .arg = "N",
     .scope = Scope::kRun,
     .set_run = Number<&SimOptions::port, INT_MIN, INT_MAX>,
     .help = "the first board's port number (default 0); COMMAND finds it in\n"
             "$BOARDSIM_PORT",
     .heading = "Boards:\n"},
    {.name = "boards",
     .arg = "K",
     .scope = Scope::kRun,
     .set_run = Number<&SimOptions::boards, 1, kMaxBoards>,
     .help = "K boards on ports N..N+K-1, served together (default 1)"},
    {.name = "baud",
     .arg = "B",
     .scope = Scope::kRun,
     .set_run = Number<&SimOptions::baud, 1, 4000000>,
     .help = "answer as on a B baud 8N1 line: 20 bit times after the byte\n"
             "arrived (2.083 ms at 9600); default: at once"},
    {.name = "pace",
     .arg = nullptr,
     .scope = Scope::kRun,
     .set_run = Set<&SimOptions::baud, kLineBaud>,
     .help = "the same as --baud 9600"},
    {.name = "for",
     .arg = "P",
     .scope = Scope::kFor,
     .help = "the board options that follow apply to port P only, replacing the\n"
             "all-boards value of each (for --at, the rule for the same byte),\n"
             "until the next --for; '--for all' returns to every board",
     .heading = "Board options apply to every board, or with --for to one port:\n"},
    {.name = "crtscts",
     .arg = nullptr,
     .scope = Scope::kBoard,
     .set_board = Preset<&LinePreset::crtscts>,
     .help = "set CRTSCTS on the line before COMMAND opens it"},
    {.name = "cstopb",
     .arg = nullptr,
     .scope = Scope::kBoard,
     .set_board = Preset<&LinePreset::cstopb>,
     .help = "set CSTOPB on the line before COMMAND opens it"},
    {.name = "lock",
     .arg = nullptr,
     .scope = Scope::kBoard,
     .set_board = Preset<&LinePreset::lock>,
     .help = "hold flock(LOCK_EX) on the line, so it is busy"},
    {.name = "plug",
     .arg = "K[:MS]",
     .scope = Scope::kBoard,
     .set_board = Plugged,
     .help = "the node is absent at the start and appears MS ms later (default\n"
             "200); once the host has opened and closed it, it disappears, and\n"
             "MS ms later a new board (fresh state and pty) appears, K boards in\n"
             "all; then the node stays away. With --lock, a board goes when\n"
             "a host that found it busy closes it."},
    {.name = "silent-sync",
     .arg = "K",
     .scope = Scope::kBoard,
     .set_board = Attempts<&Misbehaviour::silent_sync>,
     .help = "no answer to sync attempts 1..K ('all': never an answer)",
     .heading =
         "Board behaviour: before it is synchronised, each ':' is a sync attempt, answered '*'\n"
         "when ready; then each hex digit is echoed and each ':' is a record mark, answered '*',\n"
         "or '!' when the record it ends does not sum to 0 modulo 256.\n"},
    {.name = "refuse-sync",
     .arg = "K",
     .scope = Scope::kBoard,
     .set_board = Attempts<&Misbehaviour::refuse_sync>,
     .help = "'!' to sync attempts up to K that are not silent ('all': never\n"
             "'*'); the board synchronises on the first attempt past both"},
    {.name = "refuse-record",
     .arg = "M",
     .scope = Scope::kBoard,
     .set_board = RefusedRecord,
     .help = "'!' to the mark that opens record M (2 or more; record 1 opens\n"
             "with the last sync ':')"},
    {.name = "at",
     .arg = "K:ACTION[:D]",
     .scope = Scope::kBoard,
     .set_board = AtRule,
     .help = "the answer to received byte K (1-based, every byte counted, sync\n"
             "':'s and the closing ':' included), D ms late if given:\n"
             "  normal  the usual answer (with :D, a pause)\n"
             "  silent  no answer\n"
             "  zero    the zero byte\n"
             "  star    '*'\n"
             "  double  the usual answer twice, in one write\n"
             "  0xHH    the byte HH\n"
             "  hangup  close the pty master (COMMAND's reads then end); a\n"
             "          plugged board goes away with it\n"
             "Repeatable; a later rule for the same K replaces an earlier one."},
    {.name = "received",
     .arg = "FILE",
     .scope = Scope::kRun,
     .set_run = Text<&SimOptions::received_file>,
     .help = "every byte received, raw, in order",
     .heading =
         "Outputs, written when COMMAND has ended, or for a plugged board when it goes away. In\n"
         "FILE, \"%d\" becomes the port number, needed with more than one board, and \"%n\" the\n"
         "board's number on its port (1..K), needed with --plug K above 1:\n"},
    {.name = "image",
     .arg = "FILE",
     .scope = Scope::kRun,
     .set_run = Text<&SimOptions::image_file>,
     .help = "the records received, one \":...\\n\" line each; records without\n"
             "digits (the one the closing ':' opens) are left out"},
    {.name = "termios",
     .arg = "FILE",
     .scope = Scope::kRun,
     .set_run = Text<&SimOptions::termios_file>,
     .help = "the line settings at the end (at the hang-up if there was one), one\n"
             "name=value line each: c_iflag, c_oflag, c_cflag, c_lflag in hex\n"
             "(0x...), ispeed and ospeed in baud, VMIN and VTIME in decimal"},
    {.name = "sockets",
     .arg = "PATTERN",
     .scope = Scope::kRun,
     .set_run = Text<&SimOptions::sockets>,
     .help = "serve each board on a UNIX socket as well, for a virtual machine\n"
             "serial chardev: \"%d\" in PATTERN is the port; each connection\n"
             "is joined to the port's node as a host that opens it, and ends\n"
             "as one that closes it; COMMAND starts once all listen",
     .heading = "Other:\n"},
    {.name = "verbose",
     .arg = nullptr,
     .scope = Scope::kRun,
     .set_run = Set<&SimOptions::verbose, true>,
     .help = "report events on standard error, one a line, among them:\n"
             "  boardsim: port P: board N plugged\n"
             "  boardsim: port P: board N unplugged   (its outputs written)\n"
             "  boardsim: port P: no more boards"},
    {.name = "help", .arg = nullptr, .scope = Scope::kHelp, .help = "this text (-h the same)"},
    {.name = "version", .arg = nullptr, .scope = Scope::kHelp, .help = "the version"},
};

// The longest option texts, such as "  --refuse-record M", take 19 columns. A text longer than 22
// is not cut but pushes the first line of its help to the right.
constexpr int kHelpColumn = 22;

// The value is printed with %s and must not be null. This holds because the setters of rows
// without an argument never fail.
void Bad(const char* name, const char* value) {
  Complain("bad value for --%s: '%s'", name, value);
}

// Needs o.board filled for each port, and the last port already checked against INT_MAX, so that
// o.port + i can't overflow.
bool CheckCombination(const SimOptions& o) {
  if (o.boards > 1 && !o.sockets.empty() && o.sockets.find("%d") == std::string::npos) {
    Complain("with several boards, the socket path '%s' needs %%d for the port", o.sockets.c_str());
    return false;
  }
  for (int i = 0; i < o.boards; ++i) {
    const BoardOptions& b = o.board[i];
    int port = o.port + i;
    for (const std::string* file : {&o.received_file, &o.image_file, &o.termios_file}) {
      if (file->empty()) continue;
      // WriteFile empties a file that exists, so with one name for several ports each board would
      // wipe out the output of the one before.
      if (o.boards > 1 && file->find("%d") == std::string::npos) {
        Complain("with several boards, the output file '%s' needs %%d for the port", file->c_str());
        return false;
      }
      // Tested port by port, as --for can give --plug to one port alone. With --plug 3, "log.%n"
      // names log.1, log.2 and log.3.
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
  // Board options come again after each --for, and --at once for each byte.
  std::vector<io::OptionName> table;
  for (const OptionRow& row : kOptions)
    table.push_back(
        {row.name, row.arg != nullptr, row.scope == Scope::kBoard || row.scope == Scope::kFor});
  // The first word that is no option starts the command, even without "--".
  std::string why;
  std::optional<io::CommandLine> line = io::ScanCommandLine(
      table, std::vector<std::string>(argv + 1, argv + argc), io::Operands::kFirstEndsOptions, why);
  if (!line) {
    Complain("%s", why.c_str());
    return ParseOutcome::kError;
  }
  // Taken before a setter runs, so --help works even beside an option with a bad value.
  if (line->help) return ParseOutcome::kHelp;
  if (line->version) return ParseOutcome::kVersion;

  // Edits wait here so that the order of the --for groups does not matter: in "--for 3
  // --silent-sync 2 --for all --silent-sync 1", port 3 still gets 2, as its own edits are applied
  // last.
  std::vector<BoardEdit> every_board;
  std::map<long, std::vector<BoardEdit>> one_board;  // by port
  std::optional<long> scope;                         // absent: every board
  // A board option other than --at once for every board and once for each --for port.
  std::set<std::pair<std::optional<long>, size_t>> set_for;
  for (const io::GivenOption& given : line->options) {
    const OptionRow& row = kOptions[given.row];
    const char* optarg = row.arg ? given.value.c_str() : nullptr;
    bool ok = true;
    switch (row.scope) {
      case Scope::kHelp:
        break;
      case Scope::kRun:
        ok = row.set_run(optarg, options);
        break;
      case Scope::kFor:
        // A number is judged by whether scope holds a value, not by the value itself, so port 0 is
        // accepted. Whether a board has that port is checked after the loop, as --port and
        // --boards may still follow.
        if (std::strcmp(optarg, "all") == 0)
          scope.reset();
        else if ((scope = ParseNumber(optarg, INT_MIN, INT_MAX)))
          one_board[*scope];  // a port named by --for must exist even if no option follows
        else
          ok = false;
        break;
      case Scope::kBoard:
        // The set outlives a change of scope, so "--for 3 --lock --for 4 --lock --for 3 --lock" is
        // refused at the third --lock.
        if (std::string_view(row.name) != "at" && !set_for.insert({scope, given.row}).second) {
          if (scope)
            Complain("--%s given twice for port %ld", row.name, *scope);
          else
            Complain("--%s given twice", row.name);
          return ParseOutcome::kError;
        }
        if (std::optional<BoardEdit> edit = row.set_board(optarg))
          (scope ? one_board[*scope] : every_board).push_back(std::move(*edit));
        else
          ok = false;
        break;
    }
    if (!ok) {
      Bad(row.name, optarg);
      return ParseOutcome::kError;
    }
  }
  options.command = line->operands;

  // Summed as a long, since the sum can pass INT_MAX: port 2147483647 with 2 boards gives
  // 2147483648, which is refused; with 1 board it fits.
  long last = static_cast<long>(options.port) + options.boards - 1;
  if (last > INT_MAX) {
    Complain("ports %d to %ld do not fit", options.port, last);
    return ParseOutcome::kError;
  }
  BoardOptions all;
  for (const BoardEdit& edit : every_board) edit(all);
  options.board.assign(options.boards, all);
  for (const auto& [port, edits] : one_board) {
    // With --port 5 and --boards 3, port 7 becomes index 2, while 4 becomes -1 and 8 becomes 3,
    // both refused.
    long i = port - options.port;
    if (i < 0 || i >= options.boards) {
      Complain("--for %ld: no board has that port (the boards are on ports %d to %ld)", port,
               options.port, last);
      return ParseOutcome::kError;
    }
    for (const BoardEdit& edit : edits) edit(options.board[i]);
  }
  if (!CheckCombination(options)) return ParseOutcome::kError;
  return ParseOutcome::kRun;
}

void PrintUsage(std::FILE* out) {
  std::fputs(kUsageIntro, out);
  for (const OptionRow& row : kOptions) {
    if (row.heading) std::fprintf(out, "\n%s", row.heading);
    std::string option =
        std::string("  --") + row.name + (row.arg ? std::string(" ") + row.arg : "");
    std::fprintf(out, "%-*s", kHelpColumn, option.c_str());
    // Each newline is followed by 22 spaces, so later help lines align below the first. A help
    // text must not end in a newline, as that would add a line of blanks.
    for (const char* c = row.help; *c; ++c) {
      std::fputc(*c, out);
      if (*c == '\n') std::fprintf(out, "%*s", kHelpColumn, "");
    }
    std::fputc('\n', out);
  }
  std::fputs(kUsageEnd, out);
}

// Just the first "%d" and the first "%n" are replaced, and a pattern without them is left as it
// is: "out.%d.%n" with port 5 and number 2 gives "out.5.2".
std::string OutputPath(const std::string& pattern, int port, long number) {
  std::string path = pattern;
  for (auto [key, value] :
       {std::pair{"%d", std::to_string(port)}, {"%n", std::to_string(number)}}) {
    size_t at = path.find(key);
    if (at != std::string::npos) path.replace(at, 2, value);
  }
  return path;
}

}  // namespace boardsim
