// What the operator sees: the live view on a terminal, plain lines elsewhere.
#include "station/screen/view.h"

#include "record/record.h"

#include <sys/ioctl.h>

#include <algorithm>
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
// and the cursor on the line under the view.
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
constexpr size_t kMostRowLines = 3;
// A continuation line leaves at least this much of the width to the reason.
constexpr size_t kLeastWrapRoom = 20;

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
  std::string text = Printable(row.outcome);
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

std::string PhaseText(const Row& row, const Layout& layout, SteadyTime now) {
  if (Silent(row, now)) return "silent " + Duration(Seconds(SilentSince(row), now));
  if (layout.long_phase) {
    if (Stuck(row)) return "sync try " + SyncTry(row);
    return PhaseName(row.phase);
  }
  switch (row.phase) {
    case Phase::kChecking:
      return "check";
    case Phase::kSynchronising:
      return Stuck(row) ? "try " + SyncTry(row) : "sync";
    case Phase::kUploading:
      return "upload";
    default:
      return PhaseName(row.phase);
  }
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

// The text in lines of at most room, broken at blanks, each line after the first indented;
// at most most lines, the last ending in "..." when the text goes on.
std::vector<std::string> Wrap(const std::string& text, size_t room, size_t indent, size_t most) {
  std::vector<std::string> lines;
  indent = std::min(indent, room > kLeastWrapRoom ? room - kLeastWrapRoom : 0);
  std::string rest = text;
  while (lines.size() < most) {
    std::string lead = lines.empty() ? "" : std::string(indent, ' ');
    std::string line = lead + rest;
    if (line.size() <= room) {
      lines.push_back(line);
      return lines;
    }
    size_t room_here = lines.size() + 1 == most ? room - std::min(room, size_t(4)) : room;
    // At a blank, unless the word after it would not fit a line of its own either.
    size_t blank = line.rfind(' ', room_here);
    size_t cut = room_here;
    if (blank != std::string::npos && blank > indent) {
      size_t word = std::min(line.find(' ', blank + 1), line.size()) - blank - 1;
      if (word <= room - indent) cut = blank;
    }
    std::string head = line.substr(0, cut);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    rest = line.substr(cut);
    rest.erase(0, rest.find_first_not_of(' '));
    if (lines.size() + 1 == most) head += " ...";
    lines.push_back(head);
    if (rest.empty()) break;
  }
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

Table LayOut(const std::vector<Row>& rows, SteadyTime now, size_t room) {
  Table table;
  for (const Layout& layout : kLayouts) {
    table = Table{layout, Widths{}, {}};
    if (layout.long_phase) table.widths.phase = std::string_view("synchronising").size();
    if (layout.bar) table.widths.progress = ProgressText(Row{}, layout).size();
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
// the room, continuation lines under its phase column, at most most lines in all.
std::vector<std::string> RowLines(const Row& row, const Cells& cells, const Widths& widths,
                                  size_t room, size_t most) {
  std::string text = Join(cells, widths, Active(row.phase));
  if (!Alarming(row) && row.note.empty()) return {Fit(text, room)};
  return Wrap(text, room, widths.port + widths.node + 2 * std::string_view(kGap).size(), most);
}

// "12 ok, 3 running": the items that fit in room after the head, whole.
std::string Items(std::string head, const std::vector<std::string>& items, size_t room) {
  bool first = true;
  for (const std::string& item : items) {
    std::string next = (first ? "" : ", ") + item;
    if (head.size() + next.size() > room) break;
    head += next;
    first = false;
  }
  return head;
}

// Which rows a terminal of height lines shows, each with how many of its lines, and the
// lines that stand for the others.
struct Selection {
  std::vector<size_t> lines;  // 0: left out
  std::vector<std::string> extra;
};

// Too short a terminal for every row: the finished good rows are left out first, then the
// waiting ones, then the running ones; failed rows always show, their continuation lines
// before any other row, and failed ports that do not fit as rows are named on a line of
// their own.
Selection SelectRows(const std::vector<Row>& rows, const std::vector<size_t>& needs, SteadyTime now,
                     int height, size_t width_room) {
  Selection selection{needs, {}};
  size_t total = 0;
  for (size_t n : needs) total += n;
  if (height <= 0 || total + kFrameLines <= static_cast<size_t>(height)) return selection;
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
  size_t space = height > kFrameLines ? static_cast<size_t>(height - kFrameLines) : 0;
  // One line counts what is left out; one more names the failed ports left out.
  for (size_t extra = 1; extra <= 2; ++extra) {
    size_t left = space > extra ? space - extra : 0;
    std::fill(selection.lines.begin(), selection.lines.end(), 0);
    auto claim = [&](size_t i, size_t lines) {
      size_t got = std::min(lines, left);
      selection.lines[i] += got;
      left -= got;
    };
    for (size_t i : order)
      if (Alarming(rows[i])) claim(i, 1);
    for (size_t i : order)
      if (Alarming(rows[i]) && selection.lines[i] > 0) claim(i, needs[i] - 1);
    for (size_t i : order)
      if (!Alarming(rows[i])) claim(i, 1);
    bool failed_left_out = false;
    for (size_t i = 0; i < rows.size(); ++i)
      failed_left_out |= Failed(rows[i]) && selection.lines[i] == 0;
    if (!failed_left_out) break;
  }

  int hidden = 0, ok = 0, busy = 0, waiting = 0, cut = 0, not_started = 0, unrecorded = 0;
  std::vector<int> failed_ports;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (selection.lines[i] > 0) continue;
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
  std::vector<std::string> counts;
  auto count = [&](int n, const char* what) {
    if (n > 0) counts.push_back(std::to_string(n) + " " + what);
  };
  count(ok, "ok");
  count(busy, "running");
  count(waiting, "waiting");
  count(static_cast<int>(failed_ports.size()), "failed");
  count(cut, "cut short");
  count(not_started, "not started");
  count(unrecorded, "NOT RECORDED");
  selection.extra.push_back(
      Items("... " + std::to_string(hidden) + " more ports: ", counts, width_room));
  if (!failed_ports.empty())
    selection.extra.push_back(PortList("! failed: ", failed_ports, width_room));
  return selection;
}

std::string StatusLine(const std::vector<Row>& rows, SteadyTime now, size_t room) {
  int running = 0, passed = 0, failed = 0, cut = 0, not_started = 0, stuck = 0, silent = 0,
      unrecorded = 0;
  // In watch mode, the sockets whose last upload failed, once their board is on its way out.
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
  std::string status = Items("", counts, room);
  if (!marked.empty()) status = PortList(status + "; last failed: ", marked, room);
  return status;
}

}  // namespace

std::vector<std::string> RenderView(const ViewState& view, SteadyTime now, int width, int height) {
  size_t room = Room(width);
  Table table = LayOut(view.rows, now, room);
  std::vector<size_t> needs;
  for (size_t i = 0; i < view.rows.size(); ++i)
    needs.push_back(
        RowLines(view.rows[i], table.cells[i], table.widths, room, kMostRowLines).size());
  // The sockets that stand out, each said whole under the rows, whatever the height.
  std::vector<std::string> standouts;
  for (const Row& row : view.rows)
    if (row.standout)
      for (const std::string& line : Wrap(StandoutText(row), room, 2, kMostRowLines))
        standouts.push_back(line);
  int rows_height = height <= 0 ? height : std::max(height - static_cast<int>(standouts.size()), 1);
  Selection selection = SelectRows(view.rows, needs, now, rows_height, room);
  auto paint = [&](std::string text, const char* colour) {
    return view.colour && colour ? colour + text + kPlainColour : text;
  };
  std::vector<std::string> lines;
  lines.push_back(Fit(Printable(view.title), room));
  lines.push_back(Fit(Join(Header(table.layout), table.widths, true), room));
  for (size_t i = 0; i < view.rows.size(); ++i) {
    if (selection.lines[i] == 0) continue;
    const Row& row = view.rows[i];
    const char* colour = row.standout                               ? kStandoutColour
                         : NotStartedRow(row) || Doubtful(row, now) ? kStuckColour
                         : Alarming(row)                            ? kFailColour
                         : row.phase == Phase::kDone                ? kOkColour
                                                                    : nullptr;
    for (const std::string& line :
         RowLines(row, table.cells[i], table.widths, room, selection.lines[i]))
      lines.push_back(paint(line, colour));
  }
  for (const std::string& line : selection.extra)
    lines.push_back(paint(Fit(line, room), line.starts_with("!") ? kFailColour : nullptr));
  for (const std::string& line : standouts) lines.push_back(paint(line, kStandoutColour));
  lines.push_back(Fit(StatusLine(view.rows, now, room), room));
  // Always there, empty or not, so that the view keeps its height.
  lines.push_back(Fit(view.notice, room));
  return lines;
}

std::string RepaintView(const std::vector<std::string>& previous,
                        const std::vector<std::string>& next) {
  std::string out;
  if (!previous.empty()) out += "\r\x1b[" + std::to_string(previous.size()) + "A";
  for (size_t i = 0; i < next.size(); ++i) {
    if (i >= previous.size() || previous[i] != next[i]) out += "\r" + next[i] + "\x1b[K";
    out += "\n";
  }
  // Clears below the view: lines of a taller view, and what the terminal echoed there
  // (the "^C" of a Ctrl-C).
  return out + "\x1b[J";
}

std::string RedrawView(const std::vector<std::string>& previous,
                       const std::vector<std::string>& next) {
  return "\x1b[?25l" + RepaintView(previous, next) + "\x1b[?25h";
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
  std::string stamp = Stamp(after, now);
  bool moved = after.phase != before.phase;
  // Synchronising is told only once a try went unanswered: until then the port may not even
  // have opened, and a board that answers at once goes straight on to uploading.
  if (moved && after.phase != Phase::kDone && after.phase != Phase::kSynchronising) {
    std::string line =
        stamp + (after.note.empty() ? PhaseName(after.phase) : Printable(after.note));
    if (after.phase == Phase::kChecking) {
      line += " (" + Printable(after.node);
      if (after.device && *after.device != after.node) line += " -> " + Printable(*after.device);
      line += ")" + SerialText(after, ", serial ");
    }
    lines.push_back(line + "\n");
  } else if (after.note != before.note && !after.note.empty()) {
    lines.push_back(stamp + Printable(after.note) + "\n");
  }
  if (after.phase == Phase::kSynchronising && after.sync_timeouts > before.sync_timeouts) {
    int step_before = before.sync_timeouts == 0 ? -1 : before.sync_timeouts / kSyncTryStep;
    if (after.sync_timeouts / kSyncTryStep > step_before) {
      lines.push_back(
          stamp + (before.sync_timeouts == 0 ? "synchronising, no answer yet: try " : "sync try ") +
          SyncTry(after) + "\n");
    }
  }
  // Progress in steps of 10 %: one line for the highest step reached, however many passed.
  int step_before = static_cast<int>(before.percent.value_or(0) / 10);
  int step_after = static_cast<int>(after.percent.value_or(0) / 10);
  if (step_after > step_before)
    lines.push_back(stamp + std::to_string(std::min(step_after, 10) * 10) + "%\n");
  if (moved && after.phase == Phase::kDone) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.1f s)", UploadSeconds(after));
    lines.push_back(stamp + "done, " + Verdict(after) + seconds + "\n");
  }
  if (after.record_error != before.record_error && !after.record_error.empty())
    lines.push_back(stamp + "NOT RECORDED: " + after.record_error + "\n");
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

// "5 uploads, 4 ok, 1 failed": a socket's shift, and ", 1 cut short" when it was, and the
// boards it did not start.
std::string Uploads(const Row& row) {
  int cut = row.cut_short + row.closed;
  std::string text = std::to_string(UploadCount(row)) + " uploads, " + std::to_string(row.passed) +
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
  return "shift: " + std::to_string(uploads) + " uploads, " + Tally(rows);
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
