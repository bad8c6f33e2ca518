// The real skarn against simulated boards: its streams compared byte for byte, and the
// bytes the board received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "serial/serial.h"
#include "tests/board/harness.h"

namespace {

using namespace std::literals;

// One record of 100 digits: no mark after the first.
std::string HundredDigits() {
  std::string body = "2D000000";
  for (int i = 0; i < 45; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", i);
    body += byte;
  }
  return WithChecksum(body) + "\n";
}
const std::string kHundredProgress =
    Progress({"8.00", "16.00", "24.00", "32.00", "40.00", "48.00", "56.00", "64.00", "72.00",
              "80.00", "88.00", "96.00"});

// A stream that holds the simulator's reports as well, with the reports taken out.
std::string WithoutSimReports(std::string seen) {
  const std::string prefix = "boardsim: ";  // the simulator's --verbose events
  for (size_t at; (at = seen.find(prefix)) != std::string::npos;)
    seen.erase(at, seen.find('\n', at) + 1 - at);
  return seen;
}

TEST(BoardUpload, RecordsArriveAsTheFileHasThem) {
  SKIP_WITHOUT_BOARDS();
  BoardRun r = UploadThroughSim(kThreeRecords, {});
  EXPECT_EQ(r.run.out, kHead + kSynced + kThreeProgress + kSuccess);
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(r.run.status, 0);
  EXPECT_EQ(r.received, Wire(kThreeRecords));
  EXPECT_EQ(r.image, kThreeRecords);
}

// The last content character completes the transfer, a record mark as well as a digit;
// then only the closing ':' follows. With no line end after a final ':', nothing of the
// buffer's zero bytes past the content may go out; a mark one before the end completes
// nothing, and the digit after it goes out too.
TEST(BoardUpload, TheLastCharacterCompletesTheTransfer) {
  SKIP_WITHOUT_BOARDS();
  struct Case {
    std::string hex;
    std::string progress;
    std::string image;
  } cases[] = {
      {":", "", ""},
      {kEndOnly + ":", Progress("72.73"), kEndOnly},
      {kEndOnly + ":0", Progress("66.67"), kEndOnly + ":0\n"},
  };
  for (const Case& c : cases) {
    BoardRun r = UploadThroughSim(c.hex, {});
    EXPECT_EQ(r.run.out, kHead + kSynced + c.progress + kSuccess) << c.hex;
    EXPECT_EQ(r.received, Wire(c.hex)) << c.hex;
    EXPECT_EQ(r.image, c.image) << c.hex;
  }
}

TEST(BoardUpload, ProgressAfterEveryEighthDigitButNeverAfterAMark) {
  SKIP_WITHOUT_BOARDS();
  // Marks at k = 13 and 32: 32 is a multiple of 8 and gets no line.
  const std::string mark_at_32 = WithChecksum("0100000041") + "\n" +
                                 WithChecksum("0400010001020304") + "\n" +
                                 WithChecksum("00000001") + "\n";
  struct Case {
    std::string hex;
    std::string progress;
  } cases[] = {
      {HundredDigits(), kHundredProgress},
      {mark_at_32, Progress({"19.05", "38.10", "57.14", "95.24"})},
  };
  for (const Case& c : cases) {
    BoardRun r = UploadThroughSim(c.hex, {});
    EXPECT_EQ(r.run.out, kHead + kSynced + c.progress + kSuccess) << c.hex;
    EXPECT_EQ(r.received, Wire(c.hex));
  }
}

// How the argument is read is the unit tests' table; here, that what it names is opened.
TEST(BoardPort, ArgumentNamesTheNodeAndNodesThatCannotBeOpened) {
  SKIP_WITHOUT_BOARDS();
  const std::string ok = kSynced + kSuccess;
  struct Case {
    std::string arg;
    std::vector<std::string> sim;
    std::string tail;  // after the load lines
  } cases[] = {
      {" +7", {"--port", "7"}, ok},
      {"5", {"--port", "0"}, OpenError("/dev/ttyM5")},
      {"0", {"--lock"}, OpenError("/dev/ttyM0")},  // busy: another holds the lock
  };
  for (const Case& c : cases) {
    BoardRun r = UploadThroughSim(":", c.sim, c.arg);
    EXPECT_EQ(r.run.out, kHead + c.tail) << "argument '" << c.arg << "'";
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.received, c.tail == ok ? "::" : "") << "argument '" << c.arg << "'";
  }
}

// A second upload to a port in use must find it busy, not share it: two hosts on one line
// would interleave their bytes in the board's flash. The first upload is held on its port
// with the line silent after the first digit and its output stopped by XOFF before the
// time-out line; the second starts only then, inside the simulator's namespace, when the
// test writes to a FIFO the script waits on.
TEST(BoardPort, SecondUploadFindsThePortBusy) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kEndOnly);
  std::string go = dir.path() + "/go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  const char* script =
      "\"$0\" \"$1\" 0 & read line < \"$2\"; \"$0\" \"$1\" 0 >&2; echo 'second done' >&2; wait";
  LiveRun run = StartOnPty({kBoardSim, "--received", dir.path() + "/received", "--at", "2:silent",
                            "--", "/bin/sh", "-c", script, kSkarn, fw, go},
                           OnPty::kHeldOutput);
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, kHead + kSynced));
  const char xoff = '\x13', xon = '\x11';
  EXPECT_EQ(write(run.out, &xoff, 1), 1);
  int fifo = open(go.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  EXPECT_EQ(write(fifo, "\n", 1), 1);
  close(fifo);
  EXPECT_TRUE(ReadUntil(run.err, run.err_seen, "second done\n")) << run.err_seen;
  EXPECT_EQ(write(run.out, &xon, 1), 1);
  EXPECT_EQ(Finish(run), 0);
  EXPECT_EQ(run.err_seen, kHead + OpenError("/dev/ttyM0") + "second done\n");
  EXPECT_EQ(run.out_seen, kHead + kSynced + kTimeOut + kEndOnlyProgress + kSuccess);
  EXPECT_EQ(ReadFile(dir.path() + "/received"), Wire(kEndOnly));
}

TEST(BoardLine, SettingsKeptByThePty) {
  SKIP_WITHOUT_BOARDS();
  // Two stop bits beforehand show that skarn clears them; flow control set beforehand stays.
  for (bool crtscts : {false, true}) {
    std::vector<std::string> sim = {"--cstopb"};
    if (crtscts) sim.push_back("--crtscts");
    BoardRun r = UploadThroughSim(":", sim);
    ASSERT_EQ(r.run.out, kHead + kSynced + kSuccess);
    auto tio = ParseTermios(r.termios);
    EXPECT_EQ(tio["ispeed"], 9600u);
    EXPECT_EQ(tio["ospeed"], 9600u);
    EXPECT_EQ(tio["c_cflag"] & CSTOPB, 0u);
    EXPECT_EQ(tio["c_cflag"] & (CREAD | CLOCAL), static_cast<unsigned long>(CREAD | CLOCAL));
    EXPECT_EQ(tio["c_cflag"] & CRTSCTS, crtscts ? CRTSCTS : 0u);
    EXPECT_EQ(tio["c_iflag"], static_cast<unsigned long>(IGNBRK));
    EXPECT_EQ(tio["c_oflag"], 0u);
    EXPECT_EQ(tio["c_lflag"], 0u);
    EXPECT_EQ(tio["VMIN"], 1u);
    EXPECT_EQ(tio["VTIME"], 5u);
  }
}

TEST(BoardSync, AttemptsUntilTheBoardIsReady) {
  SKIP_WITHOUT_BOARDS();
  const std::string uploaded = kSynced + kEndOnlyProgress + kSuccess;
  struct Case {
    std::vector<std::string> sim;
    std::string tail;
    int attempts;
    bool synced;
  } cases[] = {
      {{}, uploaded, 1, true},
      {{"--refuse-sync", "256"}, uploaded, 257, true},
      {{"--refuse-sync", "257"}, kNoSync, 257, false},
      {{"--silent-sync", "2"}, kTimeOut + kTimeOut + uploaded, 3, true},
  };
  for (const Case& c : cases) {
    BoardRun r = UploadThroughSim(kEndOnly, c.sim);
    std::string label = c.sim.empty() ? "a ready board" : c.sim[0] + " " + c.sim[1];
    EXPECT_EQ(r.run.out, kHead + c.tail) << label;
    std::string sync(c.attempts, ':');
    EXPECT_EQ(r.received, c.synced ? sync + ContentOf(kEndOnly) + ":" : sync) << label;
  }
}

TEST(BoardAnswers, WhatTheHostMakesOfEachAnswer) {
  SKIP_WITHOUT_BOARDS();
  // Received byte 1 is the sync ':', byte k + 1 the content character k, byte 50 the
  // closing ':'. Byte 11 is the digit at k = 10, after the first progress line.
  const std::string full = Wire(kThreeRecords);
  auto upto = [&full](size_t bytes) { return full.substr(0, bytes); };
  const std::string first = Progress("16.67");
  struct Case {
    std::vector<std::string> sim;
    std::string tail;  // after the synchronisation lines
    std::string received;
    std::string or_tail = "";  // where the kernel may give either
    std::vector<std::string> wrapper = {};
  } cases[] = {
      {{"--at", "3:star"}, kThreeProgress + kSuccess, full},
      {{"--at", "11:0x00"}, first + kUploadError, upto(11)},
      {{"--at", "11:zero"}, first + kUploadError, upto(11)},
      {{"--at", "11:double"}, first + ReadError(2), upto(11)},
      // A read that meets the hang-up half done fails (EIO) instead of reading the end.
      {{"--at", "11:hangup"}, first + ReadError(0), upto(11), first + ReadError(-1)},
      // A session leader whose port became its controlling terminal would die of the
      // hang-up's SIGHUP without a line.
      {{"--at", "11:hangup"},
       first + ReadError(0),
       upto(11),
       first + ReadError(-1),
       {"/usr/bin/setsid"}},
      // The second record's mark (k = 19): the rest is not sent, one closing ':' is.
      {{"--refuse-record", "2"}, first + Progress("33.33") + kFailed, upto(20) + ":"},
      // No answer to a record mark is a refusal as well.
      {{"--at", "20:silent"}, first + Progress("33.33") + kTimeOut + kFailed, upto(20) + ":"},
      {{"--at", "50:silent"}, kThreeProgress + kTimeOut + kSuccess, full},
      {{"--at", "50:double"}, kThreeProgress + ReadError(2), full},
  };
  for (const Case& c : cases) {
    BoardRun r = UploadThroughSim(kThreeRecords, c.sim, "0", {c.wrapper});
    std::string label = c.sim[0] + " " + c.sim[1];
    for (const std::string& word : c.wrapper) label += " under " + word;
    bool other = !c.or_tail.empty() && r.run.out == kHead + kSynced + c.or_tail;
    EXPECT_EQ(r.run.out, kHead + kSynced + (other ? c.or_tail : c.tail)) << label;
    EXPECT_EQ(r.run.err, "") << label;
    EXPECT_EQ(r.run.status, 0) << label;
    EXPECT_EQ(r.received, c.received) << label;
  }
}

TEST(BoardAnswers, LateAnswerIsNeverTakenForTheNextByte) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kEndOnly);
  std::string received = dir.path() + "/received";
  // The first digit's answer, the zero byte, comes a whole reply wait after the host's
  // wait for it ended: only a host that began waiting a full wait late could take it in
  // time. XOFF holds the host in printing its time-out line, so the late byte is surely
  // waiting when the next exchange begins; taken as an answer, it would end the upload.
  const std::string late = "2:zero:" + std::to_string(2 * kReplyTimeoutMs);
  LiveRun run = StartOnPty(
      {kBoardSim, "--verbose", "--received", received, "--at", late, "--", kSkarn, fw, "0"},
      OnPty::kHeldOutput);
  EXPECT_TRUE(ReadUntil(run.out, run.out_seen, kHead + kSynced));
  const char xoff = '\x13', xon = '\x11';
  EXPECT_EQ(write(run.out, &xoff, 1), 1);
  EXPECT_TRUE(ReadUntil(run.err, run.err_seen, "delayed answer sent (1 bytes) with 2 bytes"))
      << run.err_seen;
  EXPECT_EQ(write(run.out, &xon, 1), 1);
  EXPECT_EQ(Finish(run), 0);
  EXPECT_EQ(run.out_seen, kHead + kSynced + kTimeOut + kEndOnlyProgress + kSuccess);
  EXPECT_EQ(ReadFile(received), Wire(kEndOnly));
}

// The simulator's report that byte 10 arrived and skarn's output share one pty, so their
// order is the order of the writes: a progress line that waited in a buffer would come
// after the report. The board then holds its answer for half the host's wait.
TEST(BoardAnswers, ProgressShowsWhileTheBoardPauses) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", HundredDigits());
  // Byte 10 is the digit right after the first progress line.
  const std::string pause = "10:normal:" + std::to_string(kReplyTimeoutMs / 2);
  LiveRun run = StartOnPty({kBoardSim, "--verbose", "--at", pause, "--", kSkarn, fw, "0"},
                           OnPty::kBothStreams);
  EXPECT_EQ(Finish(run), 0);
  const std::string& seen = run.out_seen;
  size_t progress = seen.find(Progress("8.00"));
  size_t arrived = seen.find("port 0: byte 10: rule applied");
  ASSERT_NE(arrived, std::string::npos) << seen;
  EXPECT_LT(progress, arrived) << seen;
  EXPECT_EQ(WithoutSimReports(seen), kHead + kSynced + kHundredProgress + kSuccess);
}

// Standard streams that are closed, or a reader that has gone: the console lines must never
// reach the board, and the upload runs to its end with status 0.
TEST(BoardStreams, ClosedStreamsAndAVanishedReaderNeverStopTheUpload) {
  SKIP_WITHOUT_BOARDS();
  int dead[2];
  ASSERT_EQ(pipe2(dead, O_CLOEXEC), 0);
  close(dead[0]);  // a reader that went away before the first line
  auto shell = [](const char* redirections) {
    return std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" "s + redirections, "sh"};
  };
  struct Case {
    const char* name;
    SkarnLaunch launch;
    std::string out;
  } cases[] = {
      {"standard output closed", {shell(">&-")}, ""},
      {"output and error closed", {shell(">&- 2>&-")}, ""},
      {"all three closed", {shell("<&- >&- 2>&-")}, ""},
      {"standard input closed", {shell("<&-")}, kHead + kSynced + kThreeProgress + kSuccess},
      {"a reader gone", {{}, dead[1]}, ""},
  };
  for (const Case& c : cases) {
    BoardRun r = UploadThroughSim(kThreeRecords, {}, "0", c.launch);
    EXPECT_EQ(r.run.out, c.out) << c.name;
    EXPECT_EQ(r.run.err, "") << c.name;
    EXPECT_EQ(r.run.status, 0) << c.name;
    EXPECT_EQ(r.received, Wire(kThreeRecords)) << c.name;
  }
  close(dead[1]);
}

// About 64 KiB of records of 16 bytes each.
std::string LargeFile() {
  std::string hex;
  for (int address = 0; hex.size() < 64 * 1024 - 64; address += 16) {
    char body[64];
    std::snprintf(body, sizeof body, "10%04X00", address & 0xFFFF);
    std::string record = body;
    for (int i = 0; i < 16; ++i) {
      std::snprintf(body, sizeof body, "%02X", (address + i * 7) & 0xFF);
      record += body;
    }
    hex += WithChecksum(record) + "\n";
  }
  return hex + WithChecksum("00000001") + "\n";
}

TEST(BoardSpeed, InstantBoardTakesALargeFileWithoutATimeOut) {
  SKIP_WITHOUT_BOARDS();
  std::string hex = LargeFile();
  // 65 thousand pty round trips: seconds on a quiet machine, much longer on a busy one.
  SkarnLaunch launch;
  launch.limit = 4 * kHang;
  BoardRun r = UploadThroughSim(hex, {}, "0", launch);
  EXPECT_EQ(r.run.out.find("Time Out"), std::string::npos);
  EXPECT_TRUE(r.run.out.starts_with(kHead + kSynced));
  EXPECT_TRUE(r.run.out.ends_with(kSuccess));
  EXPECT_EQ(r.received, Wire(hex));
  EXPECT_EQ(r.image, hex);
}

TEST(BoardSpeed, BoardPacedAt9600Baud) {
  SKIP_WITHOUT_BOARDS();
  BoardRun r = UploadThroughSim(HundredDigits(), {"--pace"});
  EXPECT_EQ(r.run.out, kHead + kSynced + kHundredProgress + kSuccess);
  EXPECT_EQ(r.received, Wire(HundredDigits()));
}

TEST(BoardModes, SeveralBoardsAtOnce) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kThreeRecords);
  const char* script = "for p in 4 5 6; do \"$0\" \"$1\" $p > \"$2/out$p\" & done; wait";
  RunResult r =
      ::Run({kBoardSim, "--boards", "3", "--port", "4", "--received", dir.path() + "/received%d",
             "--", "/bin/sh", "-c", script, kSkarn, fw, dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (int port : {4, 5, 6}) {
    std::string p = std::to_string(port);
    EXPECT_EQ(ReadFile(dir.path() + "/out" + p), kHead + kSynced + kThreeProgress + kSuccess)
        << "port " << port;
    EXPECT_EQ(ReadFile(dir.path() + "/received" + p), Wire(kThreeRecords)) << "port " << port;
  }
}

TEST(BoardModes, NormalUserGetsBoardsThroughAUserNamespace) {
  // Run as an ordinary user, the test is that user; as root it becomes one.
  std::vector<std::string> as_user;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "as root, needs setpriv to become an ordinary user";
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  std::string fw = dir.Write("fw.hex", kThreeRecords);
  std::string received = dir.path() + "/received";
  // The build tree may sit where the ordinary user can't reach it (a checkout under a
  // private folder), so that user runs copies.
  std::string sim = dir.path() + "/skarn-boardsim";
  std::string skarn = dir.path() + "/skarn";
  std::filesystem::copy_file(kBoardSim, sim);
  std::filesystem::copy_file(kSkarn, skarn);
  std::vector<std::string> argv = as_user;
  argv.insert(argv.end(), {sim, "--received", received, "--", skarn, fw, "0"});
  RunResult r = ::Run(argv);
  if (r.status == 125) GTEST_SKIP() << "no user namespaces here: " << r.err;
  EXPECT_EQ(r.out, kHead + kSynced + kThreeProgress + kSuccess);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(received), Wire(kThreeRecords));
}

}  // namespace
