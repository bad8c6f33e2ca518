// What the operator sees: the live view on a terminal, plain lines elsewhere.
//
//   RenderView      the live view's lines for the rows, fitted to a width.
//   RepaintView     the bytes that turn one drawn view into the next, rewriting only the
//                   lines that changed; RedrawView the same with the cursor hidden.
//   ClearScreen     a clean screen to start the view again on.
//   SizeOfTerminal  the terminal's columns and rows; ViewFits whether the view fits them.
//   PlainEvents     the plain lines due when a row moves from one state to the next;
//                   PlainSilence the one due for an upload that prints nothing.
//   PlainVerdict    a row's closing plain line; Tally the line that closes a run.
//   WrapText        a text broken between words to a width; FitLines lines fitted so.
//   KeepWidths      the column widths a run keeps.
//   ViewSummary     what stays on the terminal under the last view; Standouts the sockets
//                   that stand out, as lines (StandoutText one of them).
//                   PlainShift, ShiftTally and ShiftSummary close a shift in watch mode.
//   Printable       skarn's bytes as the terminal may show them, control characters
//                   escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/text.h"
#include "station/rows/row.h"

namespace station {

struct ViewState {
  std::string title;  // the first line
  std::vector<Row> rows;
  std::string notice;  // a line under the rows, may be empty
  bool colour = true;
  // The node column at least this wide in each layout: the widest it has been this run
  // (KeepWidths), so that the columns after it stay where they were.
  std::vector<size_t> node_widths;
};

// Widens view.node_widths to what the view's rows need now.
void KeepWidths(ViewState& view);

// Lines of at most width - 1 columns (ANSI colour codes do not count), without line ends;
// fewer than height lines when height is above 0. The times shown count to now.
std::vector<std::string> RenderView(const ViewState& view, SteadyTime now, int width,
                                    int height = 0);
// previous is what is on the screen, the cursor on the line below it; empty previous draws
// every line, from the cursor on, or from_top from the top left of the screen, where the
// view then is.
std::string RepaintView(const std::vector<std::string>& previous,
                        const std::vector<std::string>& next, bool from_top = false);
// RepaintView with the cursor hidden while lines are rewritten, so it never flickers
// across the view.
std::string RedrawView(const std::vector<std::string>& previous,
                       const std::vector<std::string>& next, bool from_top = false);
// Clears the screen and puts the cursor top left: the terminal may have rewrapped the old
// view.
std::string ClearScreen();

struct TerminalSize {
  int width = 80;
  int height = 0;  // 0: no limit
};
// The size of the terminal on fd; 80 by 0 when it does not say.
TerminalSize SizeOfTerminal(int fd);
// Whether the live view fits a terminal of width by height (0: unknown) for that many rows.
bool ViewFits(size_t rows, int width, int height);

// "2026-...Z port 3: uploading" and the like, each ending in '\n', stamped with now, the
// wall time of the change; the durations they give come from the row's steady times.
std::vector<std::string> PlainEvents(const Row& before, const Row& after, WallTime now);
// "... port 3: silent for 10 s": a running upload that has printed nothing for 10 s, told
// when that time (or each minute more) falls after since and by now; stamped with wall.
std::optional<std::string> PlainSilence(const Row& row, SteadyTime since, SteadyTime now,
                                        WallTime wall);
// A port's line at the end of a run: "... port 3: ok: Success!"; at the end of a shift in
// watch mode: "... port 3: 5 uploads, 4 ok, 1 failed".
std::string PlainVerdict(const Row& row, WallTime now);
std::string PlainShift(const Row& row, WallTime now);
// The line that closes a run, without time stamp or line end: "13 ok, 3 failed: 4, 7, 12",
// then the uploads cut short ("; 2 cut short") and the records not written; ShiftTally the
// one that closes a shift in watch mode, "shift: 9 uploads, 8 ok, 1 failed: 3".
std::string Tally(const std::vector<Row>& rows);
std::string ShiftTally(const std::vector<Row>& rows);
// What stays on the terminal under the last view: a whole line for each port that failed,
// was cut short or lost its record (the view may have had to wrap or leave out its reason),
// and the tally; each ending in '\n'. ShiftSummary the same for a shift: the sockets with a
// failed or cut short upload, and ShiftTally.
std::string ViewSummary(const std::vector<Row>& rows);
std::string ShiftSummary(const std::vector<Row>& rows);
// Standouts: a line for each socket that stands out, "port 3 stands out: 12 of 30 failed, the
// others 2 of 210 (p = 1.2e-09); check the socket" (StandoutText, without its line end).
std::string Standouts(const std::vector<Row>& rows);
std::string StandoutText(const Row& row);
// The text in lines of at most room columns, broken at blanks, where it can neither after a
// number (a count stays with what it counts, a pid with its holder) nor between "pid" and
// its number, each line after the first indented by indent; a word longer than a line is
// cut there when cut_long, else left whole on a line of its own.
std::vector<std::string> WrapText(const std::string& text, size_t room, size_t indent,
                                  bool cut_long);
// Lines, each ending in '\n', fitted to a terminal of width columns: each broken between
// words, its continuation indented; no number, pid or path is split.
std::string FitLines(const std::string& text, int width);
// "1 upload", "3 uploads": n and the noun, in the plural unless n is 1.
std::string Counted(int n, const std::string& what);
// Bytes as shown: printable ASCII as is, a backslash doubled, anything else as \xHH, so
// nothing skarn prints can move the cursor or change the terminal, and every byte is one
// column.
inline std::string Printable(std::string_view bytes) {
  return io::Printable(bytes, io::Utf8::kEscaped);
}

}  // namespace station
