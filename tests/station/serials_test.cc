// Serial numbers without the loop: the patch read back through a decoder of the test's own,
// the options, and the numbers file under crashes and two writers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "station/image/serials.h"
#include "station/screen/view.h"
#include "tests/station/memory.h"
#include "tests/support/process.h"

using namespace station;

namespace {

// Records in CR LF lines with a lower-case comment line that skarn drops, data at 0x0000-0x001F
// and, through an extended linear address record, at 0x1FFF8-0x20007 across two records.
const std::string kImage =
    ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
    ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
    "; a note\r\n"
    ":020000040001F9\r\n"
    ":08FFF800A0A1A2A3A4A5A6A7E5\r\n"
    ":020000040002F8\r\n"
    ":08000000B0B1B2B3B4B5B6B75C\r\n"
    ":00000001FF\r\n";
// Through an extended segment address record: segment 0x1000 puts offset 0x0010 at 0x10010.
const std::string kSegmentImage =
    ":020000021000EC\n"
    ":040010001122334442\n"
    ":00000001FF\n"
    ":04002000DEADBEEFA4\n";  // after the end: no board memory

TEST(SerialPatch, NumberLandsAtItsAddressInItsByteOrder) {
  struct Case {
    const std::string* image;
    uint64_t address;
    int bytes;
    bool big_endian;
    uint64_t number;
  } cases[] = {
      {&kImage, 0x0004, 4, false, 0x12345678},           // inside one record
      {&kImage, 0x000E, 4, true, 0xCAFEF00D},            // across two records
      {&kImage, 0x1FFFC, 8, false, 0x0102030405060708},  // above 64 KiB, across 04 records
      {&kImage, 0x1F, 1, false, 0xFF},                   // the last byte of a record
      {&kSegmentImage, 0x10011, 2, true, 0xBEEF},        // through a segment
      {&kImage, 0x0000, 3, false, 1},                    // leading zeros are written too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address);
    std::string why;
    std::optional<PatchPlan> plan = PlanPatch(*c.image, {c.address, c.bytes, c.big_endian}, why);
    ASSERT_TRUE(plan) << why;
    std::optional<std::string> patched = PatchImage(*c.image, *plan, c.number, why);
    ASSERT_TRUE(patched) << why;
    ASSERT_EQ(patched->size(), c.image->size());
    std::map<uint64_t, int> before = DecodeMemory(*c.image), after = DecodeMemory(*patched);
    for (int k = 0; k < c.bytes; ++k) {
      int shift = 8 * (c.big_endian ? c.bytes - 1 - k : k);
      EXPECT_EQ(after[c.address + k], int((c.number >> shift) & 0xFF)) << "byte " << k;
      before.erase(c.address + k);
      after.erase(c.address + k);
    }
    EXPECT_EQ(after, before);  // nothing else moved, every checksum right (DecodeMemory)
    // Only hex digits changed: line ends and the note stay as they were.
    for (size_t i = 0; i < patched->size(); ++i) {
      if ((*patched)[i] != (*c.image)[i]) {
        EXPECT_TRUE(isxdigit((*c.image)[i])) << i;
      }
    }
  }
}

TEST(SerialPatch, RefusedWithTheReason) {
  struct Case {
    std::string image;
    uint64_t address;
    int bytes;
    std::string why;
  } cases[] = {
      {kImage, 0x0020, 4, "the serial number's byte at 0x20 (byte 1 of 4) lies in no data record"},
      {kImage, 0x001E, 4, "the serial number's byte at 0x20 (byte 3 of 4) lies in no data record"},
      {kImage, 0x10004, 2, "the serial number's byte at 0x10004 (byte 1 of 2)"},
      {kImage, 0xFFFFFFFFFFFFFFFE, 4, "run past the last address"},
      {kSegmentImage, 0x0010, 1, "byte at 0x10 (byte 1 of 1) lies in no data record"},
      {kSegmentImage, 0x0020, 1, "byte at 0x20 (byte 1 of 1) lies in no data record"},
      {":0400000001020304F2\n:0300000001020304F3\n", 0, 1,
       "record 2 is not a whole record (18 hex digits, length byte 3)"},
      {":0400000001020304F2\n:030\n", 0, 1, "record 2 is not a whole record (3 hex digits"},
      {":0400000001020304F2\n::00000001FF\n", 0, 1, "record 2 is not a whole record (0 hex"},
      {":0300000401000AEE\n", 0, 1, "record 1 is an extended address record of 3 data bytes"},
      {"\n:0400000001020304F3\n", 0, 1, "the image does not begin with ':'"},
      {kImage, 0, 0, "a serial number takes 1 to 8 bytes, not 0"},
      {kImage, 0, 9, "a serial number takes 1 to 8 bytes, not 9"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(PlanPatch(c.image, {c.address, c.bytes, false}, why)) << c.image;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // A number wider than the bytes is never cut to fit.
  std::string why;
  std::optional<PatchPlan> plan = PlanPatch(kImage, {0, 2, false}, why);
  ASSERT_TRUE(plan) << why;
  EXPECT_FALSE(PatchImage(kImage, *plan, 0x10000, why));
  EXPECT_EQ(why, "serial number 65536 does not fit in 2 bytes");
}

TEST(SerialOptions, ParsedAndCheckedTogether) {
  std::string why;
  EXPECT_EQ(ParseSerialRange("0-18446744073709551615", why),
            (SerialRange{0, 18446744073709551615u}));
  EXPECT_EQ(ParseSerialAddress("0x1fFf8", why), 0x1FFF8u);
  EXPECT_EQ(ParseSerialAddress("131064", why), 131064u);
  EXPECT_EQ(ParseSerialBytes("8", why), 8);
  struct Bad {
    std::string text;
    int which;  // 0 range, 1 address, 2 bytes
    std::string why;
  } bad[] = {
      {"5-4", 0, "empty range of serial numbers: '5-4'"},
      {"1-18446744073709551616", 0, "--serial-range takes FIRST-LAST"},
      {"7", 0, "--serial-range takes FIRST-LAST"},
      {"-7", 0, "--serial-range takes FIRST-LAST"},
      {"1-2-3", 0, "--serial-range takes FIRST-LAST"},
      {"+1-2", 0, "--serial-range takes FIRST-LAST"},
      {"0x", 1, "--serial-at takes an address"},
      {"0x10000000000000000", 1, "--serial-at takes an address"},
      {"1F000", 1, "--serial-at takes an address"},
      {"0", 2, "--serial-bytes takes 1 to 8, not '0'"},
      {"9", 2, "--serial-bytes takes 1 to 8, not '9'"},
  };
  for (const Bad& b : bad) {
    why.clear();
    bool parsed = b.which == 0   ? ParseSerialRange(b.text, why).has_value()
                  : b.which == 1 ? ParseSerialAddress(b.text, why).has_value()
                                 : ParseSerialBytes(b.text, why).has_value();
    EXPECT_FALSE(parsed) << b.text;
    EXPECT_TRUE(why.starts_with(b.why)) << why;
  }

  // why: empty when accepted.
  auto expect = [](const SerialOptions& options, const std::string& want) {
    std::string why;
    EXPECT_EQ(CheckSerialOptions(options, why), want.empty()) << want;
    EXPECT_TRUE(why.starts_with(want)) << why;
  };
  expect({}, "");
  expect({.file = "s", .range = SerialRange{1, 255}, .address = 0x100, .bytes = 1}, "");
  expect({.file = "s", .range = SerialRange{1, 256}, .address = 0x100, .bytes = 1},
         "serial number 256 does not fit in 1 byte");
  expect({.file = "s", .range = SerialRange{1, 1ull << 32}, .address = 0x100},
         "serial number 4294967296 does not fit in 4");
  expect({.file = "s", .address = 0x100}, "--serials needs --serial-range FIRST-LAST");
  expect({.file = "s", .range = SerialRange{1, 2}}, "--serials needs --serial-at ADDRESS");
  expect({.file = "s"}, "--serials needs --serial-range FIRST-LAST and --serial-at ADDRESS");
  expect({.range = SerialRange{1, 2}}, "the serial number's options need --serials FILE");
  expect({.big_endian = true}, "the serial number's options need");
}

// Whether another station could take the file's lock at once.
bool LockFree(const std::string& path) {
  int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool locked = other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0;
  if (other >= 0) close(other);
  return locked;
}

// The lock is held only while a number is taken: another station on the file takes its turn
// at once after an open and after every take.
// A new numbers file in a folder of its own, opened.
struct NewFile {
  TempDir dir;
  std::string path = dir.path() + "/serials";
  std::string why;
  std::optional<SerialFile> file;
  explicit NewFile(SerialRange range) : file(OpenSerialFile(path, range, why)) {}
};

TEST(SerialFile, MadeWithItsRangeAndNeverGivesANumberTwice) {
  NewFile made({100, 103});
  ASSERT_TRUE(made.file) << made.why;
  auto& [dir, path, why, file] = made;
  EXPECT_EQ(ReadFile(path), "skarn-station serial numbers 100-103\n");
  EXPECT_TRUE(LockFree(path)) << "after the open";
  EXPECT_EQ(TakeSerial(*file, why), 100u);
  EXPECT_TRUE(LockFree(path)) << "after a take";
  close(file->fd);

  // A restart goes on after the last number; another range is refused.
  EXPECT_FALSE(OpenSerialFile(path, {100, 104}, why));
  EXPECT_EQ(why, path + " keeps the serial numbers 100-103, not 100-104");
  file = OpenSerialFile(path, {100, 103}, why);
  ASSERT_TRUE(file) << why;
  // A batch's numbers in one take, cut at the end of the range.
  std::optional<SerialBlock> block = TakeSerials(*file, 5, why);
  ASSERT_TRUE(block) << why;
  EXPECT_EQ(block->first, 101u);
  EXPECT_EQ(block->count, 3u);
  EXPECT_TRUE(LockFree(path)) << "after a batch's take";
  EXPECT_TRUE(file->used_up);
  EXPECT_FALSE(TakeSerial(*file, why));
  EXPECT_EQ(why, "serial numbers 100-103 used up");
  EXPECT_EQ(ReadFile(path), "skarn-station serial numbers 100-103\n100\n101\n102\n103\n");
  close(file->fd);
  file = OpenSerialFile(path, {100, 103}, why);
  ASSERT_TRUE(file) << why;
  EXPECT_TRUE(file->used_up);
  close(file->fd);
}

TEST(SerialFile, WhatACrashLeftIsMendedAndNothingHandedOutAgain) {
  std::string long_file = "skarn-station serial numbers 7-99999\n";
  uint64_t long_next = 7;
  while (long_file.size() < 64 * 1024 - 100) long_file += std::to_string(long_next++) + "\n";
  struct Case {
    std::string left;   // the file as a crash left it
    uint64_t next;      // the next number
    std::string after;  // the file after that take
    SerialRange range = {7, 9};
  } cases[] = {
      // An unfinished line was never handed out: its number is.
      {"skarn-station serial numbers 7-9\n7\n", 8, "skarn-station serial numbers 7-9\n7\n8\n"},
      {"skarn-station serial numbers 7-9\n7\n8", 8, "skarn-station serial numbers 7-9\n7\n8\n"},
      {std::string("skarn-station serial numbers 7-9\n7\n\0\0", 37), 8,
       "skarn-station serial numbers 7-9\n7\n8\n"},
      // A batch's take cut short: its whole lines count as taken, none was handed out.
      {"skarn-station serial numbers 7-99\n7\n8\n9\n1",
       10,
       "skarn-station serial numbers 7-99\n7\n8\n9\n10\n",
       {7, 99}},
      {"skarn-station serial numbers 7-99\n7\n" + std::string(200, '\0'),
       8,
       "skarn-station serial numbers 7-99\n7\n8\n",
       {7, 99}},
      // Gaps are no fault: numbers above the last are still free.
      {"skarn-station serial numbers 7-99\n7\n30\n",
       31,
       "skarn-station serial numbers 7-99\n7\n30\n31\n",
       {7, 99}},
      // A power cut's zeros in a file longer than one read block, across the block's end.
      {long_file + std::string(200, '\0'),
       long_next,
       long_file + std::to_string(long_next) + "\n",
       {7, 99999}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Write("serials", c.left);
    std::string why;
    std::optional<SerialFile> file = OpenSerialFile(path, c.range, why);
    ASSERT_TRUE(file) << why;
    EXPECT_EQ(TakeSerial(*file, why), c.next) << why;
    EXPECT_EQ(ReadFile(path), c.after);
    close(file->fd);
  }
}

// Anything but a whole numbers file of the range is refused untouched, naming the line at
// fault: an empty or headless file is no station's (it makes its files whole), and a line
// out of order may be a number that went out already.
TEST(SerialFile, AnythingElseIsRefusedUntouched) {
  TempDir dir;
  mkfifo((dir.path() + "/fifo").c_str(), 0644);
  mkdir((dir.path() + "/folder").c_str(), 0755);
  const std::string head = "skarn-station serial numbers 7-99\n";
  struct Case {
    std::string name;
    std::string bytes;  // written unless the name is made above
    std::string why;    // after the path
  } cases[] = {
      {"empty", "", " is empty, not a serial numbers file"},
      {"cut-head", "skarn-station ser", " is not a serial numbers file"},
      {"zeros", std::string(12, '\0'), " is not a serial numbers file"},
      {"fw.hex", ":00000001FF\n", " is not a serial numbers file"},
      {"uploads.jsonl", "{\"port\":0}\n", " is not a serial numbers file"},
      {"torn-record", "{\"port\":0", " is not a serial numbers file"},
      {"backwards", "skarn-station serial numbers 99-7\n", " is not a serial numbers file"},
      {"other", "skarn-station serial numbers 7-98\n", " keeps the serial numbers 7-98, not 7-99"},
      {"word", head + "7\nseven\n8\n", " line 3 is not a number of its range 7-99: 'seven'"},
      {"outside", head + "100\n", " line 2 is not a number of its range 7-99: '100'"},
      {"below", head + "6\n", " line 2 is not a number of its range 7-99: '6'"},
      {"blank", head + "7\n\n8\n", " line 3 is not a number of its range 7-99: ''"},
      {"signed", head + "+8\n", " line 2 is not a number of its range 7-99: '+8'"},
      {"control", head + "8\x1b[2J\n", " line 2 is not a number of its range 7-99: '8?[2J'"},
      {"down", head + "7\n15\n11\n16\n", " line 4 is 11, not above the 15 before it"},
      {"twice", head + "7\n8\n8\n", " line 4 is 8, not above the 8 before it"},
      {"torn-word", head + "7\nsev", " line 3 is not a number of its range 7-99: 'sev'"},
      {"padded", "skarn-station serial numbers 7-000000000000000000099\n",
       " is not a serial numbers file"},
      {"padded-line", head + "000000000000000000007\n",
       " line 2 is not a number of its range 7-99: '000000000000000000007'"},
      {"fifo", "", " is not a regular file"},
      {"folder", "", ": Is a directory"},
      {"missing/serials", "", ": No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string path = dir.path() + "/" + c.name;
    if (!c.bytes.empty() || c.name == "empty") dir.Write(c.name, c.bytes);
    std::string why;
    EXPECT_FALSE(OpenSerialFile(path, {7, 99}, why)) << c.name;
    EXPECT_EQ(why, path + c.why);
    if (!c.bytes.empty()) {
      EXPECT_EQ(ReadFile(path), c.bytes);
    }
  }
  EXPECT_EQ(access((dir.path() + "/missing").c_str(), F_OK), -1);
}

// A file emptied under a station, before it starts or while it runs, never starts the range
// over: a new file is made whole in its place, and nothing is left beside it.
TEST(SerialFile, AnEmptiedFileIsNeverTakenForANewOne) {
  NewFile made({1000, 1999});
  ASSERT_TRUE(made.file) << made.why;
  auto& [dir, path, why, file] = made;
  ASSERT_TRUE(TakeSerials(*file, 3, why)) << why;
  ASSERT_EQ(truncate(path.c_str(), 0), 0);  // a careless logrotate
  EXPECT_FALSE(TakeSerial(*file, why));
  EXPECT_EQ(why, path + " was cut short: it held 4 lines and now holds less");
  close(file->fd);
  EXPECT_FALSE(OpenSerialFile(path, {1000, 1999}, why));
  EXPECT_EQ(why, path + " is empty, not a serial numbers file");
  EXPECT_EQ(ReadFile(path), "");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"serials"});
}

// The operator sees each board's number: on its row while it runs and once it is done, on
// its plain checking line and in its verdict; a row without a number shows none.
TEST(SerialShown, OnTheRowAndThePlainLines) {
  Row waiting;
  waiting.port = 3;
  waiting.node = "/dev/ttyM3";
  Row running = waiting;
  running.phase = Phase::kChecking;
  running.device = "/dev/ttyUSB3";
  running.serial = 18446744073709551615u;
  running.started = running.last_output = SteadyClock::now();
  Row done = running;
  done.phase = Phase::kDone;
  done.outcome = "Success!";
  done.ok = true;
  SteadyTime now = SteadyClock::now();
  for (const Row& row : {running, done}) {
    std::vector<std::string> lines = RenderView({"title", {row}, "", false, {}}, now, 80);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[2].find("ttyM3 -> ttyUSB3 #18446744073709551615  "), std::string::npos)
        << lines[2];
  }
  WallTime wall{};
  std::vector<std::string> checking = PlainEvents(waiting, running, wall);
  ASSERT_EQ(checking.size(), 1u);
  EXPECT_TRUE(checking[0].ends_with(
      "port 3: checking (/dev/ttyM3 -> /dev/ttyUSB3), serial 18446744073709551615\n"))
      << checking[0];
  EXPECT_TRUE(
      PlainVerdict(done, wall).ends_with("port 3: serial 18446744073709551615, ok: Success!\n"));
  done.serial.reset();
  EXPECT_TRUE(PlainVerdict(done, wall).ends_with("port 3: ok: Success!\n"));
}

// Writers that take numbers as fast as they can, each telling the test every number it was
// handed, through a pipe, once TakeSerial returned it.
struct Writers {
  int read_end = -1;
  std::vector<pid_t> pids;
};
Writers StartWriters(const std::string& path, SerialRange range, int count) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Writers writers{fds[0], {}};
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string why;
      std::optional<SerialFile> file = OpenSerialFile(path, range, why);
      if (!file) _exit(3);
      // A take that finds another writer's lock takes nothing: the writer tries again.
      for (std::optional<uint64_t> n; (n = TakeSerial(*file, why)) || file->busy;)
        if (n && write(fds[1], &*n, sizeof *n) != sizeof *n) _exit(4);
      _exit(file->used_up ? 0 : 5);
    }
    writers.pids.push_back(pid);
  }
  close(fds[1]);
  return writers;
}
std::vector<uint64_t> ReadHandedOut(int fd) {
  std::vector<uint64_t> numbers;
  uint64_t n;
  while (read(fd, &n, sizeof n) == sizeof n) numbers.push_back(n);
  close(fd);
  return numbers;
}

TEST(SerialFile, ATakeWaitsForNoLockAnotherHolds) {
  TempDir dir;
  std::string path = dir.path() + "/serials";
  std::string why;
  std::optional<SerialFile> file = OpenSerialFile(path, {1, 10}, why);
  ASSERT_TRUE(file) << why;
  pid_t holder = StartHolder([&] {
    int fd = open(path.c_str(), O_RDONLY);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
  });
  ASSERT_GT(holder, 0);
  // At once: a take that waited as the start-up's check does (2 s) would stall every port.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(TakeSerial(*file, why), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kReplyWait / 2);
  EXPECT_TRUE(file->busy);
  EXPECT_FALSE(SerialsFree(*file));
  EXPECT_EQ(ReadFile(path), "skarn-station serial numbers 1-10\n");
  kill(holder, SIGKILL);
  WaitFor(holder);
  EXPECT_TRUE(SerialsFree(*file));
  EXPECT_EQ(TakeSerial(*file, why), 1u) << why;
  EXPECT_FALSE(file->busy);
  close(file->fd);
}

TEST(SerialFile, StationsSharingTheFileTakeTurns) {
  TempDir dir;
  std::string path = dir.path() + "/serials";
  Writers writers = StartWriters(path, {1, 600}, 3);
  std::vector<uint64_t> numbers = ReadHandedOut(writers.read_end);
  for (pid_t pid : writers.pids) EXPECT_EQ(WaitFor(pid), 0);
  std::set<uint64_t> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers.size(), 600u);
  EXPECT_EQ(distinct.size(), 600u);
  EXPECT_EQ(*distinct.begin(), 1u);
  EXPECT_EQ(*distinct.rbegin(), 600u);
}

TEST(SerialFile, KilledWritersNeverHandOutANumberTwice) {
  TempDir dir;
  std::string path = dir.path() + "/serials";
  SerialRange range{1000, 1000000};
  std::vector<uint64_t> handed;
  // Killed at once, and at moments that fall inside takes.
  for (int round = 0; round < 8; ++round) {
    Writers writers = StartWriters(path, range, 2);
    usleep(round * 3000);
    for (pid_t pid : writers.pids) kill(pid, SIGKILL);
    for (pid_t pid : writers.pids) EXPECT_EQ(WaitFor(pid), 128 + SIGKILL);
    for (uint64_t n : ReadHandedOut(writers.read_end)) handed.push_back(n);
  }
  std::string why;
  std::optional<SerialFile> file = OpenSerialFile(path, range, why);
  ASSERT_TRUE(file) << why;
  std::optional<uint64_t> next = TakeSerial(*file, why);
  ASSERT_TRUE(next) << why;
  close(file->fd);
  std::set<uint64_t> distinct(handed.begin(), handed.end());
  EXPECT_EQ(distinct.size(), handed.size());
  ASSERT_FALSE(handed.empty());
  EXPECT_GT(*next, *distinct.rbegin());
}

}  // namespace
