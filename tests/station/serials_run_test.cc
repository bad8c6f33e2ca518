// The real skarn-station with serial numbers, against simulated boards: what each board
// received, the numbers over batches, a station killed mid-batch, two stations on one file,
// a range used up, and every refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "tests/board/harness.h"
#include "tests/station/fixtures.h"
#include "tests/station/memory.h"
#include "tests/station/stamps.h"

namespace {

// Runs the station as a child process under the board simulator and checks what it leaves behind:
// exit status, output, upload record, numbers file and the boards' memories. SerialArgs and Join
// build the command line; NumberAt and SerialsIn read the numbers back from a board's memory and
// from the upload record, so the two can be held against each other. The tests work in temporary
// folders of their own and share only the image text. Where timing matters, a test waits for a
// line of the station's output before it kills the station or takes the file lock.
const char* const kReport = REPORT_PATH;

// LF lines, so that what a board received is the file it was sent byte for byte. Data at
// 0x0000-0x001F and, through an extended linear address record, at 0x12340-0x1234F.
const std::string kImage =
    ":10000000000102030405060708090A0B0C0D0E0F78\n"
    ":10001000101112131415161718191A1B1C1D1E1F68\n"
    ":020000040001F9\n"
    ":10234000A0A1A2A3A4A5A6A7A8A9AAABACADAEAF15\n"
    ":00000001FF\n";

// Extra options go after the three basic ones. Tests that pass none read the number back as 4
// bytes, low byte first.
std::vector<std::string> SerialArgs(const std::string& file, const std::string& range,
                                    const std::string& at, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--serials", file, "--serial-range", range, "--serial-at", at};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Takes a by value, so the caller's list stays as it was and can be joined again with other
// arguments, as the used-up range test does with its args.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The SHA-256 of a file, by the system's own tool.
std::string Sha256Of(const std::string& path) {
  // The tool prints 64 hexadecimal digits before the file name; only the digits are kept.
  return ::Run({"/usr/bin/sha256sum", path}).out.substr(0, 64);
}

// The number a board's memory holds at address.
uint64_t NumberAt(const std::map<uint64_t, int>& memory, uint64_t address, int bytes,
                  bool big_endian) {
  // Builds the number byte by byte. 500 is 0x1F4: low byte first, the memory holds F4 01 00 00,
  // and the shifts 0 and 8 give 0xF4 + 0x100. High byte first it holds 00 00 01 F4, and the shifts
  // run 24, 16, 8, 0.
  uint64_t number = 0;
  for (int k = 0; k < bytes; ++k) {
    auto at = memory.find(address + k);
    EXPECT_NE(at, memory.end()) << "nothing at " << address + k;
    // EXPECT_NE lets the function go on, so this return is what keeps the end iterator from being
    // read below. The 0 lies in none of the ranges used here.
    if (at == memory.end()) return 0;
    int shift = 8 * (big_endian ? bytes - 1 - k : k);
    // The cast comes before the shift because an 8-byte number shifts by up to 56 bits, more than
    // an int holds.
    number |= uint64_t(at->second) << shift;
  }
  return number;
}

// Runs one batch of sixteen boards per placement and compares three views of each number: the
// board's memory, the record's serial field and the range it had to come from.
TEST(StationSerials, EachOfSixteenBoardsGetsItsNumberWhereItBelongs) {
  SKIP_WITHOUT_BOARDS();
  // Address 14 with 4 bytes takes 14 and 15 from the first record and 16 and 17 from the second.
  // 0x12348 with 8 bytes ends at 0x1234F, the last byte of the image's data.
  struct Case {
    std::string at;
    uint64_t address;
    int bytes;
    bool big_endian;
  } cases[] = {
      {"0x4", 0x4, 4, false},          // inside one record
      {"14", 14, 4, true},             // across two records
      {"0x12348", 0x12348, 8, false},  // above 64 KiB, through the extended linear address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("--serial-at " + c.at);
    TempDir dir;
    std::string fw = dir.Write("fw.hex", kImage);
    std::string record = dir.path() + "/uploads.jsonl";
    std::vector<std::string> more = {"--serial-bytes", std::to_string(c.bytes)};
    if (c.big_endian) more.push_back("--serial-big-endian");
    // The leading :: is needed: inside a TEST body a plain Run would name the member function of
    // testing::Test. The simulator writes one image file per board, with the port number in place
    // of %d.
    RunResult r = ::Run(Sim({"--boards", "16", "--image", dir.path() + "/board-%d.hex"},
                            Station(Join(SerialArgs(dir.path() + "/serials", "500-599", c.at, more),
                                         {"--record", record, fw, "0-15"}))));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<uint64_t, int> base = DecodeMemory(kImage);
    std::set<uint64_t> numbers;
    for (auto& f : Records(record)) {
      std::string board_file = dir.path() + "/board-" + f["port"] + ".hex";
      std::string board = ReadFile(board_file);
      std::map<uint64_t, int> memory = DecodeMemory(board);  // every checksum right
      uint64_t number = NumberAt(memory, c.address, c.bytes, c.big_endian);
      EXPECT_EQ(f["serial"], std::to_string(number)) << "port " << f["port"];
      numbers.insert(number);
      // Dropping the number's bytes from both maps leaves the rest to be equal, so a stray write
      // beside the number, or a lost image byte, fails the comparison.
      for (int k = 0; k < c.bytes; ++k) memory.erase(c.address + k), base.erase(c.address + k);
      EXPECT_EQ(memory, base);
      // The record keeps two hashes: one of the board's contents with its number in them, one of
      // the image file as it was given.
      EXPECT_EQ(f["board_sha256"], Sha256Of(board_file));
      EXPECT_EQ(f["image_sha256"], Sha256Of(fw));
    }
    // Distinct and consecutive from the first of the range.
    ASSERT_EQ(numbers.size(), 16u);
    EXPECT_EQ(*numbers.begin(), 500u);
    EXPECT_EQ(*numbers.rbegin(), 515u);
  }
}

// The numbers a record file's uploads carried, each as often as it was carried.
std::multiset<uint64_t> SerialsIn(const std::string& record) {
  // A multiset keeps repeats: 7, 7, 8 has size 3 here but 2 as a set, which is how a number
  // carried twice shows up. The count checks come before f["serial"] is read, since std::stoull
  // throws on an empty string.
  std::multiset<uint64_t> serials;
  for (auto& f : Records(record))
    if (f.count("serial") && !f.count("event")) serials.insert(std::stoull(f["serial"]));
  return serials;
}

// Three batches of four boards on one range, the middle one killed. Its numbers 1004-1007 must
// stay spent, so the third batch has to begin at 1008.
TEST(StationSerials, AStationKilledMidBatchHandsNoNumberOutAgain) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("long.hex", LongImage());
  std::string record = dir.path() + "/uploads.jsonl";
  std::string serials = dir.path() + "/serials";
  std::vector<std::string> station =
      Station(Join(SerialArgs(serials, "1000-1999", "0x20"), {"--record", record, fw, "0-3"}));
  auto batch = [&] {
    RunResult r = ::Run(Sim({"--boards", "4"}, station));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  batch();  // 1000-1003
  // The second batch is killed while its four boards are uploading.
  std::string pid_file = dir.path() + "/pid";
  // The command passes through a shell, so the words are put in single quotes. The words
  // themselves must hold no single quote.
  std::string command;
  for (const std::string& word : station) command += " '" + word + "'";
  // The shell writes its own process id and then becomes the station through exec, which keeps
  // that id. Without exec the SIGKILL would hit the shell and not the station.
  LiveRun run = StartPiped(Sim({"--pace", "--boards", "4"},
                               {"/bin/sh", "-c", "echo $$ >" + pid_file + "; exec" + command}));
  // Four such lines mean that all four boards are uploading. The pid file was written before the
  // station started, so it is there to be read by now.
  ASSERT_TRUE(ReadUntilCount(run, ": uploading", 4)) << run.out_seen;
  kill(std::stoi(ReadFile(pid_file)), SIGKILL);
  Finish(run);
  batch();  // after the restart
  std::multiset<uint64_t> carried = SerialsIn(record);
  // Equal sizes mean that no number was carried twice, whatever the killed batch left in the
  // record.
  EXPECT_EQ(std::set<uint64_t>(carried.begin(), carried.end()).size(), carried.size());
  EXPECT_EQ(ReadFile(serials),
            "skarn-station serial numbers 1000-1999\n"
            "1000\n1001\n1002\n1003\n1004\n1005\n1006\n1007\n1008\n1009\n1010\n1011\n");
  // Only the two finished batches must appear. 1004-1007 may be missing, depending on what was
  // recorded before the kill.
  for (uint64_t n : {1000, 1001, 1002, 1003, 1008, 1009, 1010, 1011})
    EXPECT_EQ(carried.count(n), 1u);
  // The report accounts for the killed batch's numbers: cut short where a start line was
  // kept for its upload, in gaps where none was.
  RunResult report = ::Run({kReport, record});
  std::vector<std::string> lines = Lines(report.out);
  ASSERT_FALSE(lines.empty()) << report.out << report.err;
  std::string tally = lines.back();
  // 1004 stands for the whole killed batch, so both expected texts treat its four numbers alike.
  // They count as used and cut short (8 + 4 = 12), or as a gap beside 8 used.
  bool started = carried.count(1004) == 1;
  EXPECT_EQ(tally, started ? "serial numbers: 12 used from 1000 to 1011, 4 failed or cut short "
                             "(1004-1007), no gaps"
                           : "serial numbers: 8 used from 1000 to 1011, 4 in gaps (1004-1007)");
}

// Two stations take numbers from one file at the same time, sixteen ports each. Which station gets
// which number is open; together they must use exactly 1 to 32.
TEST(StationSerials, TwoStationsShareOneFileWithoutADuplicate) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kImage);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string args;
  for (const std::string& word : SerialArgs(dir.path() + "/serials", "1-1000", "0x10"))
    args += " " + word;
  std::string one = std::string(kStation) + args + " --record " + record + " " + fw;
  // Both stations run in the background so that they overlap. A wait without arguments returns 0
  // once both have ended, so the uploads themselves are judged below, from the boards' memories
  // and the record.
  RunResult r = ::Run(Sim({"--boards", "32", "--image", dir.path() + "/board-%d.hex"},
                          {"/bin/sh", "-c", one + " 0-15 & " + one + " 16-31 & wait"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<uint64_t> boards;
  for (int port = 0; port < 32; ++port)
    boards.insert(
        NumberAt(DecodeMemory(ReadFile(dir.path() + "/board-" + std::to_string(port) + ".hex")),
                 0x10, 4, false));
  EXPECT_EQ(boards.size(), 32u);
  EXPECT_EQ(*boards.begin(), 1u);
  EXPECT_EQ(*boards.rbegin(), 32u);
  EXPECT_EQ(SerialsIn(record).size(), 32u);
}

// Three numbers for five boards: the batch still flashes what it can and ends with status 1, while
// a start with no number left at all ends with status 2.
TEST(StationSerials, AUsedUpRangeStartsNoBoard) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kImage);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string serials = dir.path() + "/serials";
  std::vector<std::string> args = SerialArgs(serials, "7-9", "0x10");
  RunResult r = ::Run(Sim({"--boards", "5", "--received", dir.path() + "/board-%d.bin"},
                          Station(Join(args, {"--record", record, fw, "0-4"}))));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Ports are started in order: the last two find no number left.
  std::vector<std::string> lines = Untimed(Lines(r.out));
  // Must stop the test when it fails, because lines.end() - 6 is not valid on a shorter list.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 6, lines.end()),
      (std::vector<std::string>{
          "port 0: serial 7, ok: Success!", "port 1: serial 8, ok: Success!",
          "port 2: serial 9, ok: Success!", "port 3: not started: (serial numbers 7-9 used up)",
          "port 4: not started: (serial numbers 7-9 used up)",
          "3 ok, 0 failed; 2 not started: 3 (no serial number left), 4 (no serial number left)"}));
  int untouched = 0;
  // An empty file means the board received nothing. Each comparison adds 0 or 1, and ports 3 and 4
  // make the 2.
  for (int port = 0; port < 5; ++port)
    untouched += ReadFile(dir.path() + "/board-" + std::to_string(port) + ".bin").empty();
  EXPECT_EQ(untouched, 2);
  EXPECT_EQ(SerialsIn(record), (std::multiset<uint64_t>{7, 8, 9}));

  // A later start with nothing left is refused before anything starts.
  r = ::Run(Station(Join(args, {fw, "0"})));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "skarn-station: serial numbers: " + serials + ": all of 7-9 used up\n");
}

// In watch mode running out of numbers is a normal end with status 0, unlike the batch above,
// which ends with 1.
TEST(StationSerials, WatchModeStopsTakingBoardsOnceTheNumbersAreUsedUp) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kImage);
  std::string record = dir.path() + "/uploads.jsonl";
  // Four boards one after another; the station ends by itself after the second.
  RunResult r = ::Run(
      Sim({"--plug", "4:100"}, Station(Join(SerialArgs(dir.path() + "/serials", "1-2", "0x10"),
                                            {"--watch", "--record", record, fw, "0"}))));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("skarn-station: serial numbers used up"), std::string::npos) << r.out;
  EXPECT_EQ(SerialsIn(record), (std::multiset<uint64_t>{1, 2}));
  // Counts all entries, with or without a number, so a third board taken up without a serial would
  // show here.
  EXPECT_EQ(Records(record).size(), 2u);
}

// Another process holds the numbers file's lock while port 1 needs a number. Port 0, which already
// has its own, must finish in the meantime.
TEST(StationSerials, ABoardWaitsForTheNumbersFileWhileTheOtherPortsGoOn) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kImage);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string serials = dir.path() + "/serials";
  std::string go = dir.path() + "/go";
  // Port 0's board is there at the start and answers three bytes late, each within skarn's
  // reply wait; port 1's comes a reply wait later, once the lock is held. The last number
  // of the range stops the station.
  std::string late = std::to_string(kReplyWait.count() * 3 / 4);
  LiveRun station =
      StartPiped(Sim({"--boards", "2", "--for", "0", "--at", "30:normal:" + late, "--at",
                      "60:normal:" + late, "--at", "90:normal:" + late, "--for", "1", "--plug",
                      "1:" + std::to_string(kReplyWait.count())},
                     Station(Join(SerialArgs(serials, "1-2", "0x10"),
                                  {"--watch", "--record", record, fw, "0-1"}))));
  // The lock may be taken only after this line, when port 0 has its number. Taken earlier, it
  // could hold up port 0 as well.
  ASSERT_TRUE(ReadUntil(station.out, station.out_seen, "port 0: checking")) << station.out_seen;
  // The shell runs only once flock has the lock, so "held" proves that it is taken. The loop keeps
  // it until the go file exists.
  LiveRun holder = StartPiped({"/usr/bin/flock", serials, "/bin/sh", "-c",
                               "echo held; while [ ! -e " + go + " ]; do sleep 0.01; done"});
  ASSERT_TRUE(ReadUntil(holder.out, holder.out_seen, "held\n"));
  std::string waiting = "port 1: waiting for the serial numbers file (locked by pid " +
                        std::to_string(holder.pid) + " (flock))\n";
  // The go file does not exist yet, so port 0 reaches its end while the lock is still held.
  ASSERT_TRUE(ReadUntil(station.out, station.out_seen, "port 0: done")) << station.out_seen;
  EXPECT_NE(station.out_seen.find(waiting), std::string::npos) << station.out_seen;
  // A port takes its number before it starts checking its board, so this line must not appear for
  // port 1 while it waits.
  EXPECT_EQ(station.out_seen.find("port 1: checking"), std::string::npos) << station.out_seen;
  // Only the file's existence counts, so it is closed at once. This ends the holder's loop and
  // with it the lock.
  close(open(go.c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_EQ(Finish(holder), 0);
  EXPECT_EQ(Finish(station), 0) << station.out_seen << station.err_seen;
  for (std::string done :
       {"port 0: done, serial 1, ok: Success! (", "port 1: done, serial 2, ok: Success! ("})
    EXPECT_NE(station.out_seen.find(done), std::string::npos) << station.out_seen;
  std::vector<StationRecord> ends = Records(record);
  ASSERT_EQ(ends.size(), 2u);
  for (StationRecord& end : ends) EXPECT_EQ(end["ok"], "true") << end["port"];
  EXPECT_EQ(SerialsIn(record), (std::multiset<uint64_t>{1, 2}));
}

// What no output shows, from the calls on the numbers file and its folder, logged in order by
// the preloaded faults library: the new file made whole and synced before it takes its place,
// its folder synced after; every number written and synced, and the lock let go, before the
// skarn of its board starts.
TEST(StationSerials, EveryNumberIsOnTheDiskBeforeItsBoardIsFlashed) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kImage);
  // A folder of its own lets the pattern in FAULT_FILE match the folder and the files in it, but
  // not the image or the log, which lie beside it.
  std::string folder = dir.path() + "/numbers";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string log = dir.path() + "/calls";
  // Setting the variables through env limits them to the station and what it starts. The ASAN
  // option is needed because AddressSanitizer otherwise stops a program when a preloaded library
  // comes before its runtime.
  std::vector<std::string> station = {"/usr/bin/env",
                                      "LD_PRELOAD=" + std::string(FAULTS_PATH),
                                      "ASAN_OPTIONS=verify_asan_link_order=0",
                                      "FAULT_FILE=" + folder + "*",
                                      "FAULT_LOG=" + log,
                                      "FAULT_LOG_LOCKS=1",
                                      "FAULT_LOG_EXEC=1"};
  for (const std::string& word :
       Station(Join(SerialArgs(folder + "/serials", "1000-1999", "0x10"), {fw, "0-1"})))
    station.push_back(word);
  RunResult r = ::Run(Sim({"--boards", "2"}, station));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(folder + "/serials"), "skarn-station serial numbers 1000-1999\n1000\n1001\n");
  std::vector<std::string> calls = Lines(ReadFile(log));
  ASSERT_GE(calls.size(), 4u);
  // 39 is the length of the header line "skarn-station serial numbers 1000-1999" with its newline.
  // The first fsync covers the new file's contents, the one after the rename its name in the
  // folder.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"write 39", "fsync", "rename", "fsync"}));
  // Replays the log in order. A write sets unsynced and a sync clears it; locks goes up with
  // LOCK_EX and down with LOCK_UN. At each execve both must be back at rest, or a crash could lose
  // a number that a board already carries.
  int started = 0, locks = 0;
  bool unsynced = false;
  for (const std::string& call : calls) {
    if (call.starts_with("write ")) unsynced = true;
    if (call == "fdatasync" || call == "fsync") unsynced = false;
    locks += call == "flock LOCK_EX" ? 1 : call == "flock LOCK_UN" ? -1 : 0;
    if (!call.starts_with("execve ")) continue;
    ++started;
    EXPECT_FALSE(unsynced) << "skarn started before a number was synced: " << ReadFile(log);
    EXPECT_EQ(locks, 0) << "skarn started under the numbers file's lock: " << ReadFile(log);
  }
  EXPECT_EQ(started, 2) << ReadFile(log);
  // Both boards' numbers are taken together, so two boards cost one sync and not two.
  EXPECT_EQ(Count(ReadFile(log), "fdatasync"), 1u) << "one synced take for the batch";
}

// Goes through bad options, numbers that cannot be placed and unfit files. Each must end with
// status 2, send the board nothing and leave the disk as it was.
TEST(StationSerials, RefusedBeforeAnythingStarts) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kImage);
  std::string other = dir.Write("other", "skarn-station serial numbers 1-50\n");
  std::string notes = dir.Write("notes.txt", "shift notes\n");
  // Emptied after three boards (a truncation, a logrotate glob), and edited by hand.
  std::string emptied = dir.Write("emptied", "");
  const std::string down_text = "skarn-station serial numbers 1000-1999\n1005\n1001\n";
  std::string down = dir.Write("down", down_text);
  std::string serials = dir.path() + "/serials";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // after "skarn-station: "
  } cases[] = {
      {SerialArgs(serials, "1-10", "0x20"),
       "serial numbers: the serial number's byte at 0x20 (byte 1 of 4) lies in no data record "
       "of the image"},
      {SerialArgs(serials, "1-10", "0x1E"),
       "serial numbers: the serial number's byte at 0x20 (byte 3 of 4) lies in no data record "
       "of the image"},
      {SerialArgs(serials, "1-256", "0x10", {"--serial-bytes", "1"}),
       "serial number 256 does not fit in 1 byte"},
      {SerialArgs(serials, "10-1", "0x10"), "empty range of serial numbers: '10-1'"},
      {SerialArgs(serials, "1-x", "0x10"),
       "--serial-range takes FIRST-LAST, two decimal numbers below 2^64, not '1-x'"},
      {SerialArgs(serials, "1-10", "0xg"),
       "--serial-at takes an address in hexadecimal with 0x or in decimal, not '0xg'"},
      {SerialArgs(serials, "1-10", "0x10", {"--serial-bytes", "9"}),
       "--serial-bytes takes 1 to 8, not '9'"},
      {{"--serials", serials, "--serial-at", "0x10"}, "--serials needs --serial-range FIRST-LAST"},
      {{"--serial-at", "0x10"}, "the serial number's options need --serials FILE"},
      {SerialArgs(other, "1-10", "0x10"),
       "serial numbers: " + other + " keeps the serial numbers 1-50, not 1-10"},
      {SerialArgs(notes, "1-10", "0x10"),
       "serial numbers: " + notes + " is not a serial numbers file"},
      {SerialArgs(emptied, "1000-1999", "0x10"),
       "serial numbers: " + emptied + " is empty, not a serial numbers file"},
      {SerialArgs(down, "1000-1999", "0x10"),
       "serial numbers: " + down + " line 3 is 1001, not above the 1005 before it"},
      {SerialArgs(fw, "1-10", "0x10"), "cannot keep serial numbers in " + fw + ": it is the image"},
      {SerialArgs(dir.path() + "/missing/serials", "1-10", "0x10"),
       "serial numbers: " + dir.path() + "/missing/serials: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string received = dir.path() + "/received";
    RunResult r = ::Run(Sim({"--received", received}, Station(Join(c.args, {fw, "0"}))));
    EXPECT_EQ(r.status, 2) << r.err;
    // Compares only the beginning, up to the end of the first line, so a case may print more after
    // its message.
    EXPECT_TRUE(r.err.starts_with("skarn-station: " + c.err + "\n")) << r.err;
    EXPECT_EQ(ReadFile(received), "");
    // The cases share this path, so the file must be absent after each one. A refused start must
    // not create it, even when the path itself was fine.
    EXPECT_EQ(access(serials.c_str(), F_OK), -1) << "made by: " << c.err;
  }
  // The files the station was pointed at must come through unchanged, the image included, as it
  // was also given as a numbers file.
  EXPECT_EQ(ReadFile(other), "skarn-station serial numbers 1-50\n");
  EXPECT_EQ(ReadFile(notes), "shift notes\n");
  EXPECT_EQ(ReadFile(emptied), "");
  EXPECT_EQ(ReadFile(down), down_text);
  EXPECT_EQ(ReadFile(fw), kImage);
}

}  // namespace
