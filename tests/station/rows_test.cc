// From skarn's output to what the operator sees, without processes or clocks: the rows the
// output makes, the live view drawn from them at a given size, and the plain lines.
#include <gtest/gtest.h>

#include "station/station.h"
#include "tests/station/stamps.h"
#include "tests/support/lines.h"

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
  (row.ok ? row.passed : row.failed) = 1;
  return row;
}

ViewState ThreeRows() {
  ViewState view;
  view.title = "skarn-station: fw.hex";
  view.colour = false;
  Row uploading = MakeRow(0, Phase::kUploading);
  uploading.percent = 25;
  uploading.uploading_since = At(11000);  // after 10 s of synchronising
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
      {60, "PORT  NODE                PHASE   DONE     ELAPSED  LEFT",
       "   0  ttyM0 -> ttyUSB0    upload   25.00%  00:40    01:30"},
      {50, "PORT  NODE    PHASE   DONE     ELAPSED  LEFT",
       "   0  ttyM0   upload   25.00%  00:40    01:30"},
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
  view.rows.push_back(stuck);
  std::vector<std::string> wide = RenderView(view, At(41000), 80);
  EXPECT_EQ(wide[5],
            "?  7  ttyM7 -> ttyUSB7    sync try 37/257  [..........]   0.00%  00:40    --:--");
  EXPECT_EQ(wide[6], "2 running, 1 ok, 1 failed, 1 not answering");
  std::vector<std::string> narrow = RenderView(view, At(41000), 50);
  EXPECT_EQ(narrow[5], "?  7  ttyM7   try 37/257    0.00%  00:40    --:--");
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
  EXPECT_EQ(Untimed(PlainEvents(later, done, now)),
            (std::vector<std::string>{"port 2: 100%\n", "port 2: done, ok: Success! (12.3 s)\n"}));
  EXPECT_EQ(Untimed({PlainVerdict(done, now)}), std::vector<std::string>{"port 2: ok: Success!\n"});
  // The time stamp is the event's.
  EXPECT_EQ(PlainEvents(later, done, Wall(13345))[1].substr(0, 24), IsoTime(Wall(13345)));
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
                "port 9: FAILED: Error opening device : /dev/ttyM9 (held by pid 42 (minicom))\n"});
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
  // Under a view that showed every row, the tally alone; under a short one, the failed too.
  EXPECT_EQ(ViewSummary({rows[0], rows[4]}, 24), "1 ok, 1 failed: 4\n");
  EXPECT_EQ(ViewSummary({rows[0], rows[4]}, 6),
            "port 4: FAILED: Upload Failed!\n1 ok, 1 failed: 4\n");
}

}  // namespace
