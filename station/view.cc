// What the operator sees: the live view on a terminal, plain lines elsewhere.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "station/station.h"

namespace {

// Turns rows into text in two forms. RenderView builds a whole view as a list of lines, through
// RowText, Progress and Fit; RepaintView compares it with the view drawn before and returns the
// cursor moves and changed lines. PlainEvents and PlainSummary give time-stamped lines instead,
// from two states of a row or from its latest one. Nothing here writes output or keeps state, so
// the caller has to hold the previous view and the previous row and pass them in.
constexpr int kBarCells = 10;
constexpr const char* kFailColour = "\x1b[1;31m";
constexpr const char* kOkColour = "\x1b[32m";
constexpr const char* kPlainColour = "\x1b[0m";

// A row in kRemoving still carries the result of its upload, so it stays marked as failed there;
// in other phases ok is not consulted.
bool Failed(const Row& row) {
  return (row.phase == Phase::kDone || row.phase == Phase::kRemoving) && !row.ok;
}
bool Active(Phase phase) {
  return phase == Phase::kChecking || phase == Phase::kSynchronising || phase == Phase::kUploading;
}

// "ttyM3 -> ttyUSB3": the node and what it resolves to, both without "/dev/".
std::string NodeText(const Row& row) {
  auto shorten = [](const std::string& path) {
    return path.starts_with("/dev/") ? path.substr(5) : path;
  };
  std::string text = shorten(row.node);
  if (row.device && *row.device != row.node) text += " -> " + shorten(*row.device);
  return text;
}

// mm:ss, or h:mm:ss from an hour on.
std::string Duration(double seconds) {
  // Rounded before the format is chosen, so 3599.6 s becomes 3600 and shows as 1:00:00, not 60:00.
  // A negative span shows as 00:00.
  long s = std::lround(std::max(0.0, seconds));
  char text[24];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
  return text;
}

double Seconds(WallTime from, WallTime to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string Progress(const Row& row, WallTime now) {
  double elapsed = Seconds(row.started, now);
  double percent = row.percent.value_or(0);
  // Truncated, so the bar is full only from 100 % on: 37.5 gives 3.75, hence 3 cells, and 99.9
  // gives 9.
  int cells = static_cast<int>(percent / 100 * kBarCells);
  cells = std::clamp(cells, 0, kBarCells);
  std::string bar(kBarCells + 2, '.');
  bar.front() = '[';
  bar.replace(1, cells, cells, '#');
  bar.back() = ']';
  char text[64];
  std::snprintf(text, sizeof text, "%s %6.2f%%", bar.c_str(), percent);
  // The estimate takes the pace since uploading began: 30 s at 25 % leaves 30 * 75 / 25 = 90 s,
  // shown as 01:30. At 0 % there is no pace to divide by, so the dashes stay.
  std::string left = "--:--";
  if (row.phase == Phase::kUploading && percent > 0)
    left = Duration(Seconds(row.uploading_since, now) * (100 - percent) / percent);
  return std::string(text) + "  " + Duration(elapsed) + "  " + left;
}

std::string RowText(const Row& row, size_t node_width, WallTime now) {
  char port[16];
  // Six columns for ports of up to three digits, matching "PORT  " in the header. The mark tells a
  // failure without colour too.
  std::snprintf(port, sizeof port, "%s%3d  ", Failed(row) ? "!" : " ", row.port);
  std::string text = port + Pad(NodeText(row), node_width) + "  ";
  if (Active(row.phase)) {
    text += Pad(PhaseName(row.phase), 14) + Progress(row, now);
  } else if (row.phase == Phase::kDone) {
    text += Duration(Seconds(row.started, row.ended)) + "  " + row.outcome;
  } else {
    text += PhaseName(row.phase);
    if (!row.outcome.empty()) text += "  (last: " + row.outcome + ")";
  }
  return text;
}

std::string Fit(std::string text, int width) {
  // The last column stays free: a line that wrapped would take two screen lines and upset
  // RepaintView's count.
  size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  if (text.size() > room) text.resize(room);
  return text;
}

}  // namespace

std::vector<std::string> RenderView(const ViewState& view, WallTime now, int width, int height) {
  // Starts at the width of the heading "NODE". Rows that are later left out for height still widen
  // the column.
  size_t node_width = 4;
  int running = 0, passed = 0, failed = 0;
  for (const Row& row : view.rows) {
    node_width = std::max(node_width, NodeText(row).size());
    running += Active(row.phase);
    passed += row.passed;
    failed += row.failed;
  }
  // Rows beyond the terminal's height are left out, with a line that says so: a view
  // taller than the screen could not be redrawn in place.
  size_t shown = view.rows.size();
  // Title, header, status and notice make the 4, and the cursor needs a line below them. At height
  // 24, 19 rows fit; with 20, 18 are shown, and with the "more ports" line that makes 23 lines.
  if (height > 0 && view.rows.size() + 4 >= static_cast<size_t>(height))
    shown = height > 6 ? static_cast<size_t>(height - 6) : 0;
  std::vector<std::string> lines;
  lines.push_back(Fit(view.title, width));
  lines.push_back(Fit("PORT  " + Pad("NODE", node_width) + "  " + Pad("PHASE", 14) +
                          "PROGRESS           ELAPSED  LEFT",
                      width));
  for (size_t i = 0; i < shown; ++i) {
    const Row& row = view.rows[i];
    // Cut before the colour goes on, so that the escape codes take no room and the closing reset
    // is not cut off.
    std::string text = Fit(RowText(row, node_width, now), width);
    if (view.colour && Failed(row))
      text = kFailColour + text + kPlainColour;
    else if (view.colour && row.phase == Phase::kDone)
      text = kOkColour + text + kPlainColour;
    lines.push_back(text);
  }
  if (shown < view.rows.size())
    lines.push_back(Fit("... " + std::to_string(view.rows.size() - shown) +
                            " more ports: a taller terminal shows them",
                        width));
  std::string status = std::to_string(running) + " running, " + std::to_string(passed) + " ok, " +
                       std::to_string(failed) + " failed";
  lines.push_back(Fit(status, width));
  // Always there, empty or not, so that the view keeps its height.
  lines.push_back(Fit(view.notice, width));
  return lines;
}

std::string RepaintView(const std::vector<std::string>& previous,
                        const std::vector<std::string>& next) {
  std::string out;
  // Each line drawn ends in a line feed, so the cursor rests just below the view and moving up by
  // its line count reaches the top. Skipped when nothing was drawn, as terminals take a count of 0
  // as 1.
  if (!previous.empty()) out += "\r\x1b[" + std::to_string(previous.size()) + "A";
  for (size_t i = 0; i < next.size(); ++i) {
    // An unchanged line is only stepped over by the line feed below. The erase after a changed one
    // removes the tail of a longer old text.
    if (i >= previous.size() || previous[i] != next[i]) out += "\r" + next[i] + "\x1b[K";
    out += "\n";
  }
  // Clears below the view: lines of a taller view, and what the terminal echoed there
  // (the "^C" of a Ctrl-C).
  return out + "\x1b[J";
}

namespace {

std::string Stamp(const Row& row, WallTime now) {
  return IsoTime(now) + " port " + std::to_string(row.port) + ": ";
}

std::string OutcomeText(const Row& row) {
  return std::string(row.ok ? "ok" : "FAILED") + ": " + row.outcome;
}

}  // namespace

std::vector<std::string> PlainEvents(const Row& before, const Row& after, WallTime now) {
  std::vector<std::string> lines;
  std::string stamp = Stamp(after, now);
  bool moved = after.phase != before.phase;
  if (moved && after.phase != Phase::kDone) {
    std::string line = stamp + PhaseName(after.phase);
    if (after.phase == Phase::kChecking) {
      line += " (" + after.node;
      if (after.device && *after.device != after.node) line += " -> " + *after.device;
      line += ")";
    }
    lines.push_back(line + "\n");
  }
  // Progress in steps of 10 %: one line for the highest step reached, however many passed.
  int step_before = static_cast<int>(before.percent.value_or(0) / 10);
  int step_after = static_cast<int>(after.percent.value_or(0) / 10);
  // From 8 % to 32 % the step goes from 0 to 3 and gives the single line "30%". A percent that
  // falls back, as for a new upload, gives none.
  if (step_after > step_before)
    lines.push_back(stamp + std::to_string(std::min(step_after, 10) * 10) + "%\n");
  // Comes after the progress line, so that a last "100%" is printed before "done".
  if (moved && after.phase == Phase::kDone) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.1f s)", Seconds(after.started, after.ended));
    lines.push_back(stamp + "done, " + OutcomeText(after) + seconds + "\n");
  }
  return lines;
}

std::string PlainSummary(const Row& row, bool watch, WallTime now) {
  // In watch mode a port can have many uploads, so its counters are given rather than the latest
  // outcome.
  if (watch)
    return Stamp(row, now) + std::to_string(row.passed + row.failed) + " uploads, " +
           std::to_string(row.passed) + " ok, " + std::to_string(row.failed) + " failed\n";
  return Stamp(row, now) + OutcomeText(row) + "\n";
}
