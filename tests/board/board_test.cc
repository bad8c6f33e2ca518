// The real skarn against simulated boards: its streams compared byte for byte, and the
// bytes the board received.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/board/harness.h"

namespace {

// Three records; the marks fall on k = 19 and 38, progress on 8, 16, 24, 32, 40 of 48.
const std::string kThreeRecords = WithChecksum("0400000001020304") + "\n" +
                                  WithChecksum("0400040005060708") + "\n" +
                                  WithChecksum("00000001") + "\n";
const std::string kThreeProgress = Progress({"16.67", "33.33", "50.00", "66.67", "83.33"});

const std::string kEndOnly = WithChecksum("00000001") + "\n";  // n = 10
const std::string kEndOnlyProgress = Progress("80.00");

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

std::string Wire(const std::string& hex) {
  return ":" + ContentOf(hex) + ":";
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

TEST(BoardUpload, EmptyContentSendsOnlyTheClosingMark) {
  SKIP_WITHOUT_BOARDS();
  BoardRun r = UploadThroughSim(":", {});
  EXPECT_EQ(r.run.out, kHead + kSynced + kSuccess);
  EXPECT_EQ(r.received, "::");
  EXPECT_EQ(r.image, "");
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

TEST(BoardPort, ArgumentFormsAndNodesThatCannotBeOpened) {
  SKIP_WITHOUT_BOARDS();
  const std::string ok = kSynced + kSuccess;
  struct Case {
    std::string arg;
    std::vector<std::string> sim;
    std::string tail;  // after the load lines
  } cases[] = {
      {"abc", {"--port", "0"}, ok},
      {"3x", {"--port", "3"}, ok},
      {" +7", {"--port", "7"}, ok},
      {"-1", {"--port", "0"}, OpenError("/dev/ttyM-1")},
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

std::map<std::string, unsigned long> ParseTermios(const std::string& text) {
  std::map<std::string, unsigned long> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    fields[line.substr(0, eq)] = std::stoul(line.substr(eq + 1), nullptr, 0);
  }
  return fields;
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
  } cases[] = {
      {{"--at", "3:star"}, kThreeProgress + kSuccess, full},
      {{"--at", "11:0x00"}, first + kUploadError, upto(11)},
      {{"--at", "11:zero"}, first + kUploadError, upto(11)},
      {{"--at", "11:double"}, first + ReadError(2), upto(11)},
      // A read that meets the hang-up half done fails (EIO) instead of reading the end.
      {{"--at", "11:hangup"}, first + ReadError(0), upto(11), first + ReadError(-1)},
      // The second record's mark (k = 19): the rest is not sent, one closing ':' is.
      {{"--refuse-record", "2"}, first + Progress("33.33") + kFailed, upto(20) + ":"},
      {{"--at", "50:silent"}, kThreeProgress + kTimeOut + kSuccess, full},
      {{"--at", "50:double"}, kThreeProgress + ReadError(2), full},
  };
  for (const Case& c : cases) {
    BoardRun r = UploadThroughSim(kThreeRecords, c.sim);
    std::string label = c.sim[0] + " " + c.sim[1];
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
  // The first digit's answer, the zero byte, comes after the host's time-out. XOFF holds
  // the host in printing its time-out line, so the late byte is surely waiting when the
  // next exchange begins; taken as an answer, it would end the upload.
  PtyRun run = StartOnPty({kBoardSim, "--verbose", "--received", received, "--at", "2:zero:2500",
                           "--", kSkarn, fw, "0"},
                          /*ixon=*/true);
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

TEST(BoardAnswers, ProgressShowsWhileTheBoardPauses) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", HundredDigits());
  // Byte 10 is the digit right after the first progress line.
  PtyRun run = StartOnPty({kBoardSim, "--at", "10:normal:1500", "--", kSkarn, fw, "0"},
                          /*ixon=*/false);
  EXPECT_TRUE(ReadUntil(run.out, run.out_seen, Progress("8.00")));
  EXPECT_EQ(waitpid(run.pid, nullptr, WNOHANG), 0) << "the upload should still be running";
  EXPECT_EQ(run.out_seen, kHead + kSynced + Progress("8.00"));
  EXPECT_EQ(Finish(run), 0);
  EXPECT_EQ(run.out_seen, kHead + kSynced + kHundredProgress + kSuccess);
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
  BoardRun r = UploadThroughSim(hex, {}, "0", 240);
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
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to become an ordinary user";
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
  RunResult r = ::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sim,
                       "--received", received, "--", skarn, fw, "0"});
  if (r.status == 125) GTEST_SKIP() << "no user namespaces here: " << r.err;
  EXPECT_EQ(r.out, kHead + kSynced + kThreeProgress + kSuccess);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(received), Wire(kThreeRecords));
}

}  // namespace
