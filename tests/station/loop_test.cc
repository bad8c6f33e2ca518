// The station's loop without its processes and signals: the stop rules as a step over a clock
// the test sets, the printers told what happened, and standard output that never blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "station/rows/steps.h"
#include "station/rows/stop.h"
#include "station/screen/printer.h"
#include "station/screen/view.h"
#include "tests/station/stamps.h"

using namespace station;

namespace {

using std::chrono::milliseconds;

const SteadyTime kT0 = SteadyTime() + std::chrono::hours(1);

// Signals, and the end of the grace, at times after the first; what each step decides.
TEST(StopRules, EachStopAsAStep) {
  enum Step { kStop, kQuit, kGrace };
  struct Event {
    Step step;
    int at_ms;
    StopAct act;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int stops;
  } cases[] = {
      {"the first stop lets them finish", {{kStop, 0, StopAct::kFinish}}, 1},
      {"the same stop delivered twice",
       {{kStop, 0, StopAct::kFinish}, {kStop, 499, StopAct::kNone}},
       1},
      {"a second stop half a second on",
       {{kStop, 0, StopAct::kFinish}, {kStop, 500, StopAct::kTerminate}},
       2},
      {"a repeat does not move the window",
       {{kStop, 0, StopAct::kFinish},
        {kStop, 400, StopAct::kNone},
        {kStop, 600, StopAct::kTerminate}},
       2},
      {"the grace runs a second from the second stop",
       {{kStop, 0, StopAct::kFinish},
        {kGrace, 300, StopAct::kNone},
        {kStop, 600, StopAct::kTerminate},
        {kGrace, 1599, StopAct::kNone},
        {kGrace, 1600, StopAct::kKill},
        {kGrace, 5000, StopAct::kNone}},
       2},
      {"a third stop kills at once",
       {{kStop, 0, StopAct::kFinish},
        {kStop, 600, StopAct::kTerminate},
        {kStop, 700, StopAct::kKill}},
       3},
      {"a quit counts as two", {{kQuit, 0, StopAct::kQuit}, {kStop, 600, StopAct::kKill}}, 3},
      {"a quit is never taken as a repeat",
       {{kStop, 0, StopAct::kFinish}, {kQuit, 10, StopAct::kQuit}, {kGrace, 5000, StopAct::kNone}},
       2},
      {"a quit after the second stop",
       {{kStop, 0, StopAct::kFinish},
        {kStop, 600, StopAct::kTerminate},
        {kQuit, 700, StopAct::kQuit}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopState state;
    for (const Event& e : c.events) {
      SteadyTime now = kT0 + milliseconds(e.at_ms);
      StopAct act = e.step == kGrace
                        ? EndGrace(state, now)
                        : TakeStop(state, e.step == kQuit ? StopKind::kQuit : StopKind::kStop, now);
      EXPECT_EQ(act, e.act) << "at " << e.at_ms << " ms";
    }
    EXPECT_EQ(state.stops, c.stops);
    EXPECT_EQ(state.first_stop, kT0);
  }
}

// A new upload on a socket keeps nothing of the last one but the port's counts; a socket
// whose board was taken out keeps nothing of that board.
TEST(RowSteps, ANewUploadAndAnEmptySocketStartClean) {
  Row done;
  done.port = 3;
  done.node = "/dev/ttyM3";
  done.device = "/dev/ttyUSB3";
  done.phase = Phase::kDone;
  done.percent = 43.75;
  done.outcome = "Upload Failed!";
  done.sync_timeouts = 40;
  done.diagnosis = "held by pid 7 (cat)";
  done.record_error = "No space left on device";
  done.failed = 1;
  done.unrecorded = 1;
  done.serial = 1003;
  done.board_sha256 = std::string(64, 'a');
  WallTime wall = WallClock::now();
  Row next = RowStarted(done, kT0, wall);
  EXPECT_EQ(next.phase, Phase::kChecking);
  EXPECT_FALSE(next.percent);
  EXPECT_EQ(next.outcome, "");
  EXPECT_EQ(next.sync_timeouts, 0);
  EXPECT_FALSE(next.diagnosis);
  EXPECT_EQ(next.record_error, "");
  EXPECT_FALSE(next.device);
  EXPECT_FALSE(next.serial);  // not yet the next board's, nor the last one's any more
  EXPECT_FALSE(next.board_sha256);
  EXPECT_EQ(next.started, kT0);
  EXPECT_EQ(next.last_output, kT0);
  EXPECT_EQ(next.started_wall, wall);
  EXPECT_EQ(next.failed, 1);
  EXPECT_EQ(next.unrecorded, 1);
  Row empty = RowEmptied(done);
  EXPECT_EQ(empty.phase, Phase::kWaiting);
  EXPECT_FALSE(empty.device);
  EXPECT_EQ(empty.outcome, "Upload Failed!");  // the socket's last result stays in sight
}

// A pipe the test reads when it chooses, and an outlet writing to it.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    fcntl(read, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(read);
    close(write);
  }
  std::string Drain() {
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
    return all;
  }
};

std::vector<Row> TwoRows() {
  std::vector<Row> rows(2);
  rows[0].port = 3;
  rows[0].node = "/dev/ttyM3";
  rows[1].port = 4;
  rows[1].node = "/dev/ttyM4";
  return rows;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// What happened, told to the plain lines: each thing once, stamped with when it happened.
TEST(Printers, PlainLinesTellEachThingOnce) {
  Pipe pipe;
  Outlet out(pipe.write);
  std::vector<Row> rows = TwoRows();
  std::unique_ptr<Printer> printer = MakePlainLines(rows, true, out);
  WallTime when = WallTime() + std::chrono::hours(24 * 365 * 57);  // in 2026
  printer->Opening("skarn-station: image fw.hex", when);
  Row before = rows[0];
  rows[0].phase = Phase::kChecking;
  printer->Moved(0, before, when);
  printer->Stopped(StopAct::kFinish, 1, when);
  printer->Stopped(StopAct::kKill, 1, when);  // nothing to say
  printer->Stopped(StopAct::kTerminate, 1, when);
  printer->Note("cannot write the metrics file m.prom: No space left on device", when);
  printer->Note("", when);  // the metrics file is written again
  std::string text = pipe.Drain();
  EXPECT_EQ(Untimed(LinesOf(text)),
            (std::vector<std::string>{
                "skarn-station: image fw.hex", "port 3: waiting for a board",
                "port 4: waiting for a board", "port 3: checking (/dev/ttyM3)",
                "stopping: no new uploads, 1 running finish; a second signal ends them",
                "ending 1 running upload",
                "cannot write the metrics file m.prom: No space left on device"}));
  EXPECT_TRUE(text.starts_with(IsoTime(when) + " ")) << text;
}

// The live view says a stop with the same words, counting what still runs at each frame, and
// is drawn when due on the clock it is given, not more often.
TEST(Printers, TheLiveViewSaysTheStopAndIsDrawnWhenDue) {
  Pipe pipe;
  Outlet out(pipe.write);  // a pipe: 80 columns and no height, as a terminal that does not say
  std::vector<Row> rows = TwoRows();
  rows[0].phase = rows[1].phase = Phase::kUploading;
  std::unique_ptr<Printer> printer = MakeLiveView(rows, "skarn-station: fw.hex", false, out);
  WallTime wall = WallClock::now();
  printer->Tick(kT0, wall);
  EXPECT_NE(pipe.Drain().find("skarn-station: fw.hex"), std::string::npos);
  printer->Stopped(StopAct::kFinish, 2, wall);
  ASSERT_TRUE(printer->Due());
  EXPECT_EQ(*printer->Due(), kT0 + milliseconds(100));
  printer->Tick(kT0 + milliseconds(99), wall);
  EXPECT_EQ(pipe.Drain(), "") << "drawn before it was due";
  // Row i's upload ends well, and the printer is told.
  auto succeed = [&](size_t i) {
    Row before = rows[i];
    rows[i].phase = Phase::kDone;
    rows[i].ok = true;
    rows[i].outcome = "Success!";
    rows[i].passed = 1;
    printer->Moved(i, before, wall);
  };
  succeed(1);
  printer->Tick(kT0 + milliseconds(100), wall);
  std::string frame = pipe.Drain();
  EXPECT_NE(frame.find("stopping: no new uploads, 1 running finish; a second signal ends them"),
            std::string::npos)
      << frame;
  // Nothing moved: the next frame is a second later, for the elapsed times.
  EXPECT_EQ(*printer->Due(), kT0 + milliseconds(1100));
  succeed(0);
  printer->Closing(kT0 + milliseconds(150), wall);
  std::string end = pipe.Drain();
  EXPECT_NE(end.find("Stopped."), std::string::npos) << end;
  EXPECT_TRUE(end.ends_with("2 ok, 0 failed\n")) << end;
}

// Standard output that takes nothing never holds the station up: plain lines wait up to the
// backlog, the rest are counted and said once the output moves again.
TEST(Printers, AnOutputThatTakesNothingNeverBlocks) {
  Pipe pipe;
  Outlet out(pipe.write);
  std::vector<Row> rows = TwoRows();
  std::unique_ptr<Printer> printer = MakePlainLines(rows, false, out);
  WallTime wall = WallClock::now();
  const std::string note(99, 'x');
  const int kLines = 3000;  // 300 kB: far more than the pipe and the backlog together
  for (int i = 0; i < kLines; ++i) printer->Note(note, wall);
  EXPECT_TRUE(out.Waiting());
  printer->Tick(kT0, wall);
  std::string seen = pipe.Drain();
  printer->Tick(kT0, wall);  // the output has moved: the count is said
  printer->Tick(kT0, wall);  // once
  while (out.Waiting()) {
    seen += pipe.Drain();
    printer->Tick(kT0, wall);
  }
  seen += pipe.Drain();
  std::vector<std::string> lines = Untimed(LinesOf(seen));
  std::smatch dropped;
  ASSERT_FALSE(lines.empty());
  std::string last = lines.back();
  ASSERT_TRUE(std::regex_match(
      last, dropped,
      std::regex(R"(skarn-station: (\d+) lines not shown: the output did not take them)")))
      << last;
  EXPECT_EQ(std::stol(dropped[1]) + long(lines.size()) - 1, kLines);
  EXPECT_GT(std::stol(dropped[1]), 0);
  for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i], note) << i;
}

// The backlog holds a line only when the whole line fits beside what waits: up to the bound
// and not a byte past it.
TEST(Printers, TheBacklogBoundCountsTheNewLine) {
  Pipe pipe;
  Outlet out(pipe.write);
  out.Push(std::string(size_t(fcntl(pipe.write, F_GETPIPE_SZ)) + kLineBacklog / 2, 'f'));
  int in_pipe = 0;
  ASSERT_EQ(ioctl(pipe.read, FIONREAD, &in_pipe), 0);
  ASSERT_TRUE(out.Waiting());
  size_t waiting = size_t(fcntl(pipe.write, F_GETPIPE_SZ)) + kLineBacklog / 2 - size_t(in_pipe);
  ASSERT_LT(waiting, kLineBacklog);
  size_t room = kLineBacklog - waiting;
  out.Line(std::string(room + 1, 'x'));  // one byte too many: dropped
  out.Line(std::string(room, 'y'));      // exactly the room: kept
  out.Line("z");                         // the backlog is full
  EXPECT_EQ(out.Dropped(), 2);
  std::string seen;
  while (out.Waiting()) {
    seen += pipe.Drain();
    out.Flush();
  }
  seen += pipe.Drain();
  EXPECT_EQ(seen.find('x'), std::string::npos);
  EXPECT_EQ(seen.find('z'), std::string::npos);
  EXPECT_TRUE(seen.ends_with(std::string(room, 'y')));
}

// A live view whose output is behind draws no frame until it has caught up, then the state
// as it is then: frames are condensed, never queued.
TEST(Printers, ALiveViewBehindCondensesItsFrames) {
  Pipe pipe;
  Outlet out(pipe.write);
  std::vector<Row> rows = TwoRows();
  std::unique_ptr<Printer> printer = MakeLiveView(rows, "t", false, out);
  WallTime wall = WallClock::now();
  // Fill the pipe: the first frame is taken in part.
  const std::string filler(1 << 20, 'f');
  out.Push(filler);
  ASSERT_TRUE(out.Waiting());
  SteadyTime now = kT0;
  for (int i = 0; i < 50; ++i) {
    Row before = rows[0];
    rows[0].phase = Phase::kUploading;
    rows[0].percent = i;
    printer->Moved(0, before, wall);
    now += milliseconds(100);
    printer->Tick(now, wall);
    EXPECT_FALSE(printer->Due()) << "a wake while the output is behind";
  }
  std::string seen;
  while (out.Waiting()) {
    seen += pipe.Drain();
    out.Flush();
  }
  seen += pipe.Drain();
  now += milliseconds(100);
  printer->Tick(now, wall);
  seen += pipe.Drain();
  EXPECT_EQ(seen.size(), filler.size() + seen.substr(filler.size()).size());
  std::string frames = seen.substr(filler.size());
  EXPECT_EQ(frames.find("48.00"), std::string::npos) << "a stale frame was queued";
  EXPECT_NE(frames.find("49.00"), std::string::npos) << frames;
}

// A pseudo-terminal of a given size, the test reading its other end.
struct Pty {
  int master = -1, slave = -1;
  Pty(unsigned short width, unsigned short height) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    Resize(width, height);
  }
  ~Pty() {
    close(slave);
    close(master);
  }
  void Resize(unsigned short width, unsigned short height) {
    winsize size{height, width, 0, 0};
    ioctl(master, TIOCSWINSZ, &size);
  }
  std::string Drain() {
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
    return all;
  }
};

// A view whose terminal shrinks below what it needs goes to plain lines, saying why, and
// draws again on a clean screen once the terminal has grown.
TEST(Printers, ATerminalTooSmallGetsPlainLinesUntilItGrows) {
  Pty pty(80, 24);
  Outlet out(pty.slave);
  std::vector<Row> rows = TwoRows();
  std::unique_ptr<Printer> printer = MakeLiveView(rows, "t", false, out);
  WallTime wall = WallClock::now();
  printer->Tick(kT0, wall);
  EXPECT_NE(pty.Drain().find("PORT"), std::string::npos);
  pty.Resize(30, 5);
  printer->Resized(wall);
  Row before = rows[0];
  rows[0].phase = Phase::kChecking;
  printer->Moved(0, before, wall);
  printer->Tick(kT0 + std::chrono::seconds(2), wall);
  std::string plain = pty.Drain();
  EXPECT_NE(plain.find("skarn-station: the terminal (30x5) is too small for the view; plain "
                       "lines until it grows"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find(" port 3: checking (/dev/ttyM3)"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("PORT"), std::string::npos) << plain;
  pty.Resize(80, 24);
  printer->Resized(wall);
  printer->Tick(kT0 + std::chrono::seconds(4), wall);
  std::string view = pty.Drain();
  EXPECT_TRUE(view.starts_with(ClearScreen())) << view;
  EXPECT_NE(view.find("PORT"), std::string::npos) << view;
}

// The view needs a terminal that can draw it.
TEST(Printers, TheViewOnlyOnATerminalThatDraws) {
  Pty pty(80, 24);
  Pipe pipe;
  struct Case {
    int fd;
    const char* term;
    bool live;
  } cases[] = {
      {pty.slave, "xterm", true}, {pty.slave, "dumb", false},   {pty.slave, nullptr, false},
      {pty.slave, "", false},     {pipe.write, "xterm", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WantsLiveView(c.fd, c.term), c.live)
        << (c.fd == pty.slave ? "pty " : "pipe ") << (c.term ? c.term : "(no TERM)");
}

}  // namespace
