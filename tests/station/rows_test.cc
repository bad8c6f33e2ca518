// From skarn's output to what the operator sees, without processes or clocks: the rows the
// output makes, the live view drawn from them at a given size, and the plain lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "record/record.h"
#include "station/args/args.h"
#include "station/image/image.h"
#include "station/image/sha256.h"
#include "station/loop/run.h"
#include "station/loop/spawn.h"
#include "station/loop/watch.h"
#include "station/records/record.h"
#include "station/records/recordfile.h"
#include "station/rows/row.h"
#include "station/rows/steps.h"
#include "station/screen/view.h"
#include "tests/station/stamps.h"
#include "tests/support/lines.h"

using namespace station;
using namespace record;

namespace {

// A row's times are steady ones; a plain line's stamp is a wall time.
SteadyTime At(long long ms) {
  return SteadyTime(std::chrono::milliseconds(ms));
}
WallTime Wall(long long ms) {
  return WallTime(std::chrono::milliseconds(ms));
}

TEST(OutputLines, ALineWithoutEndKeepsItsTailOnly) {
  Output output;
  FeedOutput(output, kHead + kSynced);
  // 64 MiB and no line end, fed as a pipe hands it over.
  std::string block(65536, 'x');
  for (int i = 0; i < 1024; ++i) {
    FeedOutput(output, block);
    ASSERT_LE(output.partial.size(), kLineLimit);
  }
  FeedOutput(output, "Upload Failed!");
  FinishOutput(output);
  EXPECT_EQ(output.outcome, std::string(kLineLimit - 14, 'x') + "Upload Failed!");
  // One write as long as the limit and more keeps the tail too.
  Output once;
  FeedOutput(once, std::string(3 * kLineLimit, 'y') + "Success!\n");
  EXPECT_EQ(once.outcome, std::string(kLineLimit - 8, 'y') + "Success!");
}

TEST(OutputLines, UnansweredSyncTriesAreCounted) {
  Output output;
  FeedOutput(output, kHead + kTimeOut + kTimeOut + kTimeOut);
  EXPECT_EQ(output.phase, Phase::kSynchronising);
  EXPECT_EQ(output.sync_timeouts, 3);
  // A time-out while uploading is not a try to synchronise.
  FeedOutput(output, kSynced + Progress("16.67") + kTimeOut + kFailed);
  EXPECT_EQ(output.sync_timeouts, 3);
}

// The time left counts from the moment uploading began, however many progress lines follow.
TEST(Rows, TheEstimateCountsFromTheStartOfUploading) {
  Row row;
  row.phase = Phase::kSynchronising;
  Output output;
  FeedOutput(output, kHead + kSynced);
  row = Advance(row, output, At(10000));
  EXPECT_EQ(row.uploading_since, At(10000));
  FeedOutput(output, Progress("25.00"));
  row = Advance(row, output, At(20000));
  FeedOutput(output, Progress("50.00"));
  row = Advance(row, output, At(30000));
  EXPECT_EQ(row.phase, Phase::kUploading);
  EXPECT_EQ(row.percent, 50);
  EXPECT_EQ(row.uploading_since, At(10000));
}

Row MakeRow(int port, Phase phase) {
  Row row;
  row.port = port;
  row.node = NodeFor(port);
  row.device = "/dev/ttyUSB" + std::to_string(port);
  row.phase = phase;
  row.started = At(1000);
  return row;
}

Row Done(int port, const std::string& outcome) {
  Row row = MakeRow(port, Phase::kDone);
  row.outcome = outcome;
  row.ok = outcome == kSuccessOutcome;
  row.ended = At(2000);
  CountEnd(row);
  return row;
}

ViewState ThreeRows() {
  ViewState view;
  view.title = "skarn-station: fw.hex";
  view.colour = false;
  Row uploading = MakeRow(0, Phase::kUploading);
  uploading.percent = 25;
  uploading.uploading_since = At(11000);  // after 10 s of synchronising
  uploading.last_output = At(40900);
  Row failed = Done(12, "Failed to Synchronize communication, Aborting!");
  Row missing = Done(3, "Success!");
  missing.device.reset();
  missing.ended = At(601000);
  view.rows = {uploading, failed, missing};
  return view;
}

// Where a header starts and where its value starts in a row below it.
void ExpectUnder(const std::string& header_line, const std::string& header,
                 const std::string& row_line, const std::string& value) {
  size_t column = header_line.find(header);
  ASSERT_NE(column, std::string::npos) << header_line;
  EXPECT_EQ(row_line.find(value), column) << header_line << "\n" << row_line;
}

// A run fails on any upload that did not succeed, a watching station only on one it cut
// short; a lost record fails either.
TEST(Rows, TheExitStatusComesFromTheCounts) {
  const std::string cut(kCutShortOutcome);
  Row good = Done(0, "Success!");
  Row failed = Done(1, "Upload Failed!");
  Row cut_short = Done(2, cut);
  Row unrecorded = good;
  ++unrecorded.unrecorded;
  Row held = Done(3, std::string(kHeldOutcome));
  Row closed = good;  // a station before this one left an upload open here
  closed.closed = 1;
  struct Case {
    const char* what;
    std::vector<Row> rows;
    int run, watch;
  } cases[] = {
      {"all good", {good, good}, kExitOk, kExitOk},
      {"none ended", {MakeRow(0, Phase::kWaiting)}, kExitOk, kExitOk},
      {"a failed board", {good, failed}, kExitFailed, kExitOk},
      {"an upload cut short", {good, cut_short}, kExitFailed, kExitFailed},
      {"a lost record", {unrecorded}, kExitFailed, kExitFailed},
      // No failure, but not every board of the batch got the image.
      {"a board not started", {good, held}, kExitFailed, kExitOk},
      {"an upload closed at the start", {closed}, kExitOk, kExitOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExitStatus(c.rows, false), c.run);
    EXPECT_EQ(ExitStatus(c.rows, true), c.watch);
  }
}

TEST(ViewRender, RowsAtEightyColumns) {
  std::vector<std::string> lines = RenderView(ThreeRows(), At(41000), 80);
  std::vector<std::string> want = {
      "skarn-station: fw.hex",
      "PORT  NODE                PHASE          PROGRESS              ELAPSED  LEFT",
      "   0  ttyM0 -> ttyUSB0    uploading      [##........]  25.00%  00:40    01:30",
      "! 12  ttyM12 -> ttyUSB12  00:01  Failed to Synchronize communication, Aborting!",
      "   3  ttyM3               10:00  Success!",
      "1 running, 1 ok, 1 failed",
      "",
  };
  EXPECT_EQ(lines, want);
  ExpectUnder(lines[1], "ELAPSED", lines[2], "00:40");
  ExpectUnder(lines[1], "LEFT", lines[2], "01:30");
}

// A narrower terminal drops the bar first, then shortens the phases, then the devices; the
// percentage and the times stay, under their headers.
TEST(ViewRender, NarrowTerminalsKeepThePercentageAndTimes) {
  ViewState view = ThreeRows();
  struct Case {
    int width;
    std::string header, row;
  } cases[] = {
      {70, "PORT  NODE                PHASE          DONE     ELAPSED  LEFT",
       "   0  ttyM0 -> ttyUSB0    uploading       25.00%  00:40    01:30"},
      {60, "PORT  NODE                PHASE    DONE     ELAPSED  LEFT",
       "   0  ttyM0 -> ttyUSB0    upload    25.00%  00:40    01:30"},
      {50, "PORT  NODE    PHASE    DONE     ELAPSED  LEFT",
       "   0  ttyM0   upload    25.00%  00:40    01:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<std::string> lines = RenderView(view, At(41000), c.width);
    EXPECT_EQ(lines[1], c.header);
    EXPECT_EQ(lines[2], c.row);
    ExpectUnder(lines[1], "ELAPSED", lines[2], "00:40");
    ExpectUnder(lines[1], "LEFT", lines[2], "01:30");
  }
  // A board that does not answer: its try, at a glance, at every width.
  Row stuck = MakeRow(7, Phase::kSynchronising);
  stuck.sync_timeouts = 36;
  stuck.last_output = At(40000);
  view.rows.push_back(stuck);
  std::vector<std::string> wide = RenderView(view, At(41000), 80);
  EXPECT_EQ(wide[5],
            "?  7  ttyM7 -> ttyUSB7    sync 37/257    [..........]   0.00%  00:40    --:--");
  EXPECT_EQ(wide[6], "2 running, 1 ok, 1 failed, 1 not answering");
  std::vector<std::string> narrow = RenderView(view, At(41000), 50);
  // The failed row's reason goes on below it, broken between words.
  EXPECT_EQ(narrow[3], "! 12  ttyM12  00:01  Failed to Synchronize");
  EXPECT_EQ(narrow[4], "              communication, Aborting!");
  EXPECT_EQ(narrow[6], "?  7  ttyM7   try 37     0.00%  00:40    --:--");
}

TEST(ViewRender, NoLineReachesTheLastColumn) {
  ViewState view = ThreeRows();
  view.notice = "Stopping: no new uploads, 1 finishing; Ctrl-C again ends them.";
  for (int width : {20, 40, 50, 60, 80}) {
    for (const std::string& line : RenderView(view, At(5000), width))
      EXPECT_LT(line.size(), size_t(width)) << line;
  }
  view.colour = true;
  std::vector<std::string> lines = RenderView(view, At(5000), 80);
  EXPECT_EQ(lines[3],
            "\x1b[1;31m! 12  ttyM12 -> ttyUSB12  00:01  Failed to Synchronize communication, "
            "Aborting!\x1b[0m");
}

TEST(ViewRender, ASynchronisingRowCountsAsRunning) {
  ViewState view;
  view.rows = {MakeRow(0, Phase::kSynchronising), MakeRow(1, Phase::kChecking),
               MakeRow(2, Phase::kWaiting)};
  EXPECT_EQ(RenderView(view, At(5000), 80)[5], "2 running, 0 ok, 0 failed");
}

// The time left is estimated from the rate since uploading began, once there is any.
TEST(ViewRender, TheTimeLeftNeedsProgress) {
  struct Case {
    Phase phase;
    std::optional<double> percent;
    std::string left;
  } cases[] = {
      {Phase::kUploading, 25, "00:30"},   {Phase::kUploading, 0, "--:--"},
      {Phase::kUploading, {}, "--:--"},   {Phase::kSynchronising, 25, "--:--"},
      {Phase::kUploading, 99.5, "00:00"},
  };
  for (const Case& c : cases) {
    ViewState view;
    view.colour = false;
    view.rows = {MakeRow(0, c.phase)};
    view.rows[0].percent = c.percent;
    view.rows[0].uploading_since = At(1000);
    view.rows[0].last_output = At(10000);
    std::string line = RenderView(view, At(11000), 80)[2];
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), c.left) << line;
  }
}

// 40 ports on 24 lines: the finished good rows give way first, the failed ones never.
TEST(ViewRender, FailedPortsStayOnAShortScreen) {
  ViewState view;
  view.colour = false;
  for (int port = 0; port < 40; ++port) {
    Row row = Done(port, "Success!");
    if (port % 10 == 7) row = Done(port, "Upload Failed!");
    if (port >= 36) row = MakeRow(port, Phase::kUploading);
    view.rows.push_back(row);
  }
  std::vector<std::string> lines = RenderView(view, At(5000), 80, 24);
  ASSERT_EQ(lines.size(), 23u);
  std::vector<std::string> ports;
  for (size_t i = 2; i < lines.size() - 3; ++i) ports.push_back(lines[i].substr(0, 4));
  // The three failed and the four running rows, then the first good ones, in port order.
  EXPECT_EQ(ports, (std::vector<std::string>{"   0", "   1", "   2", "   3", "   4", "   5", "   6",
                                             "!  7", "   8", "   9", "  10", "  11", "! 17", "! 27",
                                             "  36", "  37", "  38", "  39"}));
  EXPECT_EQ(lines[20], "... 22 more ports: 22 ok");
  EXPECT_EQ(lines[21], "4 running, 33 ok, 3 failed");

  // More failed ports than lines: those left out are named.
  for (Row& row : view.rows) row = Done(row.port, "Upload Failed!");
  lines = RenderView(view, At(5000), 80, 10);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2].substr(0, 4), "!  0");
  EXPECT_EQ(lines[4].substr(0, 4), "!  2");
  EXPECT_EQ(lines[5], "... 37 more ports: 37 failed");
  EXPECT_TRUE(lines[6].starts_with("! failed: 3, 4, 5, ")) << lines[6];
}

// Rows from a picture, port = position: o ok, f failed, c cut short, w waiting, u uploading,
// s synchronising and not answering.
std::vector<Row> Pictured(const std::string& picture) {
  std::vector<Row> rows;
  for (char c : picture) {
    int port = static_cast<int>(rows.size());
    Row row = c == 'o'   ? Done(port, "Success!")
              : c == 'f' ? Done(port, "Upload Failed!")
              : c == 'c' ? Done(port, std::string(kCutShortOutcome))
              : c == 'w' ? MakeRow(port, Phase::kWaiting)
              : c == 'u' ? MakeRow(port, Phase::kUploading)
                         : MakeRow(port, Phase::kSynchronising);
    if (c == 's') row.sync_timeouts = 3;
    rows.push_back(row);
  }
  return rows;
}

// The rows a short screen shows (their ports' cells) and the lines standing for the others.
struct Shown {
  std::vector<std::string> ports, extra;
};
Shown ShownOn(const std::vector<Row>& rows, int width, int height) {
  ViewState view;
  view.colour = false;
  view.rows = rows;
  std::vector<std::string> lines = RenderView(view, At(5000), width, height);
  Shown shown;
  for (size_t i = 2; i + 2 < lines.size(); ++i) {
    if (lines[i].starts_with("...") || lines[i].starts_with("! failed"))
      shown.extra.push_back(lines[i]);
    else
      shown.ports.push_back(lines[i].substr(0, 4));
  }
  return shown;
}

std::vector<std::string> PortCells(int from, int to, const char* mark = " ") {
  std::vector<std::string> cells;
  char cell[16];
  for (int port = from; port <= to; ++port) {
    std::snprintf(cell, sizeof cell, "%s%3d", mark, port);
    cells.push_back(cell);
  }
  return cells;
}

// Which rows a short screen keeps: failed first, then boards that do not answer, the
// running, the waiting and the good; every failed port left out is named whole.
TEST(ViewRender, AShortScreenKeepsWhatMatters) {
  struct Case {
    const char* what;
    std::string picture;
    int width, height;
    std::vector<std::string> ports, extra;
  } cases[] = {
      {"as many rows as fit: all shown", std::string(19, 'o'), 80, 24, PortCells(0, 18), {}},
      {"failed ports left out are named",
       "fff" + std::string(7, 'o'),
       80,
       8,
       {"!  0"},
       {"... 9 more ports: 7 ok, 2 failed", "! failed: 1, 2"}},
      {"a board not answering before the waiting ones",
       std::string(10, 'w') + "s",
       80,
       10,
       {"   0", "   1", "   2", "? 10"},
       {"... 7 more ports: 7 waiting"}},
      // 35 failures at 80x24: the list ends in whole port numbers and what it left out.
      {"35 failed at 80 columns",
       std::string(5, 'o') + std::string(35, 'f'),
       80,
       24,
       PortCells(5, 21, "!"),
       {"... 23 more ports: 5 ok, 18 failed",
        "! failed: 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36 +3 more"}},
      {"35 failed at 40 columns",
       std::string(5, 'o') + std::string(35, 'f'),
       40,
       24,
       PortCells(5, 21, "!"),
       {"... 23 more ports: 5 ok, 18 failed", "! failed: 22, 23, 24, 25, 26 +13 more"}},
      {"cut short is not failed",
       std::string(20, 'c') + "f",
       80,
       10,
       {"!  0", "!  1", "!  2", "! 20"},
       {"... 17 more ports: 17 cut short"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shown shown = ShownOn(Pictured(c.picture), c.width, c.height);
    EXPECT_EQ(shown.ports, c.ports);
    EXPECT_EQ(shown.extra, c.extra);
  }
}

// A short screen shows fewer rows rather than part of one: every reason on it is whole,
// its pid beside its holder, and the lines for the rows left out count every one of them.
TEST(ViewRender, AShortScreenCutsNoReason) {
  std::vector<Row> rows;
  for (int port = 0; port < 40; ++port) {
    Row row = port < 18 ? Done(port, "Success!") : MakeRow(port, Phase::kUploading);
    if (port >= 20 && port % 2 == 0) row = Done(port, "Reading lenght is 0 should be 1");
    if (port >= 20 && port % 2 == 1) {
      row = Done(port, "Error opening device : /dev/ttyM" + std::to_string(port));
      row.diagnosis = "held by pid 4242 (skarn-boardsim)";
      CountEnd(row);
    }
    rows.push_back(row);
  }
  for (auto [width, height] : {std::pair{80, 24}, {40, 24}, {40, 12}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ViewState view;
    view.colour = false;
    view.rows = rows;
    std::vector<std::string> lines = RenderView(view, At(5000), width, height);
    EXPECT_LT(lines.size(), size_t(height));
    std::string shown;
    for (const std::string& line : lines) {
      EXPECT_LT(line.size(), size_t(width)) << line;
      EXPECT_FALSE(line.ends_with("...")) << line;
      // A continuation line is indented; a row starts with its mark and port.
      static const std::regex row(R"(^. ?[ \d]{2}\d  \S)");
      bool goes_on = line.starts_with(" ") && !std::regex_search(line, row) && !shown.empty();
      shown += goes_on ? " " + line.substr(line.find_first_not_of(' ')) : "\n" + line;
    }
    // Joined again, each row shown says all it has to say.
    std::istringstream joined(shown);
    int rows_shown = 0;
    for (std::string line; std::getline(joined, line);) {
      if (line.find("Reading") != std::string::npos) {
        EXPECT_NE(line.find("Reading lenght is 0 should be 1"), std::string::npos) << line;
      }
      if (line.find("Error opening") != std::string::npos) {
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(/dev/ttyM\d+ \(held by pid 4242 )"
                                                       R"(\(skarn-boardsim\)\))")))
            << line;
      }
      rows_shown += std::regex_search(line, std::regex(R"(^[-! ] +\d+  ttyM)"));
    }
    std::smatch more;
    ASSERT_TRUE(std::regex_search(shown, more, std::regex(R"(\.\.\. (\d+) more ports: ([^\n]*))")))
        << shown;
    EXPECT_EQ(std::stoi(more[1]) + rows_shown, 40) << shown;
    int counted = 0;
    std::string counts = more[2];
    const std::regex count(R"((\d+) [a-z])");
    for (std::sregex_iterator it(counts.begin(), counts.end(), count), end; it != end; ++it)
      counted += std::stoi((*it)[1]);
    EXPECT_EQ(counted, std::stoi(more[1])) << shown;
  }
  // At 40 columns the count goes on below, a number beside what it counts.
  ViewState view;
  view.colour = false;
  view.rows = Pictured(std::string(18, 'o') + "fff" + "uu" + std::string(17, 'f'));
  std::vector<std::string> lines = RenderView(view, At(5000), 40, 24);
  auto at = std::find(lines.begin(), lines.end(), "... 24 more ports: 18 ok, 4 failed,");
  ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(*(at + 1), "  2 running");
}

// At any width a number is whole or not there: a column that does not fit goes as a whole.
TEST(ViewRender, NoNumberIsCutAtTheEdge) {
  ViewState view = ThreeRows();
  std::set<std::string> whole = {"0",      "ttyM0",        "->",     "ttyUSB0", "uploading",
                                 "upload", "[##........]", "25.00%", "00:40",   "01:30"};
  for (int width = 40; width <= 80; ++width) {
    SCOPED_TRACE(width);
    std::istringstream row(RenderView(view, At(41000), width)[2]);
    std::vector<std::string> words;
    for (std::string word; row >> word;) {
      EXPECT_TRUE(whole.contains(word)) << word;
      words.push_back(word);
    }
    // The percentage and the time taken stay at every width the view is drawn at.
    EXPECT_NE(std::find(words.begin(), words.end(), "25.00%"), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), "00:40"), words.end());
  }
}

// The whole reason of a failed row is on the screen: it goes on under the phase, broken
// between words, and a reason too long for three lines says so where it stops.
TEST(ViewRender, AFailedRowsReasonIsWhole) {
  ViewState view;
  view.colour = false;
  Row busy = Done(2, "Error opening device : /dev/ttyM2");
  busy.diagnosis = "held by pid 155 (minicom)";
  Row lost = Done(14, "Success!");
  lost.record_error = "short write, 16 of 339 bytes: No space left on device";
  Row noisy = Done(6, std::string(400, 'x') + " end");
  view.rows = {busy, lost, noisy};
  // A pid stays with the word before it.
  const std::vector<std::string> rows = {
      "-  2  ttyM2 -> ttyUSB2    00:01  Error opening device : /dev/ttyM2 (held by",
      "                          pid 155 (minicom))",
      "! 14  ttyM14 -> ttyUSB14  00:01  Success!; NOT RECORDED: short write, 16 of",
      "                          339 bytes: No space left on device",
      "!  6  ttyM6 -> ttyUSB6    00:01  " + std::string(46, 'x'),
      "                          " + std::string(53, 'x'),
      "                          " + std::string(53, 'x'),
      "                          " + std::string(53, 'x'),
      "                          " + std::string(53, 'x'),
      "                          " + std::string(49, 'x') + " ...",
  };
  std::vector<std::string> lines = RenderView(view, At(5000), 80);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 2), rows);
  // On a screen too short for every row the continuation lines count: each failed row and
  // its reason stay, whole, good rows give way; a row that does not fit whole is left out
  // and counted.
  for (int port = 20; port < 40; ++port) view.rows.push_back(Done(port, "Success!"));
  lines = RenderView(view, At(5000), 80, 16);
  ASSERT_EQ(lines.size(), 15u);
  std::vector<std::string> short_screen = rows;
  short_screen.push_back("... 20 more ports: 20 ok");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 2), short_screen);
  // One line fewer: the failed row first, then the row that fits; the one that does not
  // fit whole is counted, not cut.
  lines = RenderView(view, At(5000), 80, 15);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[3], "                          pid 155 (minicom))");
  EXPECT_EQ(lines[4], "!  6  ttyM6 -> ttyUSB6    00:01  " + std::string(46, 'x'));
  EXPECT_EQ(lines[10], "  20  ttyM20 -> ttyUSB20  00:01  Success!");
  EXPECT_EQ(lines[11], "... 20 more ports: 19 ok, 1 NOT RECORDED");
  // Too short for the failed row: it is named on a line of its own, whole.
  lines = RenderView(view, At(5000), 80, 10);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 2),
            (std::vector<std::string>{
                "-  2  ttyM2 -> ttyUSB2    00:01  Error opening device : /dev/ttyM2 (held by",
                "                          pid 155 (minicom))",
                "  20  ttyM20 -> ttyUSB20  00:01  Success!",
                "... 21 more ports: 19 ok, 1 failed, 1 NOT RECORDED",
                "! failed: 6",
            }));
  // Under the view, each failed port's whole line.
  std::string summary = ViewSummary(view.rows);
  EXPECT_NE(summary.find("port 2: not started: Error opening device : /dev/ttyM2 (held by pid 155 "
                         "(minicom))\n"),
            std::string::npos);
  EXPECT_NE(summary.find("port 6: FAILED: " + std::string(400, 'x') + " end\n"), std::string::npos);
}

// In watch mode a socket whose last upload failed stays marked, and in sight, while its
// board is taken out, its socket waits and the next board uploads, until one succeeds; the
// status line names it meanwhile.
TEST(ViewRender, AFailedSocketStaysMarkedUntilAnUploadSucceeds) {
  Row row = MakeRow(33, Phase::kUploading);
  row.last_output = At(4000);
  auto end = [](Row row, const std::string& outcome) {
    row.phase = Phase::kDone;
    row.outcome = outcome;
    row.ok = outcome == kSuccessOutcome;
    CountEnd(row);
    return row;
  };
  auto to = [](Row row, Phase phase) {
    row.phase = phase;
    if (phase == Phase::kChecking) row.outcome.clear(), row.ok = false;
    return row;
  };
  Row failed = end(row, "Upload Failed!");
  Row removing = to(failed, Phase::kRemoving);
  Row waiting = to(removing, Phase::kWaiting);
  Row next = to(waiting, Phase::kChecking);
  Row good = end(next, "Success!");
  struct Case {
    const char* what;
    Row row;
    bool marked;
    std::string status;
  } cases[] = {
      {"failed", failed, true, "0 running, 0 ok, 1 failed"},
      {"its board being taken out", removing, true, "0 running, 0 ok, 1 failed; last failed: 33"},
      {"the socket empty", waiting, true, "0 running, 0 ok, 1 failed; last failed: 33"},
      {"the next board on it", next, true, "1 running, 0 ok, 1 failed; last failed: 33"},
      {"that board good", good, false, "0 running, 1 ok, 1 failed"},
      {"the good board taken out", to(good, Phase::kRemoving), false, "0 running, 1 ok, 1 failed"},
      {"cut short after the failure", to(end(next, std::string(kCutShortOutcome)), Phase::kWaiting),
       true, "0 running, 0 ok, 1 failed, 1 cut short; last failed: 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Among 40 sockets on 24 lines, the others waiting: only a marked row is sure to show.
    ViewState view;
    view.rows = Pictured(std::string(40, 'w'));
    view.rows[33] = c.row;
    std::vector<std::string> lines = RenderView(view, At(5000), 80, 24);
    bool marked = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("\x1b[1;31m! 33  ttyM33");
    });
    EXPECT_EQ(marked, c.marked) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[lines.size() - 2], c.status);
  }
  // Many such sockets on a narrow screen: the first ones, and how many more.
  ViewState view;
  view.rows = Pictured(std::string(40, 'w'));
  for (Row& row : view.rows)
    row = to(to(end(row, "Upload Failed!"), Phase::kRemoving), Phase::kWaiting);
  std::vector<std::string> lines = RenderView(view, At(5000), 60, 24);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "0 running, 0 ok, 40 failed; last failed: 0, 1, 2 +37 more");
}

// In watch mode a board another program kept from its port got nothing: it stays in, and
// the operator is told to close the program, not to take the board out. It counts as not
// started, no upload and no failure.
TEST(ViewRender, AHeldPortKeepsItsBoardIn) {
  struct Case {
    std::string outcome, diagnosis;
  } cases[] = {
      {std::string(kHeldOutcome), "held by pid 717 (cat)"},
      {std::string(kHeldOutcome), "locked through /var/lock/LCK..ttyM3 by pid 717 (cat)"},
      {"Error opening device : /dev/ttyM3", "held by pid 717 (cat)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnosis);
    Row done = MakeRow(3, Phase::kDone);
    done.outcome = c.outcome;
    done.diagnosis = c.diagnosis;
    CountEnd(done);
    Row held = done;
    held.phase = Phase::kRemoving;
    const std::string told = c.diagnosis + ": close it; the board stays in";
    ViewState view;
    view.colour = false;
    view.rows = {held};
    std::vector<std::string> lines = RenderView(view, At(5000), 120);
    EXPECT_EQ(lines[2], "-  3  ttyM3 -> ttyUSB3  " + told);
    EXPECT_EQ(lines[3], "0 running, 0 ok, 0 failed, 1 not started");
    EXPECT_EQ(Untimed(PlainEvents(done, held, Wall(0))),
              std::vector<std::string>{"port 3: " + told + "\n"});
  }
}

// In plain lines a silent upload is told once at 10 s, then each minute more, from the
// last time skarn printed anything.
TEST(PlainText, ASilentUploadIsToldAtTenSecondsThenEachMinute) {
  Row row = MakeRow(4, Phase::kUploading);
  row.last_output = At(2000);
  Row done = Done(4, "Success!");
  struct Case {
    const Row& row;
    long long since, now;
    std::string line;
  } cases[] = {
      {row, 5000, 11900, ""},
      {row, 11900, 12000, "port 4: silent for 10 s\n"},
      {row, 12000, 13000, ""},
      {row, 5000, 13000, "port 4: silent for 10 s\n"},
      {row, 71000, 72500, "port 4: silent for 70 s\n"},
      {row, 12000, 200000, "port 4: silent for 190 s\n"},
      {done, 11900, 12000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    std::optional<std::string> line = PlainSilence(c.row, At(c.since), At(c.now), Wall(0));
    EXPECT_EQ(line ? Untimed({*line})[0] : "", c.line);
  }
}

// A board cut short by the station is not a board that failed: counted apart, its own
// word in the plain lines, yet in sight and under the view like a failure.
TEST(PlainText, CutShortIsToldApartFromFailed) {
  std::vector<Row> rows = Pictured("ofcc");
  EXPECT_EQ(Tally(rows), "1 ok, 1 failed: 1; 2 cut short");
  EXPECT_EQ(Untimed({PlainVerdict(rows[2], Wall(0))}),
            std::vector<std::string>{"port 2: cut short: (cut short by skarn-station)\n"});
  EXPECT_EQ(ViewSummary(rows),
            "port 1: FAILED: Upload Failed!\nport 2: cut short: (cut short by skarn-station)\n"
            "port 3: cut short: (cut short by skarn-station)\n1 ok, 1 failed: 1; 2 cut short\n");
  ViewState view;
  view.rows = rows;
  EXPECT_EQ(RenderView(view, At(5000), 80)[6], "0 running, 1 ok, 1 failed, 2 cut short");
  rows[3].passed = 4;
  EXPECT_EQ(Untimed({PlainShift(rows[3], Wall(0))}),
            std::vector<std::string>{"port 3: 5 uploads, 4 ok, 0 failed, 1 cut short\n"});
  EXPECT_EQ(ShiftTally(rows), "shift: 8 uploads, 5 ok, 1 failed: 1; 2 cut short");
}

// An upload that has printed nothing for 10 s says for how long, where its phase was.
TEST(ViewRender, ASilentUploadSaysForHowLong) {
  ViewState view;
  view.colour = false;
  view.rows = {MakeRow(0, Phase::kUploading)};
  view.rows[0].percent = 50;
  view.rows[0].uploading_since = At(1000);
  view.rows[0].last_output = At(3000);
  EXPECT_EQ(RenderView(view, At(12900), 80)[2],
            "   0  ttyM0 -> ttyUSB0  uploading      [#####.....]  50.00%  00:12    00:12");
  std::vector<std::string> lines = RenderView(view, At(15400), 80);
  EXPECT_EQ(lines[2],
            "?  0  ttyM0 -> ttyUSB0  silent 00:12   [#####.....]  50.00%  00:14    00:14");
  EXPECT_EQ(lines[3], "1 running, 0 ok, 0 failed, 1 silent");
  // Narrower, the phase says silent and the row's mark that it needs a look.
  EXPECT_EQ(RenderView(view, At(15400), 50)[2], "?  0  ttyM0  silent    50.00%  00:14    00:14");
}

// The columns keep their places for the whole run: a board at any sync try, an upload
// silent for seconds or hours, a node that comes to resolve to a device, move nothing.
TEST(ViewRender, TheColumnsDoNotMove) {
  Row running = MakeRow(0, Phase::kUploading);
  running.percent = 50;
  running.uploading_since = At(1000);
  running.last_output = At(40000);
  auto stuck = [](int tries) {
    Row row = MakeRow(1, Phase::kSynchronising);
    row.sync_timeouts = tries;
    row.last_output = At(40000);
    return row;
  };
  Row silent = MakeRow(1, Phase::kUploading), silent_long = silent;
  silent.last_output = At(30000);
  silent_long.started = silent_long.last_output = At(-4000000);
  Row unresolved = MakeRow(1, Phase::kWaiting);
  unresolved.device.reset();
  struct Case {
    const char* what;
    Row other;
  } cases[] = {
      {"sync try 16", stuck(15)},
      {"sync try 257", stuck(300)},
      {"silent 00:10", silent},
      {"silent an hour", silent_long},
  };
  for (int width : {80, 60, 50}) {
    SCOPED_TRACE(width);
    // The first frame: the other port's node does not resolve yet.
    ViewState view;
    view.colour = false;
    view.rows = {running, unresolved};
    KeepWidths(view);
    std::vector<std::string> first = RenderView(view, At(41000), width);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      view.rows = {running, c.other};
      KeepWidths(view);
      std::vector<std::string> lines = RenderView(view, At(41000), width);
      EXPECT_EQ(lines[1], first[1]);
      EXPECT_EQ(lines[2], first[2]);
      ExpectUnder(lines[1], "LEFT", lines[3], "--:--");
    }
  }
}

TEST(ViewRender, ControlCharactersAreShownEscaped) {
  ViewState view;
  view.colour = false;
  Row row = Done(4, "\x1b[2J\x1b[31mgone\\\x7f\xc3\xa9");
  row.device = "/dev/pts/\t9";
  view.rows = {row};
  std::vector<std::string> lines = RenderView(view, At(5000), 80);
  EXPECT_EQ(lines[2], "!  4  ttyM4 -> pts/\\x099  00:01  \\x1b[2J\\x1b[31mgone\\\\\\x7f\\xc3\\xa9");
  EXPECT_EQ(Untimed(PlainEvents(MakeRow(4, Phase::kUploading), row, Wall(5000))),
            std::vector<std::string>{
                "port 4: done, FAILED: \\x1b[2J\\x1b[31mgone\\\\\\x7f\\xc3\\xa9 (1.0 s)\n"});
}

TEST(ViewRender, TheViewNeedsRoom) {
  EXPECT_FALSE(ViewFits(16, 30, 5));
  EXPECT_FALSE(ViewFits(16, 39, 24));
  EXPECT_FALSE(ViewFits(16, 80, 7));
  EXPECT_TRUE(ViewFits(16, 40, 8));
  EXPECT_TRUE(ViewFits(1, 80, 6));
  EXPECT_TRUE(ViewFits(16, 80, 0));  // a terminal that does not say
}

TEST(ViewRender, RepaintRewritesOnlyWhatChanged) {
  EXPECT_EQ(RepaintView({}, {"a", "b"}), "\ra\x1b[K\n\rb\x1b[K\n\x1b[J");
  EXPECT_EQ(RepaintView({"a", "b", "c"}, {"a", "B", "c"}), "\r\x1b[3A\n\rB\x1b[K\n\n\x1b[J");
  EXPECT_EQ(RepaintView({"a", "b", "c"}, {"a", "b"}), "\r\x1b[3A\n\n\x1b[J");
}

TEST(PlainText, PhasesAndTenPercentSteps) {
  Row waiting = MakeRow(2, Phase::kWaiting);
  Row checking = MakeRow(2, Phase::kChecking);
  Row synchronising = MakeRow(2, Phase::kSynchronising);
  Row uploading = MakeRow(2, Phase::kUploading);
  uploading.percent = 8;
  Row later = uploading;
  later.percent = 34.5;
  Row done = later;
  done.percent = 100;
  done.phase = Phase::kDone;
  done.outcome = "Success!";
  done.ok = true;
  done.ended = At(13345);
  WallTime now = Wall(20000);
  EXPECT_EQ(Untimed(PlainEvents(waiting, checking, now)),
            std::vector<std::string>{"port 2: checking (/dev/ttyM2 -> /dev/ttyUSB2)\n"});
  // Synchronising is told once a try goes unanswered, not before: the port may never open.
  EXPECT_EQ(Untimed(PlainEvents(checking, synchronising, now)), std::vector<std::string>{});
  EXPECT_EQ(Untimed(PlainEvents(synchronising, uploading, now)),
            std::vector<std::string>{"port 2: uploading\n"});
  EXPECT_EQ(Untimed(PlainEvents(uploading, later, now)), std::vector<std::string>{"port 2: 30%\n"});
  EXPECT_EQ(Untimed(PlainEvents(later, later, now)), std::vector<std::string>{});
  // A lost record is told once, not again as its row moves on.
  Row lost = done;
  lost.record_error = "No space left on device";
  Row removing = lost;
  removing.phase = Phase::kRemoving;
  EXPECT_EQ(Untimed(PlainEvents(done, lost, now)),
            std::vector<std::string>{"port 2: NOT RECORDED: No space left on device\n"});
  EXPECT_EQ(Untimed(PlainEvents(lost, removing, now)),
            std::vector<std::string>{"port 2: take the board out\n"});
  EXPECT_EQ(Untimed(PlainEvents(later, done, now)),
            (std::vector<std::string>{"port 2: 100%\n", "port 2: done, ok: Success! (12.3 s)\n"}));
  EXPECT_EQ(Untimed({PlainVerdict(done, now)}), std::vector<std::string>{"port 2: ok: Success!\n"});
  // The time stamp is the event's.
  EXPECT_EQ(PlainEvents(later, done, Wall(13345))[1].substr(0, 24), IsoTime(Wall(13345)));
}

// A board waiting for its serial number, and one a station before finished: the row says so
// in place of its phase, in the view and once in the plain lines.
TEST(PlainText, ARowsNoteStandsForItsPhase) {
  Row empty = MakeRow(2, Phase::kWaiting);
  Row waiting = empty;
  waiting.note = "waiting for the serial numbers file (locked by pid 4242 (flock))";
  Row finished = MakeRow(3, Phase::kWaiting);
  Row flashed = finished;
  flashed.phase = Phase::kRemoving;
  flashed.note = "already flashed (serial 1015): take the board out";
  WallTime now = Wall(20000);
  EXPECT_EQ(Untimed(PlainEvents(empty, waiting, now)),
            std::vector<std::string>{"port 2: " + waiting.note + "\n"});
  EXPECT_EQ(Untimed(PlainEvents(waiting, waiting, now)), std::vector<std::string>{});
  EXPECT_EQ(Untimed(PlainEvents(finished, flashed, now)),
            std::vector<std::string>{"port 3: " + flashed.note + "\n"});
  ViewState view;
  view.rows = {waiting, flashed};
  // Wrapped under the phase column where it is longer than the room, never cut.
  std::vector<std::string> lines = RenderView(view, At(5000), 80);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "   2  ttyM2 -> ttyUSB2  waiting for the serial numbers file (locked by");
  EXPECT_EQ(lines[3], "                        pid 4242 (flock))");
  EXPECT_EQ(lines[4], "   3  ttyM3 -> ttyUSB3  " + flashed.note);
}

TEST(PlainText, SyncTriesFailuresAndTheirPercentage) {
  Row before = MakeRow(5, Phase::kSynchronising);
  std::vector<std::string> said;
  for (int timeouts = 1; timeouts <= 60; ++timeouts) {
    Row after = before;
    after.sync_timeouts = timeouts;
    for (const std::string& line : Untimed(PlainEvents(before, after, Wall(0))))
      said.push_back(line);
    before = after;
  }
  EXPECT_EQ(said,
            (std::vector<std::string>{"port 5: synchronising, no answer yet: try 2/257\n",
                                      "port 5: sync try 26/257\n", "port 5: sync try 51/257\n"}));
  Row failed = MakeRow(5, Phase::kDone);
  failed.percent = 43.75;
  failed.outcome = "Upload Failed!";
  failed.ended = At(3000);
  EXPECT_EQ(Untimed({PlainVerdict(failed, Wall(0))}),
            std::vector<std::string>{"port 5: FAILED: Upload Failed! at 43.75%\n"});
  Row busy = Done(9, "Error opening device : /dev/ttyM9");
  busy.diagnosis = "held by pid 42 (minicom)";
  EXPECT_EQ(Untimed({PlainVerdict(busy, Wall(0))}),
            std::vector<std::string>{
                "port 9: not started: Error opening device : /dev/ttyM9 (held by pid 42 "
                "(minicom))\n"});
}

TEST(PlainText, TheTallyNamesTheFailedPorts) {
  std::vector<Row> rows;
  for (int port = 0; port < 16; ++port)
    rows.push_back(
        Done(port, port == 4 || port == 7 || port == 12 ? "Upload Failed!" : "Success!"));
  EXPECT_EQ(Tally(rows), "13 ok, 3 failed: 4, 7, 12");
  rows[2].record_error = "No space left on device";
  rows[2].unrecorded = 1;
  EXPECT_EQ(Tally(rows), "13 ok, 3 failed: 4, 7, 12; 1 NOT RECORDED: 2");
  rows[3].passed = 5;
  rows[3].failed = 2;
  EXPECT_EQ(ShiftTally(rows), "shift: 22 uploads, 17 ok, 5 failed: 3, 4, 7, 12; 1 NOT RECORDED: 2");
  // Under the view, a whole line for each failed port, then the tally.
  EXPECT_EQ(ViewSummary({rows[0], rows[4]}), "port 4: FAILED: Upload Failed!\n1 ok, 1 failed: 4\n");
}

// The socket test over the rows after each upload: eight sockets of 30 uploads, port 3
// failing 12. Before 20 uploads a side it names nothing; it names port 3 once the figures
// say so, on its row (a mark and a line under the view that a short screen keeps) and in
// one plain line; when port 3 recovers it is unmarked at the test's word, said once.
TEST(SocketTest, NamedDuringTheShiftAndUnmarkedWhenItRecovers) {
  std::vector<Row> rows;
  for (int port = 0; port < 8; ++port) rows.push_back(MakeRow(port, Phase::kWaiting));
  std::vector<std::string> plain;
  // An upload ends on the port: the rows counted, the test run, the plain lines said.
  auto end = [&](int port, bool ok) {
    Row before = rows[port];
    rows[port].outcome = ok ? "Success!" : "Upload Failed!";
    rows[port].ok = ok;
    CountEnd(rows[port]);
    std::vector<std::optional<socket_test::Standout>> verdicts = SocketVerdicts(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
      Row was = i == size_t(port) ? before : rows[i];
      rows[i].standout = verdicts[i];
      for (const std::string& line : PlainEvents(was, rows[i], Wall(0)))
        if (line.find("stands out") != std::string::npos) plain.push_back(line);
    }
  };
  // Boards that got nothing and uploads cut short are no part of the test.
  for (int k = 0; k < 40; ++k) {
    rows[3].outcome = k % 2 ? std::string(kHeldOutcome) : std::string(kCutShortOutcome);
    CountEnd(rows[3]);
  }
  EXPECT_FALSE(SocketVerdicts(rows)[3]);
  // 19 uploads each, port 3 failing 12 of them: too few to tell.
  for (int k = 0; k < 19; ++k)
    for (int port = 0; port < 8; ++port) end(port, !(port == 3 && k < 12) && !(port == 0 && k < 2));
  EXPECT_FALSE(rows[3].standout);
  EXPECT_EQ(plain, std::vector<std::string>{});
  for (int k = 19; k < 30; ++k)
    for (int port = 0; port < 8; ++port) end(port, true);
  ASSERT_TRUE(rows[3].standout);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].standout.has_value(), i == 3) << i;
  const std::string named =
      "port 3 stands out: 12 of 30 failed, the others 2 of 210 (p = 1.2e-10); check the socket";
  EXPECT_EQ(StandoutText(rows[3]), named);
  // Said once, as it began to stand out with its 20th upload.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(Untimed(plain)[0].starts_with("port 3 stands out: 12 of 20 failed, the others 2 of "))
      << plain[0];

  // On a screen far too short for its rows the socket keeps its row, its mark and its line.
  std::vector<Row> shown = rows;
  for (int port = 8; port < 40; ++port) shown.push_back(Done(port, "Upload Failed!"));
  ViewState view{"skarn-station: fw.hex", shown, "", false, {}};
  std::vector<std::string> lines = RenderView(view, At(5000), 100, 12);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("*  3  ttyM3"); }),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), named), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_NE(ViewSummary(rows).find("\n" + named + "\n"), std::string::npos);

  // Good uploads on port 3 until the test lets it go: unmarked then, and said once.
  plain.clear();
  int good = 0;
  while (rows[3].standout && good < 1000) {
    end(3, true);
    ++good;
  }
  EXPECT_FALSE(rows[3].standout);
  end(3, true);
  EXPECT_EQ(Untimed(plain), std::vector<std::string>{"port 3 no longer stands out\n"});
}

}  // namespace
