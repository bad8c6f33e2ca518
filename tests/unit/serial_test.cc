// The serial link: line settings, opening a node, and the one-byte exchange on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "serial/serial.h"
#include "serial/serial_core.h"
#include "tests/support/lines.h"
#include "tests/support/process.h"
#include "tests/unit/capture.h"
#include "tests/unit/pty.h"

namespace {

// Every flag and control character set, so that whatever is not cleared shows.
termios AllSet() {
  termios tio;
  std::memset(&tio, 0xFF, sizeof tio);
  for (int i = 0; i < NCCS; ++i) tio.c_cc[i] = cc_t(i + 1);
  return tio;
}

termios AllClear() {
  termios tio{};
  return tio;
}

TEST(BuildLineSettings, RawLineKeepsOtherControlFlags) {
  for (termios start : {AllSet(), AllClear()}) {
    termios tio = start;
    ASSERT_EQ(BuildLineSettings(tio, "9600", "8N1"), 0);
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B9600));
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CSTOPB), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_cflag & (CRTSCTS | HUPCL), start.c_cflag & (CRTSCTS | HUPCL));
    EXPECT_EQ(tio.c_iflag, tcflag_t(IGNBRK));
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 5);
    for (int i = 0; i < NCCS; ++i)
      if (i != VMIN && i != VTIME) {
        EXPECT_EQ(tio.c_cc[i], start.c_cc[i]) << "c_cc[" << i << "]";
      }
  }
}

TEST(BuildLineSettings, FormatSetsSizeParityAndStopBits) {
  struct Case {
    const char* format;
    tcflag_t size;
    tcflag_t parity;  // PARENB and PARODD as they must end up
    bool two_stop;
  };
  const Case cases[] = {
      {"8N1", CS8, 0, false},
      {"8n1", CS8, 0, false},
      {"7e2", CS7, PARENB, true},
      {"7E1", CS7, PARENB, false},
      {"5O1", CS5, PARENB | PARODD, false},
      {"6o2", CS6, PARENB | PARODD, true},
      {"8N1x", CS8, 0, false},
      {"8E2 and more", CS8, PARENB, true},
  };
  for (const Case& c : cases)
    for (termios tio : {AllSet(), AllClear()}) {
      SCOPED_TRACE(c.format);
      ASSERT_EQ(BuildLineSettings(tio, "9600", c.format), 0);
      EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
      EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), c.parity);
      EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop);
    }
}

// A speed is named by its baud rate in decimal, and every name taken sets both speeds to
// that rate: the C library's cfsetspeed, which takes a rate as a plain number, says which
// speed code it is. Tried up to the highest rate a Linux line has; the names refused are
// the next test's.
TEST(BuildLineSettings, EverySpeedNameSetsItsSpeed) {
  int taken = 0;
  for (long rate = 0; rate <= 4000000; ++rate) {
    std::string name = std::to_string(rate);
    termios tio = AllClear();
    int code = BuildLineSettings(tio, name.c_str(), kLineFormat);
    if (code == kErrSpeed) continue;
    ASSERT_EQ(code, 0) << name;
    termios want = AllClear();
    ASSERT_EQ(cfsetspeed(&want, static_cast<speed_t>(rate)), 0) << name << " is no rate";
    EXPECT_EQ(cfgetispeed(&tio), cfgetispeed(&want)) << name;
    EXPECT_EQ(cfgetospeed(&tio), cfgetospeed(&want)) << name;
    ++taken;
  }
  EXPECT_GT(taken, 1);
  termios tio = AllClear();
  ASSERT_EQ(BuildLineSettings(tio, kLineSpeed, kLineFormat), 0);
  EXPECT_EQ(cfgetispeed(&tio), speed_t(B9600));
}

TEST(BuildLineSettings, RefusesAtTheFirstBadPosition) {
  struct Case {
    const char* speed;
    const char* format;
    int code;
  };
  const Case cases[] = {
      {"200", "8N1", kErrSpeed},     {"", "8N1", kErrSpeed},        {"09600", "8N1", kErrSpeed},
      {"9600 ", "8N1", kErrSpeed},   {"B9600", "8N1", kErrSpeed},   {"200", "9X3", kErrSpeed},
      {"9600", "9N1", kErrDataBits}, {"9600", "4N1", kErrDataBits}, {"9600", "8X1", kErrParity},
      {"9600", "8M1", kErrParity},   {"9600", "8N3", kErrStopBits}, {"9600", "8N0", kErrStopBits},
      {"9600", "", kErrDataBits},    {"9600", "8", kErrParity},     {"9600", "8N", kErrStopBits},
  };
  for (const Case& c : cases) {
    termios tio = AllClear();
    EXPECT_EQ(BuildLineSettings(tio, c.speed, c.format), c.code)
        << '"' << c.speed << "\" \"" << c.format << '"';
  }
}

int OpenObserver(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

TEST(RsInit, AppliesRawLineAndDiscardsPendingInput) {
  Pty pty;
  int observer = OpenObserver(pty.slave());
  ASSERT_GE(observer, 0);
  ASSERT_EQ(write(pty.master(), "stale\n", 6), 6);
  ASSERT_TRUE(WaitForBytes(observer, 1));

  int fd = -1;
  std::string out = CaptureStdout([&] { fd = RsInit(pty.slave().c_str(), "9600", "8N1"); });
  ASSERT_GE(fd, 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

  termios tio{};
  ASSERT_EQ(tcgetattr(observer, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B9600));
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
  EXPECT_EQ(tio.c_iflag, tcflag_t(IGNBRK));
  EXPECT_EQ(tio.c_lflag, 0u);
  int waiting = -1;
  ASSERT_EQ(ioctl(observer, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
  close(fd);
  close(observer);
}

// Output the board has not taken is discarded when the port is opened and before each byte
// goes out: a byte whose answer nobody waits for must never reach the board. With the board
// not reading, the pty's line buffer on its side fills (4 KiB) and the rest stays queued
// where a discard reaches it; the ':' written next must arrive after far fewer stale bytes
// than were queued.

// The count of bytes before the first ':' that reaches the board.
size_t StaleBytesBeforeTheMark(int master) {
  size_t count = 0;
  while (WaitForBytes(master, 1)) {
    std::string got = ReadWaiting(master);
    size_t mark = got.find(':');
    if (mark != std::string::npos) return count + mark;
    count += got.size();
  }
  return SIZE_MAX;
}

// Writes until the line takes no more (about 16 KiB on a pty); returns the count.
size_t QueueStaleOutput(int fd) {
  const std::string stale(1024, '0');
  size_t queued = 0;
  for (ssize_t put; (put = write(fd, stale.data(), stale.size())) > 0;) queued += size_t(put);
  return queued;
}

TEST(SerialDiscard, OutputTheBoardHasNotTakenNeverReachesIt) {
  {
    SCOPED_TRACE("left by an earlier writer when the port is opened");
    Pty pty;
    int earlier = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(earlier, 0);
    size_t queued = QueueStaleOutput(earlier);
    ASSERT_GE(queued, 8192u);
    int fd = -1;
    CaptureStdout([&] { fd = RsInit(pty.slave().c_str(), "9600", "8N1"); });
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, ":", 1), 1);
    EXPECT_LE(StaleBytesBeforeTheMark(pty.master()), queued / 2);
    close(fd);
    close(earlier);
  }
  {
    SCOPED_TRACE("queued on the open port before a byte goes out");
    Pty pty;
    DevID = RsInit(pty.slave().c_str(), "9600", "8N1");
    ASSERT_GE(DevID, 0);
    size_t queued = QueueStaleOutput(DevID);
    ASSERT_GE(queued, 8192u);
    SendData(':');
    EXPECT_LE(StaleBytesBeforeTheMark(pty.master()), queued / 2);
    close(DevID);
    DevID = -1;
  }
}

TEST(RsInit, RefusalPrintsItsLineAndLeavesTheLineAlone) {
  struct Case {
    const char* speed;
    const char* format;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"200", "8N1", kErrSpeed, "Error : Speed 200 Unknown\n"},
      {"", "8N1", kErrSpeed, "Error : Speed  Unknown\n"},
      {"9600", "9N1", kErrDataBits, "Error : 9 bits data Unknown\n"},
      {"9600", "8X1", kErrParity, "Error : X parity Unknown\n"},
      {"9600", "7e3", kErrStopBits, "Error : 3 bits stop Unknown\n"},
      // A short format is refused at its terminating zero byte, which %c prints.
      {"9600", "", kErrDataBits, std::string("Error : \0 bits data Unknown\n", 28)},
      {"9600", "8", kErrParity, std::string("Error : \0 parity Unknown\n", 25)},
      {"9600", "8N", kErrStopBits, std::string("Error : \0 bits stop Unknown\n", 28)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    Pty pty;
    int observer = OpenObserver(pty.slave());
    ASSERT_GE(observer, 0);
    termios before{}, after{};
    ASSERT_EQ(tcgetattr(observer, &before), 0);

    int code = 0;
    std::string out = CaptureStdout([&] { code = RsInit(pty.slave().c_str(), c.speed, c.format); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.line);
    ASSERT_EQ(tcgetattr(observer, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    // The node stays open; the test closes what the refusal left behind.
    std::vector<int> open_fds = DescriptorsOn(pty.slave());
    EXPECT_EQ(open_fds.size(), 2u);
    for (int fd : open_fds) close(fd);
  }
}

TEST(RsInit, NodeThatIsNoTerminalPasses) {
  TempDir dir;
  std::string path = dir.Write("plain", "");
  int fd = -1;
  std::string out = CaptureStdout([&] { fd = RsInit(path.c_str(), "9600", "8N1"); });
  EXPECT_GE(fd, 0);
  EXPECT_EQ(out, "");
  close(fd);
}

TEST(RsInit, MissingNodeCannotBeOpened) {
  TempDir dir;
  std::string path = dir.path() + "/ttyM7";
  int code = 0;
  std::string out = CaptureStdout([&] { code = RsInit(path.c_str(), "9600", "8N1"); });
  EXPECT_EQ(code, kErrOpen);
  EXPECT_EQ(out, OpenError(path));
}

TEST(RsInit, NodeLockedElsewhereCannotBeOpened) {
  Pty pty;
  int holder = OpenObserver(pty.slave());
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  int code = 0;
  std::string out = CaptureStdout([&] { code = RsInit(pty.slave().c_str(), "9600", "8N1"); });
  EXPECT_EQ(code, kErrOpen);
  EXPECT_EQ(out, OpenError(pty.slave()));
  EXPECT_EQ(DescriptorsOn(pty.slave()), std::vector<int>{holder});

  // Once the other holder lets go, the same node opens.
  close(holder);
  int fd = RsInit(pty.slave().c_str(), "9600", "8N1");
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST(InitCom, MissingNodeEndsTheRun) {
  for (int port : {-1, INT_MIN}) {
    ChildOutcome child = InChild([&] { return std::to_string(InitCom(port)); });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, OpenError("/dev/ttyM" + std::to_string(port)));
  }
}

// The test plays the board on the master side; DevID is the tool's end of the line.
class Exchange : public testing::Test {
 protected:
  void SetUp() override {
    DevID = RsInit(pty_.slave().c_str(), "9600", "8N1");
    ASSERT_GE(DevID, 0);
  }
  void TearDown() override {
    if (DevID >= 0) close(DevID);
    DevID = -1;
  }

  // The board's side of one exchange: takes the byte the tool sent and answers it.
  std::string Answer(const std::string& reply) {
    if (!WaitForBytes(pty_.master(), 1)) return "<nothing sent>";
    std::string sent = ReadWaiting(pty_.master());
    if (!reply.empty()) {
      if (write(pty_.master(), reply.data(), reply.size()) != ssize_t(reply.size()))
        return "<reply not written>";
      if (!WaitForBytes(DevID, int(reply.size()))) return "<reply never arrived>";
    }
    return sent;
  }

  static std::string Shown(std::optional<char> reply) {
    return reply ? std::to_string(int(*reply)) : "none";
  }

  Pty pty_;
};

// Bytes that a line not fully raw would translate, swallow or act on travel unchanged both
// ways, and a reply already waiting when ReadData starts is the one taken.
TEST_F(Exchange, ReplyAlreadyWaitingIsTaken) {
  const std::pair<char, char> exchanges[] = {
      {':', '*'},   {'0', '\0'},      {'F', '\xFF'},    {'\n', '\r'},
      {'\r', '\n'}, {'\x13', '\x11'}, {'\x11', '\x13'}, {'\x03', '\x7F'},
  };
  std::string expected;
  for (auto [sent, reply] : exchanges) expected += std::string(1, sent) + Shown(reply) + " ";

  ChildOutcome child = InChild([&] {
    std::string log;
    for (auto [sent, reply] : exchanges) {
      SendData(static_cast<unsigned char>(sent));
      log += Answer(std::string(1, reply));
      log += Shown(ReadData()) + " ";
    }
    return log;
  });
  EXPECT_EQ(child.status, kBodyReturned);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.result, expected);
}

TEST_F(Exchange, StaleByteIsNotTakenForTheReply) {
  ChildOutcome child = InChild([&] {
    if (write(pty_.master(), "X", 1) != 1 || !WaitForBytes(DevID, 1)) return std::string("<setup>");
    SendData(':');
    std::string log = Answer("*");
    return log + Shown(ReadData());
  });
  EXPECT_EQ(child.status, kBodyReturned);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.result, ":42");
}

TEST_F(Exchange, TwoReplyBytesEndTheRun) {
  ChildOutcome child = InChild([&] {
    SendData('0');
    Answer("**");
    return Shown(ReadData());
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, ReadError(2));
  EXPECT_EQ(child.result, "");
}

TEST_F(Exchange, FailedReadEndsTheRunWithItsCount) {
  // After a hang-up the read gives end of file; on a descriptor that is gone it fails.
  pty_.CloseMaster();
  ChildOutcome hung_up = InChild([] { return Shown(ReadData()); });
  EXPECT_EQ(hung_up.status, 0);
  EXPECT_EQ(hung_up.out, ReadError(0));

  close(DevID);
  ChildOutcome gone = InChild([] { return Shown(ReadData()); });
  DevID = -1;
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, ReadError(-1));
}

// The one exchange that waits out the full reply time.
TEST_F(Exchange, SilentBoardTimesOutAndALateReplyIsDropped) {
  ChildOutcome child = InChild([&] {
    SendData(':');
    std::string log = Answer("");
    auto start = std::chrono::steady_clock::now();
    log += Shown(ReadData());
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited < std::chrono::milliseconds(kReplyTimeoutMs - 50)) log += "<short wait>";
    // The '*' comes too late and is waiting when the next byte goes out.
    if (write(pty_.master(), "*", 1) != 1 || !WaitForBytes(DevID, 1)) return log + "<setup>";
    SendData(':');
    log += " " + Answer("+");
    return log + Shown(ReadData());
  });
  EXPECT_EQ(child.status, kBodyReturned);
  EXPECT_EQ(child.out, kTimeOut);
  EXPECT_EQ(child.result, ":none :43");
}

}  // namespace
