// The loop's rules through the loop itself, on a world of the test's own: a clock that moves
// only while the loop waits, skarns that are pipes written to a script, nodes that come and
// go as the test says, and the stop signals raised at given moments. Minutes of a shift run
// in milliseconds; the real processes are tried end to end in station_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>

#include "station/loop/run.h"
#include "station/rows/stop.h"
#include "tests/station/stamps.h"
#include "tests/support/process.h"

using namespace station;
using std::chrono::milliseconds;

namespace {

// What one skarn prints, and when, counted from its start; it exits 0 at `ends` (never, when
// absent). SIGTERM ends it unless it ignores it; SIGKILL always.
struct Script {
  std::vector<std::pair<long, std::string>> output;
  std::optional<long> ends;
  bool ignores_term = false;
};

constexpr std::string_view kSynced = "VELK Synchronized, starting uploading...\n";

// Synchronised at once, then the outcome at `ms`.
Script Uploading(long ms, const std::string& outcome) {
  return {{{10, std::string(kSynced)}, {ms / 2, "\r50.00 Complete.     \r"}, {ms, outcome + "\n"}},
          ms};
}

class FakeWorld {
 public:
  // The skarn started for the port's nth upload (0, 1, ...).
  std::function<Script(int port, int nth)> script;
  // The board a node stands for at ms since the start: nothing while the socket is empty.
  std::function<std::optional<NodeId>(int port, long ms)> node = [](int, long) {
    return NodeId{1, 1, 1};
  };
  // The identity of the adapter a port's node stands for: none, as a pseudo-terminal's.
  std::function<std::optional<std::string>(int port, long ms)> adapter = [](int, long) {
    return std::optional<std::string>();
  };
  // At ms, something the test does (a signal raised).
  std::vector<std::pair<long, std::function<void()>>> events;

  // What the loop did: "1234 start 0", "2000 SIGTERM 1".
  std::vector<std::string> log;

  World Make() {
    World world;
    world.now = [this] { return Instant{kStart + milliseconds(now_), kWall + milliseconds(now_)}; };
    world.start = [this](const std::string&, int port, std::string&) -> std::optional<Child> {
      int fds[2];
      if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
      Skarn skarn{next_pid_++, port, fds[1], now_, script(port, starts_[port]++), 0};
      log.push_back(std::to_string(now_) + " start " + std::to_string(port));
      running_.push_back(skarn);
      return Child{skarn.pid, fds[0]};
    };
    world.reap = [this]() -> std::optional<Ended> {
      if (ended_.empty()) return std::nullopt;
      Ended e = ended_.front();
      ended_.pop_front();
      return e;
    };
    world.signal = [this](pid_t pid, int sig) {
      for (Skarn& s : running_) {
        if (s.pid != pid || s.out < 0) continue;
        log.push_back(std::to_string(now_) + " SIG" + sigabbrev_np(sig) + " " +
                      std::to_string(s.port));
        if (sig == SIGKILL || (sig == SIGTERM && !s.script.ignores_term)) End(s, sig);
      }
    };
    world.poll = [this](pollfd* fds, nfds_t count, int timeout) {
      int ready = ::poll(fds, count, 0);
      if (ready != 0 || timeout == 0) return ready;
      // Nothing yet: the clock moves to the end of the wait or the next thing due.
      long until = now_ + timeout;
      if (std::optional<long> due = NextDue(); due && *due < until) until = *due;
      now_ = until;
      Deliver();
      // A loop that never ends is stopped, and the test fails on its count.
      if (now_ > kMostMs && !quit_) {
        quit_ = true;
        raise(SIGQUIT);
      }
      return ::poll(fds, count, 0);
    };
    world.identify = [this](const std::string& node) {
      return this->node(std::stoi(node.substr(node.find_first_of("0123456789"))), now_);
    };
    world.holder = [](const std::string&) { return std::nullopt; };
    world.adapter = [this](const std::string& node) {
      return this->adapter(std::stoi(node.substr(node.find_first_of("0123456789"))), now_);
    };
    out_ = TempFd();
    world.out = out_;
    return world;
  }

  // The plain lines written, without their time stamps.
  std::vector<std::string> Lines() const {
    std::string text = ReadFile("/proc/self/fd/" + std::to_string(out_));
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return Untimed(lines);
  }
  // The plain lines, each with the moment it was stamped, in ms since the start.
  std::vector<std::pair<long, std::string>> Stamped() const {
    std::vector<std::pair<long, std::string>> stamped;
    std::string text = ReadFile("/proc/self/fd/" + std::to_string(out_));
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      // "1970-01-01T00:01:23.456Z ..."
      long ms = std::stol(line.substr(14, 2)) * 60000 + std::stol(line.substr(17, 2)) * 1000 +
                std::stol(line.substr(20, 3)) + std::stol(line.substr(11, 2)) * 3600000;
      stamped.emplace_back(ms, line.substr(25));
      at = end + 1;
    }
    return stamped;
  }
  long now() const { return now_; }
  bool quit() const { return quit_; }

 private:
  static constexpr long kMostMs = 3600 * 1000;
  inline static const SteadyTime kStart{std::chrono::hours(1000)};
  inline static const WallTime kWall{};

  struct Skarn {
    pid_t pid;
    int port;
    int out;  // the pipe's write end, -1 once it has ended
    long started;
    Script script;
    size_t said;  // the script's output lines written
  };

  static int TempFd() {
    char path[] = "/tmp/skarn-world-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    unlink(path);
    return fd;
  }

  void End(Skarn& s, int sig) {
    close(s.out);
    s.out = -1;
    ended_.push_back(Ended{s.pid, sig});  // a wait status: a signal, or exit status 0
  }

  std::optional<long> NextDue() const {
    std::optional<long> due;
    auto take = [&](long t) {
      if (t > now_ && (!due || t < *due)) due = t;
    };
    for (const auto& [at, event] : events) take(at);
    for (const Skarn& s : running_) {
      if (s.out < 0) continue;
      if (s.said < s.script.output.size()) take(s.started + s.script.output[s.said].first);
      if (s.script.ends) take(s.started + *s.script.ends);
    }
    return due;
  }

  void Deliver() {
    for (Skarn& s : running_) {
      while (s.out >= 0 && s.said < s.script.output.size() &&
             s.started + s.script.output[s.said].first <= now_) {
        const std::string& bytes = s.script.output[s.said++].second;
        EXPECT_EQ(write(s.out, bytes.data(), bytes.size()), ssize_t(bytes.size()));
      }
      if (s.out >= 0 && s.script.ends && s.started + *s.script.ends <= now_) End(s, 0);
    }
    for (auto it = events.begin(); it != events.end();) {
      if (it->first > now_) {
        ++it;
        continue;
      }
      auto event = it->second;
      it = events.erase(it);
      event();
    }
  }

  long now_ = 0;
  pid_t next_pid_ = 100000;
  std::map<int, int> starts_;
  std::vector<Skarn> running_;
  std::deque<Ended> ended_;
  int out_ = -1;
  bool quit_ = false;
};

// The station on the ports in the world, batch or watch; its exit status.
int RunOn(FakeWorld& fake, std::vector<int> ports, bool watch = false,
          const std::map<int, FinishedBoard>& finished = {}, SerialNumbers* serials = nullptr) {
  Options options;
  options.image = "fw.hex";
  options.ports = std::move(ports);
  options.watch = watch;
  Image image{"fw.hex", std::string(64, 'a'), 120, "fw.hex"};
  World world = fake.Make();
  return RunStation(options, image, world, nullptr, serials, {}, nullptr, nullptr, finished);
}

auto Raise(int sig) {
  return [sig] { raise(sig); };
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each stop signal, as the rules have it, through the loop: what is sent to which skarn
// when, what is said, and how the run ends.
TEST(LoopStop, EachSignalDoesWhatTheRulesSay) {
  struct Case {
    const char* what;
    std::vector<std::pair<long, int>> signals;  // at ms, raised
    bool ignores_term;
    std::vector<std::string> sent;  // the loop's starts and signals
    int status;
    std::string said;  // a line of the plain lines
  } cases[] = {
      {"a first stop lets the running uploads finish",
       {{1000, SIGINT}},
       false,
       {"0 start 0", "0 start 1"},
       kExitOk,
       "stopping: no new uploads, 2 running finish; a second signal ends them"},
      {"the same stop delivered twice is one",
       {{1000, SIGINT}, {1000 + kRepeatedStop.count() - 1, SIGTERM}},
       false,
       {"0 start 0", "0 start 1"},
       kExitOk,
       "port 0: ok: Success!"},
      {"a second stop ends them",
       {{1000, SIGINT}, {2000, SIGTERM}},
       false,
       {"0 start 0", "0 start 1", "2000 SIGTERM 0", "2000 SIGTERM 1"},
       kExitFailed,
       "ending 2 running uploads"},
      {"a skarn that ignores SIGTERM is killed after the grace",
       {{1000, SIGHUP}, {2000, SIGINT}},
       true,
       {"0 start 0", "0 start 1", "2000 SIGTERM 0", "2000 SIGTERM 1",
        std::to_string(2000 + kStopGrace.count()) + " SIGKILL 0",
        std::to_string(2000 + kStopGrace.count()) + " SIGKILL 1"},
       kExitFailed,
       "port 1: cut short: (cut short by skarn-station) at 50.00%"},
      {"a quit kills at once",
       {{1500, SIGQUIT}},
       false,
       {"0 start 0", "0 start 1", "1500 SIGKILL 0", "1500 SIGKILL 1"},
       kExitFailed,
       "0 ok, 0 failed; 2 cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld fake;
    fake.script = [&](int, int) {
      Script s = Uploading(5000, "Success!");
      s.ignores_term = c.ignores_term;
      return s;
    };
    for (auto [at, sig] : c.signals) fake.events.emplace_back(at, Raise(sig));
    EXPECT_EQ(RunOn(fake, {0, 1}), c.status);
    EXPECT_EQ(fake.log, c.sent);
    std::vector<std::string> lines = fake.Lines();
    EXPECT_TRUE(Has(lines, c.said)) << ::testing::PrintToString(lines);
    EXPECT_FALSE(fake.quit());
  }
}

// At the first stop an upload that has sent nothing (skarn still synchronising with a board
// that may never answer) is ended at once; one sending finishes.
TEST(LoopStop, TheFirstStopEndsWhatHasSentNothing) {
  FakeWorld fake;
  fake.script = [](int port, int) {
    if (port == 0) return Uploading(5000, "Success!");
    return Script{{{10, "Proceed with firmware upload \n"}}, std::nullopt};
  };
  fake.events.emplace_back(1000, Raise(SIGINT));
  EXPECT_EQ(RunOn(fake, {0, 1}), kExitFailed);
  EXPECT_EQ(fake.log, (std::vector<std::string>{"0 start 0", "0 start 1", "1000 SIGKILL 1"}));
  std::vector<std::string> lines = fake.Lines();
  EXPECT_TRUE(Has(lines, "port 0: ok: Success!")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "1 ok, 0 failed; 1 cut short")) << ::testing::PrintToString(lines);
}

// Watch mode: a board is flashed once its node has stood for kSettle; a loose cable whose node
// comes and goes every 11 ms for 10 s starts nothing until it stays; a board left in its
// socket is flashed once; after the stop no board starts.
TEST(LoopWatch, TheSettleRuleThroughTheLoop) {
  FakeWorld fake;
  fake.script = [](int, int) { return Uploading(200, "Success!"); };
  fake.node = [](int port, long ms) -> std::optional<NodeId> {
    if (port == 1) return ms >= 40000 ? std::optional(NodeId{9, 9, 9}) : std::nullopt;
    if (ms < 10000) return (ms / 11) % 2 ? std::optional(NodeId{1, 1, 1}) : std::nullopt;
    if (ms < 20000) return NodeId{1, 1, 1};  // stays in: flashed once
    if (ms < 25000) return std::nullopt;     // taken out
    return NodeId{2, 2, 2};                  // the next board
  };
  fake.events.emplace_back(35000, Raise(SIGINT));
  EXPECT_EQ(RunOn(fake, {0, 1}, true), kExitOk);
  ASSERT_EQ(fake.log.size(), 2u) << ::testing::PrintToString(fake.log);
  // Each start within the settle time and a look's interval of its node staying.
  long first = std::stol(fake.log[0]), second = std::stol(fake.log[1]);
  EXPECT_GE(first, 10000 + kSettle.count());
  EXPECT_LE(first, 10000 + kSettle.count() + 2 * kNodeCheck.count());
  EXPECT_GE(second, 25000 + kSettle.count());
  EXPECT_LE(second, 25000 + kSettle.count() + 2 * kNodeCheck.count());
  std::vector<std::string> lines = fake.Lines();
  EXPECT_TRUE(Has(lines, "port 0: 2 uploads, 2 ok, 0 failed")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "port 1: 0 uploads, 0 ok, 0 failed")) << ::testing::PrintToString(lines);
}

// At the start, a board a station before finished and left in its socket is not flashed
// when its adapter is the one that upload had; another board there is, and so is the same
// board once it is taken out and plugged in again, or plugged in after the start.
TEST(LoopWatch, AFinishedBoardLeftInItsSocketIsNotFlashedAgain) {
  FakeWorld fake;
  fake.script = [](int, int) { return Uploading(200, "Success!"); };
  fake.node = [](int port, long ms) -> std::optional<NodeId> {
    if (port == 0 && ms >= 3000 && ms < 4000) return std::nullopt;  // taken out, put back
    if (port == 2 && ms < 2000) return std::nullopt;                // plugged in later
    return NodeId{1, 1, ino_t(port == 0 && ms >= 4000 ? 10 : port)};
  };
  fake.adapter = [](int port, long) {
    return std::optional("usb:0403:6001:A" + std::to_string(port));
  };
  std::map<int, FinishedBoard> finished = {{0, {"usb:0403:6001:A0", 1015}},
                                           {1, {"usb:0403:6001:B1", 1016}},
                                           {2, {"usb:0403:6001:A2", 1017}}};
  fake.events.emplace_back(8000, Raise(SIGINT));
  EXPECT_EQ(RunOn(fake, {0, 1, 2}, true, finished), kExitOk);
  std::vector<std::string> starts;
  for (const std::string& line : fake.log) starts.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(starts, (std::vector<std::string>{"start 1", "start 2", "start 0"}))
      << ::testing::PrintToString(fake.log);
  EXPECT_GE(std::stol(fake.log[2]), 4000 + kSettle.count());
  std::vector<std::string> lines = fake.Lines();
  EXPECT_TRUE(Has(lines, "port 0: already flashed (serial 1015): take the board out"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "port 0: 1 upload, 1 ok, 0 failed")) << ::testing::PrintToString(lines);
}

// Another program holds the numbers file's lock: the boards wait for their numbers, not
// started, and are flashed once it lets go; a stop while they wait leaves them not started.
TEST(LoopSerials, BoardsWaitForTheNumbersFilesLock) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while they wait" : "the lock let go");
    TempDir dir;
    std::string path = dir.path() + "/serials", why;
    SerialNumbers serials;
    std::optional<SerialFile> file = OpenSerialFile(path, {1, 10}, why);
    ASSERT_TRUE(file) << why;
    serials.file = *file;
    serials.base = ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
    std::optional<PatchPlan> plan = PlanPatch(serials.base, SerialPlace{0x4, 4, false}, why);
    ASSERT_TRUE(plan) << why;
    serials.plan = *plan;
    pid_t holder = StartHolder([&] {
      int fd = open(path.c_str(), O_RDONLY);
      return fd >= 0 && flock(fd, LOCK_EX) == 0;
    });
    ASSERT_GT(holder, 0);
    FakeWorld fake;
    fake.script = [](int, int) { return Uploading(200, "Success!"); };
    fake.events.emplace_back(1000, stopped ? Raise(SIGINT) : std::function<void()>([holder] {
                               kill(holder, SIGKILL);
                               WaitFor(holder);
                             }));
    EXPECT_EQ(RunOn(fake, {0, 1}, false, {}, &serials), stopped ? kExitFailed : kExitOk);
    if (stopped) {
      kill(holder, SIGKILL);
      WaitFor(holder);
    }
    close(serials.file.fd);
    std::vector<std::string> lines = fake.Lines();
    std::string waiting =
        "waiting for the serial numbers file (locked by pid " + std::to_string(holder) + " (";
    for (const char* port : {"port 0: ", "port 1: "})
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(port + waiting);
      })) << ::testing::PrintToString(lines);
    if (stopped) {
      EXPECT_TRUE(fake.log.empty()) << ::testing::PrintToString(fake.log);
      EXPECT_TRUE(Has(lines,
                      "port 1: not started: (not started: the serial numbers file stayed "
                      "locked)"))
          << ::testing::PrintToString(lines);
      EXPECT_EQ(ReadFile(path), "skarn-station serial numbers 1-10\n");
    } else {
      ASSERT_EQ(fake.log.size(), 2u) << ::testing::PrintToString(fake.log);
      EXPECT_GE(std::stol(fake.log[0]), 1000);
      EXPECT_TRUE(Has(lines, "port 1: done, serial 2, ok: Success! (0.2 s)"))
          << ::testing::PrintToString(lines);
    }
  }
}

// An upload that prints nothing says so at 10 s, then at every minute more, once each.
TEST(LoopRows, ASilentUploadIsToldAtTenSecondsAndEachMinute) {
  FakeWorld fake;
  fake.script = [](int, int) {
    return Script{{{10, std::string(kSynced)}, {135000, "Success!\n"}}, 135000};
  };
  EXPECT_EQ(RunOn(fake, {0}), kExitOk);
  std::vector<std::pair<long, std::string>> silent;
  for (const auto& [at, line] : fake.Stamped())
    if (line.find("silent") != std::string::npos) silent.emplace_back(at, line);
  ASSERT_EQ(silent.size(), 3u) << ::testing::PrintToString(fake.Lines());
  const long told[] = {10010, 70010, 130010};
  const char* said[] = {"port 0: silent for 10 s", "port 0: silent for 70 s",
                        "port 0: silent for 130 s"};
  for (size_t i = 0; i < 3; ++i) {
    // Told at the first wake past the moment: within a second, the loop's longest sleep.
    EXPECT_GE(silent[i].first, told[i]) << silent[i].second;
    EXPECT_LE(silent[i].first, told[i] + 1000) << silent[i].second;
    EXPECT_EQ(silent[i].second, said[i]);
  }
}

// A shift of 22 boards in each of two sockets, every board in socket 1 failing: the station
// names socket 1 as soon as both sides have 20 finished uploads, once, and again at the end.
TEST(LoopSockets, TheFailingSocketIsNamedDuringTheShift) {
  constexpr int kBoards = 22;
  constexpr long kCycle = 2000;  // a board in for 1.2 s, the socket empty for 0.8 s
  FakeWorld fake;
  fake.script = [](int port, int) {
    return Uploading(100, port == 1 ? "Upload Failed!" : "Success!");
  };
  fake.node = [](int, long ms) -> std::optional<NodeId> {
    long board = ms / kCycle;
    if (board >= kBoards || ms % kCycle >= 1200) return std::nullopt;
    return NodeId{ino_t(board + 1), 1, ino_t(board + 1)};
  };
  fake.events.emplace_back(kBoards * kCycle + 1000, Raise(SIGINT));
  EXPECT_EQ(RunOn(fake, {0, 1}, true), kExitOk);
  EXPECT_EQ(fake.log.size(), 2u * kBoards);
  std::vector<std::string> said;
  for (const std::string& line : fake.Lines())
    if (line.find("stands out") != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(fake.Lines());
  EXPECT_EQ(said[0],
            "port 1 stands out: 20 of 20 failed, the others 0 of 20 (p = 7.3e-12); check the "
            "socket");
  EXPECT_EQ(said[1],
            "port 1 stands out: 22 of 22 failed, the others 0 of 22 (p = 4.8e-13); check the "
            "socket");
}

}  // namespace
