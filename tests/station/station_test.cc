// The real skarn-station driving the real skarn against simulated boards: its lines, its
// records, watch mode and its stops. Its live view is tried in view_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/board/harness.h"
#include "tests/station/fixtures.h"
#include "tests/station/stamps.h"

namespace {

// Sixteen ports, five of them failing five ways: a record refused, a zero answer, a silent
// mark, a node another program holds, a node that is missing (the simulator makes 15).
struct MixedRun {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  RunResult r;
  std::map<int, std::string> outcome;  // skarn's line
  // What the station adds to skarn's line, as a pattern: how far a failed upload got, and
  // why a node could not be opened.
  std::map<int, std::string> added;

  MixedRun() {
    r = ::Run(Sim({"--boards", "15", "--image", dir.path() + "/board-%d.hex",  //
                   "--for", "3", "--refuse-record", "2",                       //
                   "--for", "5", "--at", "2:zero",                             //
                   "--for", "7", "--at", "16:silent",                          //
                   "--for", "9", "--lock"},
                  Station({"--record", record, fw, "0-15"})));
    for (int port = 0; port < 16; ++port) outcome[port] = "Success!";
    outcome[3] = "Upload Failed!";
    outcome[5] = "Upload error!     ";
    outcome[7] = "Upload Failed!";
    outcome[9] = "Error opening device : /dev/ttyM9";
    outcome[15] = "Error opening device : /dev/ttyM15";
    added[3] = " at 7.21%";
    added[5] = " at 0.00%";
    added[7] = " at 7.21%";
    added[9] = R"( \(held by pid \d+ \(skarn-boardsim\)\))";
    added[15] = R"( \(node missing\))";
  }
};

TEST(Station, SixteenPortsWithMixedOutcomes) {
  SKIP_WITHOUT_BOARDS();
  MixedRun run;
  const RunResult& r = run.r;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  // The summary closes the output, one line per port in the order given, then the tally.
  std::vector<std::string> lines = Untimed(Lines(r.out));
  ASSERT_GE(lines.size(), 17u);
  for (int port = 0; port < 16; ++port) {
    const std::string& outcome = run.outcome[port];
    bool ok = outcome == "Success!";
    // A busy port and a missing node: the board got nothing.
    bool not_started = port == 9 || port == 15;
    std::string want = "port " + std::to_string(port) + ": " +
                       (ok            ? "ok"
                        : not_started ? "not started"
                                      : "FAILED") +
                       ": ";
    // skarn's blanks at the end of its line go before what the station adds.
    std::string shown = outcome.substr(0, outcome.find_last_not_of(' ') + 1);
    const std::string& line = lines[lines.size() - 17 + port];
    ASSERT_TRUE(line.starts_with(want + shown)) << line;
    EXPECT_TRUE(
        std::regex_match(line.substr(want.size() + shown.size()), std::regex(run.added[port])))
        << line;
  }
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(R"(11 ok, 3 failed: 3, 5, 7; 2 not started: 9 \(held by )"
                                          R"(pid \d+ \(skarn-boardsim\)\), 15 \(node missing\))")))
      << lines.back();
}

TEST(Station, SixteenPortsRecordEveryUpload) {
  SKIP_WITHOUT_BOARDS();
  MixedRun run;
  std::vector<StationRecord> records = Records(run.record);
  ASSERT_EQ(records.size(), 16u);
  std::set<int> ports;
  for (auto& f : records) {
    int port = std::stoi(f["port"]);
    ports.insert(port);
    SCOPED_TRACE("port " + f["port"]);
    const std::string& outcome = run.outcome[port];
    EXPECT_EQ(f.size(), 14u);
    EXPECT_EQ(f["node"], "/dev/ttyM" + f["port"]);
    if (port == 15) {
      EXPECT_EQ(f["device"], "null");
    } else {
      EXPECT_TRUE(f["device"].starts_with("/dev/pts/")) << f["device"];
    }
    EXPECT_EQ(f["image"], run.fw);
    EXPECT_EQ(f["image_sha256"], kFwSha256);
    EXPECT_EQ(f["image_bytes"], std::to_string(kFw.size()));
    double started = ParseIso(f["started"]), ended = ParseIso(f["ended"]);
    EXPECT_LE(started, ended);
    EXPECT_NEAR(std::stod(f["seconds"]), ended - started, 0.0015);
    EXPECT_EQ(f["outcome"], outcome);
    EXPECT_EQ(f["ok"], outcome == "Success!" ? "true" : "false");
    EXPECT_EQ(f["host"], Host());
    std::string percent = run.added[port].starts_with(" at ") ? run.added[port].substr(4) : "";
    if (!percent.empty()) percent.pop_back();
    EXPECT_EQ(f["percent"], outcome == "Success!" ? "100.00" : percent.empty() ? "0.00" : percent);
    if (port == 9) {
      EXPECT_TRUE(f["diagnosis"].starts_with("held by pid ")) << f["diagnosis"];
    } else {
      EXPECT_EQ(f["diagnosis"], port == 15 ? "node missing" : "null");
    }
    if (outcome == "Success!") {
      EXPECT_EQ(ReadFile(run.dir.path() + "/board-" + f["port"] + ".hex"), kFwRecords);
    }
  }
  EXPECT_EQ(ports.size(), 16u);
  // The silent mark cost one reply wait; nothing else waited.
  EXPECT_GE(std::stod(records.back()["seconds"]), 2.0);
}

TEST(Station, PlainLinesForOnePort) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("long.hex", LongImage());
  RunResult r = ::Run(Sim({}, Station({fw, "0"})));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines = Untimed(Lines(r.out));
  ASSERT_GE(lines.size(), 8u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("skarn-station: image " + fw + ", " +
                                   std::to_string(LongImage().size()) + " bytes, sha256 "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; ports 0")) << lines[0];
  EXPECT_EQ(lines[1], "skarn-station: no record; no metrics; no serial numbers");
  EXPECT_EQ(lines[2], "port 0: checking (/dev/ttyM0 -> /dev/pts/0)");
  // A board that answers the first try: no line for synchronising.
  EXPECT_EQ(lines[3], "port 0: uploading");
  // Steps of 10 %, rising, up to 100 %, then the end, the summary and the tally.
  int last = 0;
  size_t i = 4;
  for (; i < lines.size() && lines[i].ends_with("%"); ++i) {
    int step = std::stoi(lines[i].substr(std::string("port 0: ").size()));
    EXPECT_EQ(step % 10, 0);
    EXPECT_GT(step, last);
    last = step;
  }
  EXPECT_EQ(last, 100);
  ASSERT_EQ(lines.size(), i + 3) << r.out;
  EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(port 0: done, ok: Success! \(\d+\.\d s\))")))
      << lines[i];
  EXPECT_EQ(lines[i + 1], "port 0: ok: Success!");
  EXPECT_EQ(lines[i + 2], "1 ok, 0 failed");
}

// A board that does not answer at once: the plain lines tell synchronising, with skarn's
// try, from its first time-out on. A port never opened is never said to synchronise.
TEST(Station, ASilentBoardShowsItsTries) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  RunResult r = ::Run(Sim({"--silent-sync", "1"}, Station({fw, "0-1"})));
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<std::string> lines = Untimed(Lines(r.out));
  auto said = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(said("port 0: synchronising, no answer yet: try 2/257")) << r.out;
  EXPECT_TRUE(said("port 0: ok: Success!")) << r.out;
  EXPECT_TRUE(said("port 1: not started: Error opening device : /dev/ttyM1 (node missing)"))
      << r.out;
  EXPECT_EQ(r.out.find("port 1: synchronising"), std::string::npos) << r.out;
}

// The boards get the image the station checked and recorded, even when the file is
// replaced before they are plugged in.
TEST(Station, FlashesTheImageAsChecked) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun run = StartPiped(Sim({"--plug", "1:300", "--image", dir.path() + "/board.hex"},
                               Station({"--watch", "--record", record, fw, "0"})));
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: waiting for a board")) << run.out_seen;
  dir.Write("fw.hex", LongImage());
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: done")) << run.out_seen;
  kill(run.pid, SIGINT);
  EXPECT_EQ(Finish(run), 0) << run.out_seen;
  EXPECT_EQ(ReadFile(dir.path() + "/board.hex"), kFwRecords);
  std::vector<StationRecord> lines = Records(record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["image_sha256"], kFwSha256);
}

// A refused image stops the station with what skarn prints for it, then the station's own
// line on standard error with the file and the reason, and starts nothing.
TEST(Station, RefusedImageWithSkarnsOwnLines) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"missing", dir.path() + "/missing.hex", "No such file or directory"},
      {"directory", dir.path(), "it is a directory"},
      {"empty", dir.Write("empty.hex", ""), "it is empty"},
      {"not hex", dir.Write("text.hex", "hello\n"),
       "it is no HEX file: it does not begin with ':'"},
      {"checksum", dir.Write("sum.hex", ":020000040000FB\n:00000001FF\n"),
       "its records have errors, the first: checksum error on line 1"},
      {"odd digits", dir.Write("odd.hex", ":0200000400000\n:00000001FF\n"),
       "its records have errors, the first: error on line 1"},
      {"too large", dir.Write("big.hex", ":" + std::string(0x100000, '0')), "it is too large"},
  };
  std::string record = dir.path() + "/never.jsonl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult skarn = ::Run({kSkarn, c.path, "0"});
    RunResult station = ::Run(Station({"--record", record, c.path, "0-3"}));
    EXPECT_EQ(station.status, 2);
    EXPECT_EQ(station.out, skarn.out);
    EXPECT_EQ(station.err,
              skarn.err + "skarn-station: cannot use the image " + c.path + ": " + c.reason + "\n");
    EXPECT_FALSE(skarn.out.empty() && skarn.err.empty());
  }
  struct stat st;
  EXPECT_NE(stat(record.c_str(), &st), 0) << "a record file was made";
}

TEST(Station, CommandLineRefusedBeforeAnythingStarts) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string marker = dir.path() + "/started";
  std::string fake = dir.Write("skarn", "#!/bin/sh\ntouch " + marker + "\n");
  chmod(fake.c_str(), 0755);
  const std::string usage =
      "usage: skarn-station [OPTION...] FILE.hex PORT...\nTry 'skarn-station --help'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--skarn", fake, fw, "1", "0-3"}, "skarn-station: port 1 given twice\n" + usage},
      {{"--skarn", fake, fw, "4-1"}, "skarn-station: empty range of ports: '4-1'\n" + usage},
      {{"--skarn", fake, fw}, "skarn-station: no port given\n" + usage},
      {{"--skarn", fake, "--record", dir.path() + "/no/such/dir/r.jsonl", fw, "0"},
       "skarn-station: cannot open the record file " + dir.path() +
           "/no/such/dir/r.jsonl: No such file or directory\n"},
      {{"--skarn", dir.path() + "/none", fw, "0"},
       "skarn-station: cannot run skarn as '" + dir.path() + "/none': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = ::Run(Station(c.args));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "an upload was started";
}

// "--record FILE" as "--record ARG": the options the help lists, and those the manual page's
// OPTIONS section gives an entry each.
std::vector<std::string> HelpOptions(const std::string& help) {
  std::vector<std::string> options;
  for (const std::string& line : Lines(help)) {
    if (!line.starts_with("  --")) continue;
    std::istringstream words(line);
    std::string option, arg;
    words >> option >> arg;
    bool takes = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || c == '-';
    });
    options.push_back(option + (takes ? " ARG" : ""));
  }
  return options;
}
std::vector<std::string> PageOptions(const std::string& page) {
  std::vector<std::string> options;
  bool in_options = false, entry = false;
  for (std::string line : Lines(page)) {
    if (line.starts_with(".SH")) in_options = line == ".SH OPTIONS";
    if (!in_options) continue;
    for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
    if (entry && line.starts_with(".B --")) options.push_back(line.substr(3));
    if (entry && line.starts_with(".BI --"))
      options.push_back(line.substr(4, line.find(' ', 4) - 4) + " ARG");
    entry = line == ".TP";
  }
  return options;
}

// The help is the usage line, a line for each option, the ports, the exit statuses and where
// the rest is; the manual page documents the same options.
TEST(StationHelp, OneLinePerOptionAndTheManualPageListsThem) {
  RunResult help = ::Run(Station({"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  std::vector<std::string> lines = Lines(help.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "usage: skarn-station [OPTION...] FILE.hex PORT...");
  EXPECT_EQ(Count(help.out, "usage:"), 1u);
  for (const char* part :
       {"/dev/ttyM<PORT>", "0-15", "Exit status: 0", " 1 when", "2 when", "See man skarn-station."})
    EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
  std::vector<std::string> listed = HelpOptions(help.out);
  EXPECT_GE(listed.size(), 5u) << help.out;
  EXPECT_EQ(listed, PageOptions(ReadFile(STATION_PAGE)));
}

TEST(Station, TwoStationsAppendToOneRecordFile) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string both = std::string(kStation) + " --record " + record + " " + fw + " 0-7 & " +
                     kStation + " --record " + record + " " + fw + " 8-15 & wait";
  RunResult r = ::Run(Sim({"--boards", "16"}, {"/bin/sh", "-c", both}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> ports;
  for (auto& f : Records(record)) {
    EXPECT_EQ(f["outcome"], "Success!");
    ports.insert(f["port"]);
  }
  EXPECT_EQ(ports.size(), 16u);
}

// Boards plugged one after another: three on each of two sockets, each flashed once.
TEST(StationWatch, FlashesEachBoardPluggedIn) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun run = StartPiped(
      Sim({"--boards", "2", "--plug", "3:100", "--image", dir.path() + "/board-%d-%n.hex"},
          Station({"--watch", "--record", record, fw, "0", "1"})));
  ASSERT_TRUE(ReadUntilCount(run, "done, ok: Success!", 6)) << run.out_seen;
  // Each socket is empty again once its last board is out.
  ASSERT_TRUE(ReadUntilCount(run, "waiting for a board", 2 + 6)) << run.out_seen;
  kill(run.pid, SIGINT);
  EXPECT_EQ(Finish(run), 0) << run.out_seen << run.err_seen;
  std::vector<std::string> lines = Untimed(Lines(run.out_seen));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "port 0: 3 uploads, 3 ok, 0 failed");
  EXPECT_EQ(lines[lines.size() - 2], "port 1: 3 uploads, 3 ok, 0 failed");
  EXPECT_EQ(lines[lines.size() - 1], "shift: 6 uploads, 6 ok, 0 failed");
  std::map<std::string, int> per_port;
  for (auto& f : Records(record)) {
    EXPECT_EQ(f["ok"], "true");
    ++per_port[f["port"]];
  }
  EXPECT_EQ(per_port, (std::map<std::string, int>{{"0", 3}, {"1", 3}}));
  for (const char* port : {"0", "1"})
    for (const char* board : {"1", "2", "3"})
      EXPECT_EQ(ReadFile(dir.path() + "/board-" + port + "-" + board + ".hex"), kFwRecords)
          << port << " " << board;
}

// A board left in its socket after its upload is not flashed again: the socket waits for it
// to be taken out. Port 1's board comes later, and the station is stopped once it is done.
TEST(StationWatch, ABoardLeftInItsSocketIsFlashedOnce) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string fake = FakeSkarn(dir, "echo 'Success!'\n");
  LiveRun run = StartPiped(Sim({"--boards", "2", "--for", "1", "--plug", "1:1000"},
                               Station({"--watch", "--skarn", fake, fw, "0", "1"})));
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 1: done")) << run.out_seen;
  kill(run.pid, SIGINT);
  EXPECT_EQ(Finish(run), 0) << run.out_seen;
  EXPECT_EQ(Count(run.out_seen, "port 0: checking"), 1u) << run.out_seen;
  EXPECT_EQ(Count(run.out_seen, "port 0: take the board out"), 1u) << run.out_seen;
}

// The station takes a stop signal this soon after the first as the same stop.
constexpr std::chrono::milliseconds kRepeatedStop{500};

// The second SIGINT, once the station has said it took the first: sent when the time in which
// the station takes another as the same stop is over, counted from that line, which the
// station prints after it noted the first. Then waits for what the station says to it.
void SecondStop(LiveRun& run, const std::string& said) {
  std::this_thread::sleep_for(kRepeatedStop);
  kill(run.pid, SIGINT);
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, said)) << run.out_seen;
}

// Stops a paced run of two uploads with one or two SIGINTs once both are under way.
void StopWhileUploading(int signals, const std::string& outcome, int status) {
  TempDir dir;
  std::string fw = dir.Write("long.hex", LongImage());
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun run =
      StartPiped(Sim({"--pace", "--boards", "2"}, Station({"--record", record, fw, "0-1"})));
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 1: 10%")) << run.out_seen;
  kill(run.pid, SIGINT);
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "stopping: no new uploads, 2 running finish"))
      << run.out_seen;
  if (signals == 2) {
    ASSERT_NO_FATAL_FAILURE(SecondStop(run, "ending 2 running uploads"));
  }
  EXPECT_EQ(Finish(run), status) << run.out_seen;
  std::vector<StationRecord> records = Records(record);
  ASSERT_EQ(records.size(), 2u);
  for (auto& f : records) {
    EXPECT_EQ(f["outcome"], outcome);
    EXPECT_EQ(f["ok"], outcome == "Success!" ? "true" : "false");
  }
}

TEST(StationStop, FirstSignalLetsTheUploadsFinish) {
  SKIP_WITHOUT_BOARDS();
  StopWhileUploading(1, "Success!", 0);
}

TEST(StationStop, SecondSignalCutsThemShort) {
  SKIP_WITHOUT_BOARDS();
  StopWhileUploading(2, "(cut short by skarn-station)", 1);
}

// In watch mode a stop during an upload lets it finish, and no board after it is started.
TEST(StationStop, WatchStopsAfterTheRunningUpload) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("long.hex", LongImage());
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun run = StartPiped(
      Sim({"--pace", "--plug", "2:100"}, Station({"--watch", "--record", record, fw, "0"})));
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: 10%")) << run.out_seen;
  kill(run.pid, SIGTERM);
  EXPECT_EQ(Finish(run), 0) << run.out_seen;
  std::vector<StationRecord> records = Records(record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "Success!");
  EXPECT_EQ(Count(run.out_seen, "checking"), 1u);
}

// The station's status when the board left unflashed is not the last to end: port 1 has no
// node and is not started, port 0 succeeds two seconds later. Not started is no failure, but
// the batch has not flashed every board.
TEST(Station, AnEarlyFailureFailsTheRun) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("long.hex", LongImage());
  RunResult r = ::Run(Sim({"--pace", "--boards", "1"}, Station({fw, "0-1"})));
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<std::string> lines = Untimed(Lines(r.out));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "port 0: ok: Success!");
  EXPECT_EQ(lines.back(), "1 ok, 0 failed; 1 not started: 1 (node missing)");
}

// One station run on port 0 with a stand-in for skarn, and its record.
struct FakeRun {
  TempDir dir;
  std::string record = dir.path() + "/uploads.jsonl";
  RunResult r;
  explicit FakeRun(const std::string& body) {
    std::string fw = dir.Write("fw.hex", kFw);
    r = ::Run(Station({"--skarn", FakeSkarn(dir, body), "--record", record, fw, "0"}));
  }
};

// Plain lines are stamped with the time of their event: the same instants the record holds.
TEST(Station, PlainLinesAreStampedWhenTheyHappen) {
  FakeRun run(kSyncedEcho + "sleep 0.2\necho 'Success!'\n");
  const RunResult& r = run.r;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<StationRecord> records = Records(run.record);
  ASSERT_EQ(records.size(), 1u);
  std::string checking, done;
  for (const std::string& line : Lines(r.out)) {
    if (line.find(" port 0: checking") != std::string::npos) checking = line.substr(0, 24);
    if (line.find(" port 0: done") != std::string::npos) done = line.substr(0, 24);
  }
  EXPECT_EQ(checking, records[0]["started"]) << r.out;
  EXPECT_EQ(done, records[0]["ended"]) << r.out;
  EXPECT_NE(checking, done);
}

// What skarn prints reaches the terminal or log escaped; the record keeps it exactly.
TEST(Station, SkarnsOutputIsShownEscapedAndRecordedExactly) {
  FakeRun run("printf '\\033[2J\\033[31mgone\\n'\n");
  const RunResult& r = run.r;
  const std::string& record = run.record;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("port 0: FAILED: \\x1b[2J\\x1b[31mgone\n"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(record).find(R"("outcome":"\u001b[2J\u001b[31mgone")"), std::string::npos)
      << ReadFile(record);
}

// However long a line skarn prints, the station keeps only its tail: 16 MiB without a line
// end grows it by far less than that.
TEST(Station, EndlessOutputDoesNotGrowTheStation) {
  FakeRun run(kSyncedEcho +
              "hwm() { sed -n 's/^VmHWM:[^0-9]*\\([0-9]*\\).*/\\1/p' /proc/$PPID/status; }\n"
              "before=$(hwm)\n"
              "head -c 16777216 /dev/zero | tr '\\0' x\n"
              "after=$(hwm)\n"
              "printf '\\ngrew %d kB\\n' $((after - before))\n");
  const RunResult& r = run.r;
  std::smatch grew;
  ASSERT_TRUE(std::regex_search(r.out, grew, std::regex(R"(port 0: FAILED: grew (-?\d+) kB)")))
      << r.out.substr(0, 2000);
  EXPECT_LT(std::stol(grew[1]), 8192);
}

TEST(Station, ASkarnEndedByASignalIsRecordedWithItsName) {
  FakeRun run(kSyncedEcho + "kill -USR1 $$\n");
  EXPECT_EQ(run.r.status, 1);
  std::vector<StationRecord> records = Records(run.record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "(skarn ended by signal SIGUSR1)");
}

// A record the station cannot write is told at once, counted in the tally, and fails the
// run. Under a file-size limit of 512 bytes (its output goes to pipes, which have none) the
// start lines of the uploads take the room first: what is refused after that depends on
// the lines' lengths (the host's name among them), but every line lost is told, and every
// upload not told lost is in the file.
std::string UnderFileSizeLimit(const std::vector<std::string>& argv) {
  std::string command = "trap '' XFSZ; ulimit -f 1; exec";
  for (const std::string& arg : argv) command += " '" + arg + "'";
  return command;
}

TEST(Station, ALostRecordFailsTheRun) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string fake = FakeSkarn(dir, "echo 'Success!'\n");
  LiveRun run =
      StartPiped({"/bin/sh", "-c",
                  UnderFileSizeLimit(Station({"--skarn", fake, "--record", record, fw, "0-2"}))});
  EXPECT_EQ(Finish(run), 1) << run.out_seen << run.err_seen;
  EXPECT_EQ(run.err_seen, "");
  std::vector<std::string> lines = Untimed(Lines(run.out_seen));
  long lost = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return std::regex_match(line, std::regex(R"(port \d: NOT RECORDED: .+: File too large)"));
  });
  EXPECT_GE(lost, 1) << run.out_seen;
  ASSERT_FALSE(lines.empty());
  std::smatch tally;
  ASSERT_TRUE(std::regex_match(
      lines.back(), tally,
      std::regex(
          R"(\d ok, \d failed(: [\d, ]+)?(?:; \d not started: .+)?; (\d) NOT RECORDED: .+)")))
      << lines.back();
  EXPECT_EQ(std::stol(tally[2]), lost);
  EXPECT_EQ(long(Records(record).size()), 3 - lost);
}

// The counter the monitoring alerts on counts every record lost: here each write of the
// record fails.
TEST(Station, ALostRecordIsCounted) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string metrics = dir.path() + "/station.prom";
  std::string fake = FakeSkarn(dir, "echo 'Success!'\n");
  std::string command =
      "FAULT_FILE=" + record +
      " FAULT_WRITE=EIO ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + FAULTS_PATH + " exec";
  for (const std::string& arg :
       Station({"--skarn", fake, "--record", record, "--metrics", metrics, fw, "0-2"}))
    command += " '" + arg + "'";
  RunResult r = ::Run({"/bin/sh", "-c", command});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string counters = ReadFile(metrics);
  EXPECT_NE(counters.find("\nskarn_station_record_errors_total 3\n"), std::string::npos)
      << counters;
}

// An upload that ends within a second of the file's last write is in the file a second
// later at most, though nothing else happens: here port 1 still runs when port 0 is done.
TEST(Station, TheMetricsFileCatchesUpWhileUploadsRun) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string metrics = dir.path() + "/station.prom";
  std::string fake = FakeSkarn(
      dir, kSyncedEcho + "[ \"$2\" = 0 ] || {\n" + WaitForGo(dir) + "}\necho 'Success!'\n");
  LiveRun run = StartPiped(Station({"--skarn", fake, "--metrics", metrics, fw, "0-1"}));
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: done")) << run.out_seen;
  const std::string passed = "skarn_station_uploads_total{port=\"0\",result=\"ok\"} 1\n";
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    text = ReadFile(metrics);
    if (text.find(passed) != std::string::npos) break;
  }
  EXPECT_NE(text.find(passed), std::string::npos) << text;
  EXPECT_NE(text.find("skarn_station_running{port=\"1\"} 1\n"), std::string::npos) << text;
  dir.Write("go", "");
  EXPECT_EQ(Finish(run), 0) << run.out_seen;
  text = ReadFile(metrics);
  EXPECT_NE(text.find("skarn_station_uploads_total{port=\"1\",result=\"ok\"} 1\n"),
            std::string::npos)
      << text;
}

// Durations come from a clock that does not step: the wall clock stepped back an hour in
// the middle of an upload (chrony at boot) leaves the record's started and ended an hour
// apart the wrong way, as the wall clock read them, but its seconds and the plain line's
// duration are the upload's own.
TEST(Station, DurationsDoNotStepWithTheWallClock) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string stepped = dir.path() + "/stepped";
  std::string fake = FakeSkarn(dir, kSyncedEcho + "echo '50.00 Complete.     '\ntouch '" + stepped +
                                        "'\nsleep 0.2\necho 'Success!'\n");
  std::string command = "FAULT_CLOCK_STEP=-3600 FAULT_CLOCK_STEP_AT=" + stepped +
                        " ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + FAULTS_PATH +
                        " exec";
  for (const std::string& arg : Station({"--skarn", fake, "--record", record, fw, "0"}))
    command += " '" + arg + "'";
  RunResult r = ::Run({"/bin/sh", "-c", command});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<StationRecord> records = Records(record);
  ASSERT_EQ(records.size(), 1u) << ReadFile(record);
  // The step took effect between the start and the end ...
  EXPECT_LT(records[0]["ended"], records[0]["started"]) << ReadFile(record);
  // ... and the duration is the upload's: the 0.2 s the fake skarn took, and then some.
  double seconds = std::stod(records[0]["seconds"]);
  EXPECT_GE(seconds, 0.2) << ReadFile(record);
  EXPECT_LT(seconds, 60.0) << ReadFile(record);
  EXPECT_EQ(r.out.find("(-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("port 0: done, ok: Success! ("), std::string::npos) << r.out;
}

// An output that stops taking bytes (a pager left at a screen, a stuck journal) holds up no
// upload: every record is written, and a stop is answered, while nobody reads. 64 ports
// print 200 kB of plain lines (each outcome 3000 bytes) into a pipe of one page. A reader
// that comes back gets what the backlog kept, the number of lines dropped, and the end.
TEST(StationOutput, AnOutputThatTakesNothingHoldsUpNoUpload) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string fake = FakeSkarn(dir, kSyncedEcho + "head -c 3000 /dev/zero | tr '\\0' x\necho\n");
  for (bool reader_returns : {false, true}) {
    SCOPED_TRACE(reader_returns ? "the reader comes back" : "nobody reads");
    std::string record = dir.path() + (reader_returns ? "/back.jsonl" : "/none.jsonl");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid =
        Spawn(Station({"--skarn", fake, "--record", record, fw, "0-63"}), null, out[1], null);
    close(out[1]);
    close(null);
    bool recorded = false;
    for (auto end = std::chrono::steady_clock::now() + kHang;
         !recorded && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      struct stat st;
      recorded =
          stat(record.c_str(), &st) == 0 && Count(ReadFile(record), "\"outcome\":\"xxx") == 64;
    }
    EXPECT_TRUE(recorded) << "the records waited for the output";
    std::string seen;
    if (reader_returns) {
      ReadToEnd(out[0], seen);
    } else {
      kill(pid, SIGTERM);
    }
    EXPECT_EQ(WaitFor(pid), 1);
    close(out[0]);
    if (!reader_returns) continue;
    std::vector<std::string> lines = Untimed(Lines(seen));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("skarn-station: image ")) << lines[0];
    EXPECT_EQ(Count(seen, "lines not shown: the output did not take them"), 1u);
    EXPECT_TRUE(lines.back().starts_with("0 ok, 64 failed: 0, 1, 2")) << lines.back();
  }
}

// The station ended, however it ends, takes its skarns along: each waits for the test, and
// each writes its pid first.
struct Held {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun run;

  // before: script lines run first; wait: those that hold the upload (by default until Go).
  void Start(const std::string& before = "", bool on_pty = false, std::string wait = "") {
    if (wait.empty()) wait = WaitForGo(dir);
    std::string fake = FakeSkarn(dir, before + "echo $$ > " + dir.path() + "/pid-$2\n" +
                                          kSyncedEcho + wait + "echo 'Success!'\n");
    std::vector<std::string> argv = Station({"--skarn", fake, "--record", record, fw, "0-1"});
    run = on_pty ? StartOnPty(argv) : StartPiped(argv);
    ASSERT_TRUE(ReadUntilCount(run, "uploading", 2)) << run.out_seen;
  }
  pid_t Skarn(int port) { return std::stoi(ReadFile(dir.path() + "/pid-" + std::to_string(port))); }
  void Go() { dir.Write("go", ""); }
  // Waits for the station's lines to say it took the stop.
  void Stopped() {
    ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "stopping: no new uploads")) << run.out_seen;
  }
  std::vector<std::string> Outcomes() {
    std::vector<std::string> outcomes;
    for (auto& f : Records(record)) outcomes.push_back(f["outcome"]);
    return outcomes;
  }
};

const std::vector<std::string> kBothOk = {"Success!", "Success!"};
const std::vector<std::string> kBothCut = {"(cut short by skarn-station)",
                                           "(cut short by skarn-station)"};

// A closed terminal (or a dropped connection) is a stop: the uploads finish and are
// recorded, and the station ends well though its terminal is gone.
TEST(StationStop, HangUpLetsTheUploadsFinish) {
  Held held;
  ASSERT_NO_FATAL_FAILURE(held.Start("", true));
  close(held.run.out);
  held.run.out = -1;
  kill(held.run.pid, SIGHUP);
  held.Go();
  EXPECT_EQ(Finish(held.run), 0);
  EXPECT_EQ(held.Outcomes(), kBothOk);
}

// Waits for a file a stand-in for skarn makes; false after kHang.
bool AwaitFile(const std::string& path) {
  for (auto end = std::chrono::steady_clock::now() + kHang;
       std::chrono::steady_clock::now() < end;) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ctrl-\\ ends the uploads at once, recorded as cut short.
// Ctrl-\\ ends the uploads at once, with SIGKILL and no grace: a skarn that would take SIGTERM
// never gets it. The whole of skarn's process group goes, what it started too.
TEST(StationStop, QuitEndsTheUploadsAtOnce) {
  Held held;
  const std::string& dir = held.dir.path();
  ASSERT_NO_FATAL_FAILURE(held.Start(
      "trap 'touch " + dir + "/term-$2' TERM\nsleep 1000 &\necho $! > " + dir + "/child-$2\n"));
  kill(held.run.pid, SIGQUIT);
  EXPECT_EQ(Finish(held.run), 1) << held.run.out_seen;
  EXPECT_EQ(held.Outcomes(), kBothCut);
  for (const char* port : {"0", "1"}) {
    struct stat st;
    EXPECT_NE(stat((dir + "/term-" + port).c_str(), &st), 0) << "skarn " << port << " got SIGTERM";
    pid_t child = std::stoi(ReadFile(dir + "/child-" + port));
    bool ended = AwaitExit(child, kReplyWait);
    EXPECT_TRUE(ended) << "what skarn " << port << " started outlived it";
    if (!ended) kill(child, SIGKILL);
  }
}

// The first stop ends at once an upload that has sent nothing: skarn still checking the
// image (port 2) or synchronising with a board that may never answer (port 1). Port 0,
// uploading, is let finish. Each skarn says it is ready once it has printed its lines.
TEST(StationStop, TheFirstStopEndsWhatHasSentNothing) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string fake =
      FakeSkarn(dir, "case $2 in 0) " + kSyncedEcho +
                         " ;; 1) echo 'Proceed with firmware upload ' ;; esac\n" + "touch " +
                         dir.path() + "/ready-$2\n" + WaitForGo(dir) + "echo 'Success!'\n");
  LiveRun run = StartPiped(Station({"--skarn", fake, "--record", record, fw, "0-2"}));
  for (const char* port : {"0", "1", "2"})
    ASSERT_TRUE(AwaitFile(dir.path() + "/ready-" + port)) << port;
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: uploading")) << run.out_seen;
  kill(run.pid, SIGINT);
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "stopping: no new uploads, 1 running finish"))
      << run.out_seen;
  ASSERT_TRUE(ReadUntilCount(run, "done, cut short: (cut short by skarn-station)", 2))
      << run.out_seen;
  EXPECT_EQ(run.out_seen.find("port 0: done"), std::string::npos) << run.out_seen;
  dir.Write("go", "");
  EXPECT_EQ(Finish(run), 1) << run.out_seen;
  std::map<std::string, std::string> outcome, percent;
  for (auto& f : Records(record)) {
    outcome[f["port"]] = f["outcome"];
    percent[f["port"]] = f["percent"];
  }
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"0", "Success!"},
                                                         {"1", "(cut short by skarn-station)"},
                                                         {"2", "(cut short by skarn-station)"}}));
  EXPECT_EQ(percent["1"], "0.00");
  EXPECT_EQ(percent["2"], "0.00");
}

// Every stop signal stops a watching station, which would otherwise run on for ever: a
// closed terminal (SIGHUP) too. Its port has no node, so it only waits.
TEST(StationStop, EachStopSignalEndsAWatchingStation) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string fake = FakeSkarn(dir, "echo 'Success!'\n");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    LiveRun run = StartPiped(Station({"--watch", "--skarn", fake, fw, "2147483647"}));
    ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 2147483647: waiting for a board"))
        << run.out_seen;
    kill(run.pid, sig);
    EXPECT_EQ(Finish(run), 0) << run.out_seen;
    EXPECT_TRUE(run.out_seen.ends_with(" shift: 0 uploads, 0 ok, 0 failed\n")) << run.out_seen;
  }
}

// skarn's output is taken a line at a time however it arrives: a sync try that went
// unanswered is told even when skarn's next lines come in the same read.
TEST(Station, LinesThatArriveTogetherAreEachTaken) {
  FakeRun run(
      "printf 'Proceed with firmware upload \\n\\nError Time Out during Reading\\n"
      "VELK Synchronized, starting uploading...\\nSuccess!\\n'\n");
  EXPECT_EQ(run.r.status, 0) << run.r.out;
  std::vector<std::string> lines = Untimed(Lines(run.r.out));
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "port 0: synchronising, no answer yet: try 2/257"),
      lines.end())
      << run.r.out;
}

TEST(StationStop, NoSkarnOutlivesAKilledStation) {
  Held held;
  ASSERT_NO_FATAL_FAILURE(held.Start());
  pid_t skarns[] = {held.Skarn(0), held.Skarn(1)};
  kill(held.run.pid, SIGKILL);
  EXPECT_EQ(Finish(held.run), 128 + SIGKILL);
  for (pid_t pid : skarns) {
    bool ended = AwaitExit(pid, kReplyWait);
    EXPECT_TRUE(ended) << "skarn " << pid << " outlived the station";
    if (!ended) kill(pid, SIGKILL);
  }
}

// A skarn that ignores SIGTERM is killed once the grace after the second stop is over.
TEST(StationStop, SecondStopKillsWhatIgnoresIt) {
  Held held;
  ASSERT_NO_FATAL_FAILURE(held.Start("trap '' TERM\n"));
  kill(held.run.pid, SIGINT);
  ASSERT_NO_FATAL_FAILURE(held.Stopped());
  ASSERT_NO_FATAL_FAILURE(SecondStop(held.run, "ending 2 running uploads"));
  EXPECT_EQ(Finish(held.run), 1) << held.run.out_seen;
  EXPECT_EQ(held.Outcomes(), kBothCut);
}

// An upload ended by the station after skarn told its outcome is what that outcome says,
// in the record, the counters and the exit status alike; only one ended before skarn
// told anything is cut short.
TEST(StationStop, AnUploadThatToldItsOutcomeIsNotCutShort) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string metrics = dir.path() + "/station.prom";
  std::string fake = FakeSkarn(dir, kSyncedEcho + "echo 'Upload Failed!'\nsleep 60\n");
  LiveRun run =
      StartPiped(Station({"--skarn", fake, "--record", record, "--metrics", metrics, fw, "0"}));
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: uploading")) << run.out_seen;
  kill(run.pid, SIGQUIT);
  EXPECT_EQ(Finish(run), 1) << run.out_seen;
  std::vector<std::map<std::string, std::string>> records = Records(record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "Upload Failed!");
  std::string text = ReadFile(metrics);
  EXPECT_NE(text.find("skarn_station_uploads_total{port=\"0\",result=\"failed\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("skarn_station_uploads_total{port=\"0\",result=\"cut_short\"} 0\n"),
            std::string::npos)
      << text;
}

// Watch mode's status tells how the station stopped, not how the boards did: a failed board
// is in the records and the journal.
TEST(StationStop, WatchStatusTellsHowItStopped) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  {
    SCOPED_TRACE("a failed board, a clean stop");
    std::string fake = FakeSkarn(dir, "echo 'Upload Failed!'\n");
    LiveRun run = StartPiped(Sim({}, Station({"--watch", "--skarn", fake, fw, "0"})));
    ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: done, FAILED")) << run.out_seen;
    kill(run.pid, SIGINT);
    EXPECT_EQ(Finish(run), 0) << run.out_seen;
    std::vector<std::string> lines = Untimed(Lines(run.out_seen));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "shift: 1 upload, 0 ok, 1 failed: 0");
  }
  {
    SCOPED_TRACE("uploads cut short");
    std::string fake = FakeSkarn(dir, kSyncedEcho + WaitForGo(dir));
    LiveRun run = StartPiped(Sim({}, Station({"--watch", "--skarn", fake, fw, "0"})));
    ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: uploading")) << run.out_seen;
    kill(run.pid, SIGINT);
    ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "stopping: no new uploads")) << run.out_seen;
    ASSERT_NO_FATAL_FAILURE(SecondStop(run, "ending 1 running upload"));
    EXPECT_EQ(Finish(run), 1) << run.out_seen;
  }
}

}  // namespace
