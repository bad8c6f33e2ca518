// Shifts of real boards in watch mode, long enough to be left out of the default run; the
// loop's rules behind them are tried in milliseconds in world_test.cc.
//
// The failing socket named during the shift: a watch-mode station over two simulated
// sockets, 22 boards each, where every board on port 1 refuses its image. The station names
// port 1 while the boards come, and at the end it names the sockets skarn-report names on
// the same record.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>

#include "tests/station/fixtures.h"
#include "tests/station/stamps.h"

namespace {

const char* const kReport = REPORT_PATH;

// The ports named by "port N stands out" (the station) or "HOST port N (" (the report's
// section of them) in the lines.
std::set<int> Named(const std::vector<std::string>& lines, const std::regex& pattern) {
  std::set<int> ports;
  std::smatch match;
  for (const std::string& line : lines)
    if (std::regex_search(line, match, pattern)) ports.insert(std::stoi(match[1]));
  return ports;
}

TEST(StationStandout, TheStationAndTheReportNameTheSameSocket) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  constexpr int kBoards = 22;  // past the test's 20 finished uploads a side
  LiveRun run = StartPiped(Sim({"--boards", "2", "--plug", std::to_string(kBoards) + ":50", "--for",
                                "1", "--refuse-record", "2"},
                               Station({"--watch", "--record", record, fw, "0-1"})));
  ASSERT_TRUE(ReadUntilCount(run, ": done, ", 2 * kBoards)) << run.out_seen;
  kill(run.pid, SIGINT);
  EXPECT_EQ(Finish(run), 0) << run.out_seen << run.err_seen;

  std::vector<std::string> lines = Untimed(Lines(run.out_seen));
  // Said once as it began to stand out, once among the closing lines.
  std::vector<std::string> said;
  for (const std::string& line : lines)
    if (line.find("stands out") != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 2u) << run.out_seen;
  EXPECT_TRUE(said[0].starts_with("port 1 stands out: 20 of 20 failed, the others 0 of "))
      << said[0];
  EXPECT_EQ(
      said[1],
      "port 1 stands out: 22 of 22 failed, the others 0 of 22 (p = 4.8e-13); check the socket");
  EXPECT_EQ(lines.back(), "shift: 44 uploads, 22 ok, 22 failed: 1");

  RunResult report = ::Run({kReport, record});
  ASSERT_EQ(report.status, 0) << report.err;
  std::vector<std::string> out = Lines(report.out);
  auto section = std::find(out.begin(), out.end(), "Sockets that stand out");
  ASSERT_NE(section, out.end()) << report.out;
  std::vector<std::string> named(section + 1, out.end());
  EXPECT_EQ(Named(named, std::regex(R"( port (\d+) \(.*p = 4\.8e-13)")),
            Named(said, std::regex(R"(^port (\d+) stands out)")))
      << report.out;
}

// A loose cable: the board's node comes and goes 90 times a second for 10 s, then stays.
// The board is flashed once, when its node has settled, and no upload fails to open it.
TEST(StationEdges, AFlappingNodeGivesOneUploadAndNoOpenFailure) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string settled = dir.path() + "/settled";
  // Each appearance is a new link, as udev makes one for each plug. One process makes and
  // removes the links, with no program started between the two, so a busy machine does not
  // stretch an appearance towards the settle time: each lasts 5.5 ms of the 300 ms.
  const std::string flapper =
      "[ -w /dev ] || { echo 'cannot write /dev' > \"$3\"; exit; }; "
      "perl -e '$t = readlink(\"/dev/ttyM0\"); $end = time + 10; while (time < $end) { "
      "unlink(\"/dev/ttyM0\"); select(undef, undef, undef, 0.0055); symlink($t, \"/dev/ttyM0\"); "
      "select(undef, undef, undef, 0.0055) }'; echo settled > \"$3\"";
  LiveRun run = StartPiped(
      Sim({"--boards", "1", "--image", dir.path() + "/board.hex"},
          {"/bin/sh", "-c", "(" + flapper + ") & exec \"$0\" --watch --record \"$1\" \"$2\" 0",
           kStation, record, fw, settled}));
  // The node stays once the flapping is over; the board is flashed after that, and only then.
  for (auto waited = std::chrono::milliseconds(0);
       ReadFile(settled).empty() && waited < std::chrono::seconds(40);
       waited += std::chrono::milliseconds(10))
    usleep(10000);
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "ok: Success!")) << run.out_seen;
  kill(run.pid, SIGINT);
  EXPECT_EQ(Finish(run), 0) << run.out_seen << run.err_seen;
  if (ReadFile(settled) == "cannot write /dev\n")
    GTEST_SKIP() << "the simulator's /dev is not writable here: the node cannot be made to flap";
  EXPECT_EQ(ReadFile(settled), "settled\n");
  EXPECT_EQ(Count(run.out_seen, "Error opening device"), 0u) << run.out_seen;
  std::vector<StationRecord> records = Records(record);
  ASSERT_EQ(records.size(), 1u) << ReadFile(record);
  EXPECT_EQ(records[0]["outcome"], "Success!");
  EXPECT_EQ(ReadFile(dir.path() + "/board.hex"), kFwRecords);
}

}  // namespace
