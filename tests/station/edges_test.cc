// The station's edges end to end, against simulated boards: a port another program has
// open is not flashed, and is tried again once it is free (a loose cable: shift_test.cc).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "record/outcome.h"
#include "tests/station/fixtures.h"

namespace {

// A terminal program left open on port 1 (here a sleep whose standard input is the port):
// port 1's board receives nothing and its record says who holds it; port 0 is flashed. A
// board not started is no upload and no failure: the tally counts it apart (the batch still
// exits 1, as not every board got the image).
TEST(StationEdges, APortAnotherProgramHasOpenIsNotFlashed) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string holder = dir.path() + "/holder";
  RunResult r = ::Run(Sim({"--boards", "2", "--received", dir.path() + "/received-%d"},
                          {"/bin/sh", "-c",
                           "sleep 30 </dev/ttyM1 & echo $! > \"$3\"; exec \"$0\" --record \"$1\" "
                           "\"$2\" 0-1",
                           kStation, record, fw, holder}));
  const std::string pid = ReadFile(holder).substr(0, ReadFile(holder).find('\n'));
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string held = "held by pid " + pid + " (sleep)";
  EXPECT_NE(r.out.find("port 1: done, not started: " + std::string(record::kHeldOutcome) + " (" +
                       held + ")"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Z 1 ok, 0 failed; 1 not started: 1 (" + held + ")\n"), std::string::npos)
      << r.out;
  std::vector<StationRecord> records = Records(record);
  ASSERT_EQ(records.size(), 2u);
  for (StationRecord& f : records) {
    if (f["port"] == "0") {
      EXPECT_EQ(f["outcome"], "Success!");
    } else {
      EXPECT_EQ(f["outcome"], record::kHeldOutcome);
      EXPECT_EQ(f["diagnosis"], held);
    }
  }
  EXPECT_EQ(ReadFile(dir.path() + "/received-1"), "");
  EXPECT_EQ(StartLines(record).size(), 1u);  // only port 0's upload started
}

// In watch mode the port is tried again once the holder lets go: its board is flashed then.
TEST(StationEdges, AHeldSocketIsTriedAgainOnceItIsFree) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun run = StartPiped(Sim(
      {}, {"/bin/sh", "-c", "sleep 1 </dev/ttyM0 & exec \"$0\" --watch --record \"$1\" \"$2\" 0",
           kStation, record, fw}));
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "held by pid")) << run.out_seen;
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "ok: Success!")) << run.out_seen;
  kill(run.pid, SIGINT);
  EXPECT_EQ(Finish(run), 0) << run.out_seen << run.err_seen;
  std::vector<StationRecord> records = Records(record);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["outcome"], record::kHeldOutcome);
  EXPECT_EQ(records[0]["diagnosis"].rfind("held by pid ", 0), 0u) << records[0]["diagnosis"];
  EXPECT_EQ(records[1]["outcome"], "Success!");
}

}  // namespace
