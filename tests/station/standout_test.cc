// The failing socket named during the shift, end to end: a watch-mode station over two
// simulated sockets, 22 boards each, where every board on port 1 refuses its image. The
// station names port 1 while the boards come, and at the end it names the sockets
// skarn-report names on the same record.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
