// What the operator sees: the live view on a terminal, plain lines elsewhere.
#include "station/screen/view.h"

#include "record/record.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace station {

namespace {

constexpr int kBarCells = 10;
constexpr const char* kFailColour = "\x1b[1;31m";
constexpr const char* kStandoutColour = "\x1b[1;35m";
constexpr const char* kStuckColour = "\x1b[33m";
constexpr const char* kOkColour = "\x1b[32m";
constexpr const char* kPlainColour = "\x1b[0m";
constexpr const char* kGap = "  ";
// The view needs this much of a terminal; a smaller one gets plain lines.
constexpr int kViewWidth = 40;
constexpr int kViewHeight = 8;
// Above the rows the title and the column headers, below them the status and the notice,
// and the cursor on the line under the view: the least a view takes beside its rows.
constexpr int kFrameLines = 5;
// In plain mode a synchronising port says so at its first unanswered try, then again every
// this many tries.
constexpr int kSyncTryStep = 25;

// An upload with no output for this long says how long it has been silent: skarn prints a
// line at least every reply wait, 2 s, while it runs.
constexpr std::chrono::seconds kSilentAfter{10};
// In plain lines a silent upload is told at kSilentAfter, then every minute more.
constexpr std::chrono::seconds kSilentRepeat{60};
// A row takes at most this many lines: its own and continuation lines for a long reason.
// Only output that is no line of skarn's runs that long; the closing lines have it whole.
constexpr size_t kMostRowLines = 6;
// A continuation line leaves at least this much of the width to the reason.
constexpr size_t kLeastWrapRoom = 20;
// A line that goes on below (a long status, the closing lines) is indented this much.
constexpr size_t kContinuation = 2;

bool Ended(const Row& row) {
  return row.phase == Phase::kDone || row.phase == Phase::kRemoving;
}
bool CutShort(const Row& row) {
  return Ended(row) && RowOutcome(row).result == record::Result::kCutShort;
}
// A board that got nothing: no upload, and no failure, but something for the operator to
// clear.
bool NotStartedRow(const Row& row) {
  return Ended(row) && RowOutcome(row).result == record::Result::kNotStarted;
}
// In watch mode a board another program kept from its port has received nothing: it stays
// in its socket, and is flashed once the holder lets go. "held by pid 717 (cat): close it;
// the board stays in".
std::optional<std::string> HeldText(const Row& row) {
  if (row.phase != Phase::kRemoving) return std::nullopt;
  record::Outcome outcome = RowOutcome(row);
  if (outcome.why != record::NotStarted::kHeld) return std::nullopt;
  return Printable(record::NotStartedText(*outcome.why, row.diagnosis.value_or(""))) +
         ": close it; the board stays in";
}
// The row's upload failed, or in watch mode the socket's last one did (CountEnd).
bool Failed(const Row& row) {
  return row.last_failed;
}
// A board that has not answered a try to synchronise: it may never.
bool Stuck(const Row& row) {
  return row.phase == Phase::kSynchronising && row.sync_timeouts > 0;
}
// Since when a running upload has printed nothing: its start, or skarn's last output.
SteadyTime SilentSince(const Row& row) {
  return std::max(row.started, row.last_output);
}
bool Silent(const Row& row, SteadyTime now) {
  return Active(row.phase) && now - SilentSince(row) >= kSilentAfter;
}
// What must stay on screen, whatever the terminal's height: a failed upload, one cut short,
// an upload whose record was lost, a board not started, a socket that stands out.
bool Alarming(const Row& row) {
  return Failed(row) || CutShort(row) || !row.record_error.empty() || NotStartedRow(row) ||
         row.standout;
}
// Not failed but in need of a look: a board that does not answer, a skarn that is silent.
bool Doubtful(const Row& row, SteadyTime now) {
  return Stuck(row) || Silent(row, now);
}
// The try under way, of the tries skarn makes: "2/257" once the first went unanswered.
std::string SyncTry(const Row& row) {
  return std::to_string(std::min(row.sync_timeouts + 1, kSyncTries)) + "/" +
         std::to_string(kSyncTries);
}

// The row's serial number after lead, or nothing when numbers are off.
std::string SerialText(const Row& row, const char* lead) {
  return row.serial ? lead + std::to_string(*row.serial) : "";
}

std::string Shorten(const std::string& path) {
  return path.starts_with("/dev/") ? path.substr(5) : path;
}

// "ttyM3 -> ttyUSB3 #1003": the node and what it resolves to, both without "/dev/", and the
// board's serial number.
std::string NodeText(const Row& row, bool device) {
  std::string text = Shorten(row.node);
  if (device && row.device && *row.device != row.node) text += " -> " + Shorten(*row.device);
  return Printable(text) + SerialText(row, " #");
}

// mm:ss, or h:mm:ss from an hour on.
std::string Duration(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  char text[24];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
  return text;
}

std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string Percent(double percent) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f%%", percent);
  return text;
}

// skarn's outcome with what the station adds to it: the percentage a failed upload reached,
// why the node could not be opened, a record that was not written.
std::string OutcomeText(const Row& row) {
  // skarn pads some of its lines with blanks ("Upload error!     "): what the station adds
  // follows the words.
  std::string text = Printable(row.outcome);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!row.ok && row.percent) text += " at " + Percent(*row.percent);
  if (row.diagnosis) text += " (" + Printable(*row.diagnosis) + ")";
  if (!row.record_error.empty()) text += "; NOT RECORDED: " + row.record_error;
  return text;
}

// How much of the view a narrow terminal leaves out, least needed first. What still does not
// fit leaves the end of its line whole (Fit): the time left first, then the time taken.
struct Layout {
  bool bar = true;     // the progress bar before the percentage
  bool device = true;  // what the node resolves to
  bool long_phase = true;
};
constexpr Layout kLayouts[] = {
    {true, true, true},
    {false, true, true},
    {false, true, false},
    {false, false, false},
};

// How long an upload has been silent, in the phase column: mm:ss, then whole hours.
std::string SilentFor(double seconds) {
  if (seconds < 3600) return Duration(seconds);
  return std::to_string(static_cast<long>(seconds) / 3600) + "h";
}

// The phase column holds the same width for the whole run, so every text it can show fits
// the widest phase name: "sync 37/257" for a board that has not answered, "silent 00:12"
// for an upload that prints nothing; in the narrow layout "try 37" and "silent".
std::string PhaseText(const Row& row, const Layout& layout, SteadyTime now) {
  if (layout.long_phase) {
    if (Silent(row, now)) return "silent " + SilentFor(Seconds(SilentSince(row), now));
    if (Stuck(row)) return "sync " + SyncTry(row);
    return PhaseName(row.phase);
  }
  if (Silent(row, now)) return "silent";
  switch (row.phase) {
    case Phase::kChecking:
      return "check";
    case Phase::kSynchronising:
      return Stuck(row) ? "try " + std::to_string(std::min(row.sync_timeouts + 1, kSyncTries))
                        : "sync";
    case Phase::kUploading:
      return "upload";
    default:
      return PhaseName(row.phase);
  }
}

// The phase column's width in a layout, the same for the whole run: the widest phase name,
// which every other text of the column fits (PhaseText), so that the columns after it
// never move.
size_t PhaseWidth(const Layout& layout) {
  if (layout.long_phase) return std::string_view(PhaseName(Phase::kSynchronising)).size();
  return ("try " + std::to_string(kSyncTries)).size();
}

std::string ProgressText(const Row& row, const Layout& layout) {
  double percent = row.percent.value_or(0);
  char text[16];
  std::snprintf(text, sizeof text, "%6.2f%%", percent);
  if (!layout.bar) return text;
  int cells = std::clamp(static_cast<int>(percent / 100 * kBarCells), 0, kBarCells);
  std::string bar = "[" + std::string(cells, '#') + std::string(kBarCells - cells, '.') + "] ";
  return bar + text;
}

std::string LeftText(const Row& row, SteadyTime now) {
  double percent = row.percent.value_or(0);
  if (row.phase != Phase::kUploading || percent <= 0) return "--:--";
  return Duration(Seconds(row.uploading_since, now) * (100 - percent) / percent);
}

// The cells of a row in the view's columns; a row that is not running has its last two
// cells empty and its text in the third.
struct Cells {
  std::string port, node, phase, progress, elapsed, left;
};

Cells RowCells(const Row& row, const Layout& layout, SteadyTime now) {
  Cells cells;
  char port[16];
  const char* mark = row.standout         ? "*"
                     : NotStartedRow(row) ? "-"
                     : Alarming(row)      ? "!"
                     : Doubtful(row, now) ? "?"
                                          : " ";
  std::snprintf(port, sizeof port, "%s%3d", mark, row.port);
  cells.port = port;
  cells.node = NodeText(row, layout.device);
  if (!row.note.empty()) {
    cells.phase = Printable(row.note);
  } else if (Active(row.phase)) {
    cells.phase = PhaseText(row, layout, now);
    cells.progress = ProgressText(row, layout);
    cells.elapsed = Duration(Seconds(row.started, now));
    cells.left = LeftText(row, now);
  } else if (row.phase == Phase::kDone) {
    cells.phase = Duration(UploadSeconds(row)) + kGap + OutcomeText(row);
  } else if (std::optional<std::string> held = HeldText(row)) {
    cells.phase = *held;
  } else {
    cells.phase = PhaseName(row.phase);
    if (!row.outcome.empty()) cells.phase += "  (last: " + OutcomeText(row) + ")";
  }
  return cells;
}

// The width of each column, from the header and the running rows; the node column also
// from the rows that are not running.
struct Widths {
  size_t port = 4, node = 4, phase = 5, progress = 7, elapsed = 7;
};

std::string Join(const Cells& cells, const Widths& widths, bool active) {
  std::string text = Pad(cells.port, widths.port) + kGap + Pad(cells.node, widths.node) + kGap;
  if (!active) return text + cells.phase;
  text += Pad(cells.phase, widths.phase) + kGap + Pad(cells.progress, widths.progress) + kGap +
          Pad(cells.elapsed, widths.elapsed) + kGap + cells.left;
  return text;
}

size_t Room(int width) {
  return width > 1 ? static_cast<size_t>(width - 1) : 0;
}

// The text cut to the room, at a blank where there is one: what stays is whole words,
// never part of a number.
std::string Fit(std::string text, size_t room) {
  if (text.size() <= room) return text;
  size_t blank = text.rfind(' ', room);
  text.resize(blank != std::string::npos && blank > 0 ? blank : room);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Whether text may break at i: at a blank, but not after a number, so that a count stays
// with what it counts ("2 running") and a pid with its holder ("pid 717 (cat)"), nor
// between "pid" and its number.
bool IsBlank(std::string_view text, size_t i) {
  return text[i] == ' ';
}
bool BreaksAt(std::string_view text, size_t i) {
  if (text[i] != ' ') return false;
  size_t start = text.rfind(' ', i == 0 ? 0 : i - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view word = text.substr(start, i - start);
  if (word.empty()) return true;
  if (word == "pid") return false;
  return !std::all_of(word.begin(), word.end(),
                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::vector<std::string> WrapText(const std::string& text, size_t room, size_t indent,
                                  bool cut_long) {
  std::vector<std::string> lines;
  indent = std::min(indent, room > kLeastWrapRoom ? room - kLeastWrapRoom : 0);
  std::string_view rest = text;
  while (true) {
    size_t lead = lines.empty() ? 0 : indent;
    size_t here = room > lead ? room - lead : 1;
    if (rest.size() <= here) {
      lines.push_back(std::string(lead, ' ') + std::string(rest));
      return lines;
    }
    // The last break that leaves the next line room for the words after it: a break the
    // text prefers, else any blank.
    size_t next_room = room > indent ? room - indent : 1;
    size_t cut = std::string_view::npos;
    for (auto breaks : {BreaksAt, IsBlank}) {
      for (size_t i = here; i > 0 && cut == std::string_view::npos; --i) {
        if (!breaks(rest, i)) continue;
        size_t next = i + 1;
        while (next < rest.size() && !breaks(rest, next)) ++next;
        if (!cut_long || next - i - 1 <= next_room) cut = i;
        break;
      }
      if (cut != std::string_view::npos) break;
    }
    // A word longer than a line: cut where the line ends, or left whole to the next break
    // for a terminal that may wrap it.
    if (cut == std::string_view::npos) {
      cut = here;
      if (!cut_long) {
        cut = here + 1;
        while (cut < rest.size() && !BreaksAt(rest, cut)) ++cut;
      }
    }
    std::string_view head = rest.substr(0, cut);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    lines.push_back(std::string(lead, ' ') + std::string(head));
    if (rest.empty()) return lines;
  }
}

std::string FitLines(const std::string& text, int width) {
  std::string fitted;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    for (const std::string& line :
         WrapText(text.substr(start, end - start), Room(width), kContinuation, false))
      fitted += line + "\n";
    start = end + 1;
  }
  return fitted;
}

namespace {

// The text in lines of at most room, as WrapText, but no more than most lines, the last
// ending in "..." when the text goes on.
std::vector<std::string> Wrap(const std::string& text, size_t room, size_t indent, size_t most) {
  std::vector<std::string> lines = WrapText(text, room, indent, true);
  if (lines.size() <= most) return lines;
  lines.resize(most);
  std::string& last = lines.back();
  size_t keep = room > 4 ? room - 4 : 0;
  if (last.size() > keep) {
    size_t start = last.find_first_not_of(' ');
    size_t blank = last.rfind(' ', keep);
    last.resize(blank != std::string::npos && start != std::string::npos && blank > start ? blank
                                                                                          : keep);
  }
  while (!last.empty() && last.back() == ' ') last.pop_back();
  last += " ...";
  return lines;
}

// "3, 4, 5": as many whole ports as fit in room after the head, then "+12 more".
std::string PortList(const std::string& head, const std::vector<int>& ports, size_t room) {
  std::string text = head;
  for (size_t i = 0; i < ports.size(); ++i) {
    std::string next = (i == 0 ? "" : ", ") + std::to_string(ports[i]);
    std::string more =
        i + 1 < ports.size() ? " +" + std::to_string(ports.size() - i - 1) + " more" : "";
    if (text.size() + next.size() + more.size() > room) {
      return text + (i == 0 ? "" : " ") + "+" + std::to_string(ports.size() - i) + " more";
    }
    text += next;
  }
  return text;
}
std::string PortList(const std::vector<int>& ports) {
  return PortList("", ports, std::string::npos);
}
}  // namespace

std::string StandoutText(const Row& row) {
  const socket_test::Standout& s = *row.standout;
  return "port " + std::to_string(row.port) + " stands out: " + std::to_string(s.failed) + " of " +
         std::to_string(s.tried) + " failed, the others " + std::to_string(s.rest_failed) + " of " +
         std::to_string(s.rest_tried) + " (p = " + socket_test::PValueText(s.log10_p) +
         "); check the socket";
}

TerminalSize SizeOfTerminal(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return {size.ws_col, size.ws_row};
  return {};
}

bool ViewFits(size_t rows, int width, int height) {
  if (width < kViewWidth) return false;
  if (height <= 0) return true;
  return static_cast<size_t>(height) >= std::min(rows + kFrameLines, size_t(kViewHeight));
}

namespace {

// The cells of every row in the widest layout whose running rows fit the width; a narrower
// terminal drops the bar first.
struct Table {
  Layout layout;
  Widths widths;
  std::vector<Cells> cells;
};

Cells Header(const Layout& layout) {
  return {"PORT", "NODE", "PHASE", layout.bar ? "PROGRESS" : "DONE", "ELAPSED", "LEFT"};
}

Table LayOut(const std::vector<Row>& rows, SteadyTime now, size_t room,
             const std::vector<size_t>& node_widths) {
  Table table;
  size_t k = 0;
  for (const Layout& layout : kLayouts) {
    table = Table{layout, Widths{}, {}};
    table.widths.phase = PhaseWidth(layout);
    if (layout.bar) table.widths.progress = ProgressText(Row{}, layout).size();
    if (k < node_widths.size()) table.widths.node = std::max(table.widths.node, node_widths[k]);
    ++k;
    for (const Row& row : rows) {
      table.cells.push_back(RowCells(row, layout, now));
      table.widths.node = std::max(table.widths.node, table.cells.back().node.size());
      if (Active(row.phase))
        table.widths.phase = std::max(table.widths.phase, table.cells.back().phase.size());
    }
    Cells widest = Header(layout);
    widest.left = "--:--";
    if (Join(widest, table.widths, true).size() <= room) break;
  }
  return table;
}

// A row's lines: its own, and for an alarming row or a row's note whose text is longer than
// the room, continuation lines under its phase column.
std::vector<std::string> RowLines(const Row& row, const Cells& cells, const Widths& widths,
                                  size_t room) {
  std::string text = Join(cells, widths, Active(row.phase));
  if (!Alarming(row) && row.note.empty()) return {Fit(text, room)};
  return Wrap(text, room, widths.port + widths.node + 2 * std::string_view(kGap).size(),
              kMostRowLines);
}

// "12 ok, 3 running": the items after the head, every one of them.
std::string Items(std::string head, const std::vector<std::string>& items) {
  bool first = true;
  for (const std::string& item : items) {
    head += (first ? "" : ", ") + item;
    first = false;
  }
  return head;
}

// Which rows a terminal shows, each whole or not at all, and the lines that stand for the
// others.
struct Selection {
  std::vector<bool> shown;
  std::vector<std::string> extra;
};

// The lines that stand for the rows left out: how many of each state, every one counted,
// and the failed ports named.
std::vector<std::string> LeftOut(const std::vector<Row>& rows, const std::vector<bool>& shown,
                                 size_t room) {
  int hidden = 0, ok = 0, busy = 0, waiting = 0, cut = 0, not_started = 0, unrecorded = 0;
  std::vector<int> failed_ports;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (shown[i]) continue;
    ++hidden;
    if (Failed(rows[i]))
      failed_ports.push_back(rows[i].port);
    else if (CutShort(rows[i]))
      ++cut;
    else if (NotStartedRow(rows[i]))
      ++not_started;
    else if (!rows[i].record_error.empty())
      ++unrecorded;
    else if (Active(rows[i].phase))
      ++busy;
    else if (rows[i].phase == Phase::kDone)
      ++ok;
    else
      ++waiting;
  }
  if (hidden == 0) return {};
  std::vector<std::string> counts;
  auto count = [&](int n, const char* what) {
    if (n > 0) counts.push_back(std::to_string(n) + " " + what);
  };
  count(ok, "ok");
  count(static_cast<int>(failed_ports.size()), "failed");
  count(cut, "cut short");
  count(not_started, "not started");
  count(unrecorded, "NOT RECORDED");
  count(busy, "running");
  count(waiting, "waiting");
  std::vector<std::string> lines = WrapText(
      Items("... " + Counted(hidden, "more port") + ": ", counts), room, kContinuation, true);
  if (!failed_ports.empty()) lines.push_back(PortList("! failed: ", failed_ports, room));
  return lines;
}

// Too short a terminal for every row: the finished good rows are left out first, then the
// waiting ones, then the running ones. A row shows whole or not at all: a failed row with
// its continuation lines before any other row, and the failed ports that do not fit as rows
// are named on a line of their own.
Selection SelectRows(const std::vector<Row>& rows, const std::vector<size_t>& needs, SteadyTime now,
                     std::optional<size_t> space, size_t room) {
  Selection selection{std::vector<bool>(rows.size(), true), {}};
  size_t total = 0;
  for (size_t n : needs) total += n;
  if (!space || total <= *space) return selection;
  auto rank = [&](const Row& row) {
    if (Failed(row) || row.standout) return 0;
    if (Alarming(row)) return 1;
    if (Doubtful(row, now)) return 2;
    if (Active(row.phase)) return 3;
    if (!Ended(row)) return 4;
    return 5;
  };
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rank(rows[a]) < rank(rows[b]); });
  // The lines that stand for the others take what they need: as many as the rows they
  // leave out make them.
  for (size_t extra = 1;; ++extra) {
    size_t left = *space > extra ? *space - extra : 0;
    for (size_t i : order) {
      selection.shown[i] = needs[i] <= left;
      if (selection.shown[i]) left -= needs[i];
    }
    selection.extra = LeftOut(rows, selection.shown, room);
    if (selection.extra.size() <= extra) return selection;
    // A terminal with room for nothing but part of the count: as much of it as fits.
    if (extra >= *space) {
      selection.extra.resize(*space);
      return selection;
    }
  }
}

// The status: every count, and in watch mode the sockets whose last upload failed, once
// their board is on its way out.
std::vector<std::string> StatusLines(const std::vector<Row>& rows, SteadyTime now, size_t room) {
  int running = 0, passed = 0, failed = 0, cut = 0, not_started = 0, stuck = 0, silent = 0,
      unrecorded = 0;
  std::vector<int> marked;
  for (const Row& row : rows) {
    running += Active(row.phase);
    stuck += Stuck(row);
    silent += Silent(row, now) && !Stuck(row);
    passed += row.passed;
    failed += row.failed;
    cut += row.cut_short + row.closed;
    not_started += row.not_started;
    unrecorded += row.unrecorded;
    if (row.last_failed && row.phase != Phase::kDone) marked.push_back(row.port);
  }
  std::vector<std::string> counts = {std::to_string(running) + " running",
                                     std::to_string(passed) + " ok",
                                     std::to_string(failed) + " failed"};
  if (not_started > 0) counts.push_back(std::to_string(not_started) + " not started");
  if (cut > 0) counts.push_back(std::to_string(cut) + " cut short");
  if (stuck > 0) counts.push_back(std::to_string(stuck) + " not answering");
  if (silent > 0) counts.push_back(std::to_string(silent) + " silent");
  if (unrecorded > 0) counts.push_back(std::to_string(unrecorded) + " NOT RECORDED");
  std::vector<std::string> lines = WrapText(Items("", counts), room, kContinuation, true);
  if (marked.empty()) return lines;
  // The marked ports on the last line when the first of them fits there, else on their own.
  std::string head = lines.back() + "; last failed: ";
  if (head.size() + std::to_string(marked.front()).size() + 9 <= room)
    lines.back() = PortList(head, marked, room);
  else
    lines.push_back(PortList(std::string(kContinuation, ' ') + "last failed: ", marked, room));
  return lines;
}

}  // namespace

void KeepWidths(ViewState& view) {
  view.node_widths.resize(std::size(kLayouts));
  for (size_t k = 0; k < std::size(kLayouts); ++k)
    for (const Row& row : view.rows)
      view.node_widths[k] = std::max(view.node_widths[k], NodeText(row, kLayouts[k].device).size());
}

std::vector<std::string> RenderView(const ViewState& view, SteadyTime now, int width, int height) {
  size_t room = Room(width);
  Table table = LayOut(view.rows, now, room, view.node_widths);
  std::vector<size_t> needs;
  for (size_t i = 0; i < view.rows.size(); ++i)
    needs.push_back(RowLines(view.rows[i], table.cells[i], table.widths, room).size());
  // The sockets that stand out, each said whole under the rows, whatever the height.
  std::vector<std::string> standouts;
  for (const Row& row : view.rows)
    if (row.standout)
      for (const std::string& line : Wrap(StandoutText(row), room, 2, kMostRowLines))
        standouts.push_back(line);
  std::vector<std::string> status = StatusLines(view.rows, now, room);
  // Always there, empty or not, so that the view keeps its height.
  std::vector<std::string> notice = WrapText(view.notice, room, kContinuation, true);
  // Above the rows the title and the column headers, below them the standouts, the status
  // and the notice, and the cursor on the line under the view.
  size_t frame = 2 + standouts.size() + status.size() + notice.size() + 1;
  std::optional<size_t> space;
  if (height > 0) space = static_cast<size_t>(height) > frame ? height - frame : 0;
  Selection selection = SelectRows(view.rows, needs, now, space, room);
  auto paint = [&](std::string text, const char* colour) {
    return view.colour && colour ? colour + text + kPlainColour : text;
  };
  std::vector<std::string> lines;
  lines.push_back(Fit(Printable(view.title), room));
  lines.push_back(Fit(Join(Header(table.layout), table.widths, true), room));
  for (size_t i = 0; i < view.rows.size(); ++i) {
    if (!selection.shown[i]) continue;
    const Row& row = view.rows[i];
    const char* colour = row.standout                               ? kStandoutColour
                         : NotStartedRow(row) || Doubtful(row, now) ? kStuckColour
                         : Alarming(row)                            ? kFailColour
                         : row.phase == Phase::kDone                ? kOkColour
                                                                    : nullptr;
    for (const std::string& line : RowLines(row, table.cells[i], table.widths, room))
      lines.push_back(paint(line, colour));
  }
  for (const std::string& line : selection.extra)
    lines.push_back(paint(Fit(line, room), line.starts_with("!") ? kFailColour : nullptr));
  for (const std::string& line : standouts) lines.push_back(paint(line, kStandoutColour));
  for (const std::string& line : status) lines.push_back(Fit(line, room));
  for (const std::string& line : notice) lines.push_back(line);
  return lines;
}

std::string RepaintView(const std::vector<std::string>& previous,
                        const std::vector<std::string>& next, bool from_top) {
  std::string out;
  if (from_top)
    out += "\x1b[H";
  else if (!previous.empty())
    out += "\r\x1b[" + std::to_string(previous.size()) + "A";
  for (size_t i = 0; i < next.size(); ++i) {
    if (i >= previous.size() || previous[i] != next[i]) out += "\r" + next[i] + "\x1b[K";
    out += "\n";
  }
  // Clears below the view: lines of a taller view, and what the terminal echoed there
  // (the "^C" of a Ctrl-C).
  return out + "\x1b[J";
}

std::string RedrawView(const std::vector<std::string>& previous,
                       const std::vector<std::string>& next, bool from_top) {
  return "\x1b[?25l" + RepaintView(previous, next, from_top) + "\x1b[?25h";
}

std::string ClearScreen() {
  return "\x1b[H\x1b[2J";
}

namespace {

std::string Stamp(const Row& row, WallTime now) {
  return IsoTime(now) + " port " + std::to_string(row.port) + ": ";
}

// "ok: Success!", "FAILED: Upload Failed!", "cut short: (cut short by skarn-station)".
std::string Verdict(const Row& row) {
  const char* verdict = row.ok               ? "ok"
                        : CutShort(row)      ? "cut short"
                        : NotStartedRow(row) ? "not started"
                                             : "FAILED";
  return SerialText(row, "serial ") + (row.serial ? ", " : "") + verdict + ": " + OutcomeText(row);
}

}  // namespace

std::vector<std::string> PlainEvents(const Row& before, const Row& after, WallTime now) {
  std::vector<std::string> lines;
  // Drawn for the first line told: most of skarn's lines move a row without a line to tell.
  std::string stamp_text;
  auto stamp = [&]() -> const std::string& {
    if (stamp_text.empty()) stamp_text = Stamp(after, now);
    return stamp_text;
  };
  bool moved = after.phase != before.phase;
  // Synchronising is told only once a try went unanswered: until then the port may not even
  // have opened, and a board that answers at once goes straight on to uploading.
  if (moved && after.phase != Phase::kDone && after.phase != Phase::kSynchronising) {
    std::string line =
        stamp() + (after.note.empty() ? HeldText(after).value_or(PhaseName(after.phase))
                                      : Printable(after.note));
    if (after.phase == Phase::kChecking) {
      line += " (" + Printable(after.node);
      if (after.device && *after.device != after.node) line += " -> " + Printable(*after.device);
      line += ")" + SerialText(after, ", serial ");
    }
    lines.push_back(line + "\n");
  } else if (after.note != before.note && !after.note.empty()) {
    lines.push_back(stamp() + Printable(after.note) + "\n");
  }
  if (after.phase == Phase::kSynchronising && after.sync_timeouts > before.sync_timeouts) {
    int step_before = before.sync_timeouts == 0 ? -1 : before.sync_timeouts / kSyncTryStep;
    if (after.sync_timeouts / kSyncTryStep > step_before) {
      lines.push_back(
          stamp() +
          (before.sync_timeouts == 0 ? "synchronising, no answer yet: try " : "sync try ") +
          SyncTry(after) + "\n");
    }
  }
  // Progress in steps of 10 %: one line for the highest step reached, however many passed.
  int step_before = static_cast<int>(before.percent.value_or(0) / 10);
  int step_after = static_cast<int>(after.percent.value_or(0) / 10);
  if (step_after > step_before)
    lines.push_back(stamp() + std::to_string(std::min(step_after, 10) * 10) + "%\n");
  if (moved && after.phase == Phase::kDone) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.1f s)", UploadSeconds(after));
    lines.push_back(stamp() + "done, " + Verdict(after) + seconds + "\n");
  }
  if (after.record_error != before.record_error && !after.record_error.empty())
    lines.push_back(stamp() + "NOT RECORDED: " + after.record_error + "\n");
  // Once when the socket starts to stand out, once when it stops.
  if (after.standout && !before.standout)
    lines.push_back(IsoTime(now) + " " + StandoutText(after) + "\n");
  if (before.standout && !after.standout)
    lines.push_back(IsoTime(now) + " port " + std::to_string(after.port) +
                    " no longer stands out\n");
  return lines;
}

namespace {

int UploadCount(const Row& row) {
  return row.passed + row.failed + row.cut_short + row.closed;
}

}  // namespace

std::string Counted(int n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

namespace {

// "5 uploads, 4 ok, 1 failed": a socket's shift, and ", 1 cut short" when it was, and the
// boards it did not start.
std::string Uploads(const Row& row) {
  int cut = row.cut_short + row.closed;
  std::string text = Counted(UploadCount(row), "upload") + ", " + std::to_string(row.passed) +
                     " ok, " + std::to_string(row.failed) + " failed";
  if (cut > 0) text += ", " + std::to_string(cut) + " cut short";
  if (row.not_started > 0) text += ", " + std::to_string(row.not_started) + " not started";
  return text;
}

}  // namespace

std::optional<std::string> PlainSilence(const Row& row, SteadyTime since, SteadyTime now,
                                        WallTime wall) {
  if (!Active(row.phase)) return std::nullopt;
  SteadyTime anchor = SilentSince(row);
  // How many of the times to tell have come by t.
  auto told = [&](SteadyTime t) -> long {
    if (t < anchor + kSilentAfter) return 0;
    return 1 + static_cast<long>((t - anchor - kSilentAfter) / kSilentRepeat);
  };
  long due = told(now);
  if (due <= told(since)) return std::nullopt;
  auto silent =
      std::chrono::duration_cast<std::chrono::seconds>(kSilentAfter + (due - 1) * kSilentRepeat);
  return Stamp(row, wall) + "silent for " + std::to_string(silent.count()) + " s\n";
}

std::string PlainVerdict(const Row& row, WallTime now) {
  return Stamp(row, now) + Verdict(row) + "\n";
}

std::string PlainShift(const Row& row, WallTime now) {
  return Stamp(row, now) + Uploads(row) + "\n";
}

std::string Tally(const std::vector<Row>& rows) {
  int passed = 0, failed = 0, cut = 0, not_started = 0, unrecorded = 0;
  std::vector<int> failed_ports, unrecorded_ports;
  std::string not_started_ports;  // "0 (held by pid 717 (cat)), 9 (no serial number left)"
  for (const Row& row : rows) {
    passed += row.passed;
    failed += row.failed;
    cut += row.cut_short + row.closed;
    not_started += row.not_started;
    unrecorded += row.unrecorded;
    if (row.failed > 0) failed_ports.push_back(row.port);
    if (row.unrecorded > 0) unrecorded_ports.push_back(row.port);
    if (row.not_started > 0)
      not_started_ports += (not_started_ports.empty() ? "" : ", ") + std::to_string(row.port) +
                           " (" + Printable(row.not_started_why) + ")";
  }
  std::string text = std::to_string(passed) + " ok, " + std::to_string(failed) + " failed";
  if (!failed_ports.empty()) text += ": " + PortList(failed_ports);
  if (not_started > 0)
    text += "; " + std::to_string(not_started) + " not started: " + not_started_ports;
  if (cut > 0) text += "; " + std::to_string(cut) + " cut short";
  if (!unrecorded_ports.empty())
    text += "; " + std::to_string(unrecorded) + " NOT RECORDED: " + PortList(unrecorded_ports);
  return text;
}

std::string ShiftTally(const std::vector<Row>& rows) {
  int uploads = 0;
  for (const Row& row : rows) uploads += UploadCount(row);
  return "shift: " + Counted(uploads, "upload") + ", " + Tally(rows);
}

std::string Standouts(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& row : rows)
    if (row.standout) text += StandoutText(row) + "\n";
  return text;
}

std::string ViewSummary(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& row : rows)
    if (Alarming(row)) text += "port " + std::to_string(row.port) + ": " + Verdict(row) + "\n";
  return text + Standouts(rows) + Tally(rows) + "\n";
}

std::string ShiftSummary(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& row : rows)
    if (row.failed > 0 || row.cut_short + row.closed > 0 || row.not_started > 0)
      text += "port " + std::to_string(row.port) + ": " + Uploads(row) +
              "; the last: " + Verdict(row) + "\n";
  return text + Standouts(rows) + ShiftTally(rows) + "\n";
}

}  // namespace station
