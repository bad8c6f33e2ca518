// A station started on another terminal and joined to a simulator that serves its boards
// apart, without a command, as an operator tries a station without hardware.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/station/fixtures.h"
#include "tests/station/stamps.h"

namespace {

// The CPU time a process has used so far, user and system, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) fields >> field;
  long user = -1, system = -1;
  fields >> user >> system;
  return user < 0 || system < 0 ? -1 : user + system;
}

// The simulator holds nothing of the host's side, so the station finds the ports free, and
// a second station after the first finds them as free; between hosts the simulator waits
// without using the processor.
TEST(StationJoined, FlashesBoardsServedApartRunAfterRun) {
  SKIP_UNLESS_JOINABLE();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun sim = StartPiped({kBoardSim, "--boards", "2", "--image", dir.path() + "/board-%d.hex"});
  ASSERT_TRUE(ReadUntil(sim.out, sim.out_seen, "/dev/ttyM0\n/dev/ttyM1\n")) << sim.err_seen;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("station " + std::to_string(run));
    RunResult r = ::Run(Inside(sim.pid, Station({"--record", record, fw, "0-1"})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = Untimed(Lines(r.out));
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"port 0: ok: Success!", "port 1: ok: Success!",
                                        "2 ok, 0 failed"}));
  }
  std::vector<StationRecord> records = Records(record);
  ASSERT_EQ(records.size(), 4u);
  for (StationRecord& f : records) {
    EXPECT_EQ(f["outcome"], "Success!");
    EXPECT_EQ(f["diagnosis"], "null");
  }

  // No host has a line open now. A simulator that polled a master showing the hang-up would
  // spin for all of this wait, which no event ends.
  long before = CpuTicks(sim.pid);
  ASSERT_GE(before, 0);
  const auto window = kReplyWait / 4;
  pollfd err{sim.err, POLLIN, 0};
  EXPECT_EQ(poll(&err, 1, static_cast<int>(window.count())), 0) << "the simulator said something";
  long used_ms = (CpuTicks(sim.pid) - before) * 1000 / sysconf(_SC_CLK_TCK);
  EXPECT_LT(used_ms, window.count() / 5) << "the simulator busy while no host has a line open";

  kill(sim.pid, SIGTERM);
  EXPECT_EQ(Finish(sim), 0) << sim.err_seen;
  EXPECT_EQ(ReadFile(dir.path() + "/board-0.hex"), kFwRecords + kFwRecords);
}

// A station whose output nobody reads (a pager left open, a stopped terminal) lets go of
// its ports once its last upload has ended: the next batch takes them while the first still
// waits to write its closing lines, which its reader gets whole in the end.
TEST(StationJoined, AStationWaitingForItsReaderLetsGoOfItsPorts) {
  SKIP_UNLESS_JOINABLE();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun sim = StartPiped({kBoardSim, "--boards", "2"});
  ASSERT_TRUE(ReadUntil(sim.out, sim.out_seen, "/dev/ttyM0\n/dev/ttyM1\n")) << sim.err_seen;
  // The first station's output: a pipe full before it starts, read only at the end.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  size_t filled = 0;
  for (ssize_t n; (n = write(out[1], fill.data(), fill.size())) > 0;) filled += size_t(n);
  fcntl(out[1], F_SETFL, 0);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  LiveRun first;
  first.pid = Spawn(Inside(sim.pid, Station({"--record", record, fw, "0-1"})), null, out[1], null);
  first.out = out[0];
  close(out[1]);
  close(null);
  // Both uploads recorded as ended: the station has nothing left to do but write.
  auto ended = [&] {
    std::vector<StationRecord> lines = Records(record);
    return std::count_if(lines.begin(), lines.end(),
                         [](StationRecord& f) { return f["outcome"] == "Success!"; }) == 2;
  };
  for (auto until = std::chrono::steady_clock::now() + kHang;
       !ended() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ended()) << ReadFile(record);
  // The claims go right after the last record line; a second station tried until then, for
  // a reply wait at most, is let on.
  RunResult second;
  for (auto until = std::chrono::steady_clock::now() + kReplyWait;;) {
    second = ::Run(Inside(sim.pid, Station({fw, "0-1"})));
    if (second.status != 2 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  // The first one still waits for its reader, then says it all.
  EXPECT_FALSE(AwaitExit(first.pid, std::chrono::milliseconds(0)));
  EXPECT_EQ(Finish(first), 0);
  ASSERT_GE(first.out_seen.size(), filled);
  std::vector<std::string> lines = Untimed(Lines(first.out_seen.substr(filled)));
  ASSERT_GE(lines.size(), 3u) << first.out_seen;
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 3, lines.end()),
      (std::vector<std::string>{"port 0: ok: Success!", "port 1: ok: Success!", "2 ok, 0 failed"}));
  kill(sim.pid, SIGTERM);
  EXPECT_EQ(Finish(sim), 0) << sim.err_seen;
}

}  // namespace
