// The live view in a real terminal emulator: tmux runs the station on its own pty at a
// known size, and the screen it shows at the end is compared line by line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "tests/board/harness.h"

namespace {

const char* const kStation = STATION_PATH;

const std::string kFw =
    ":020000040000FA\r\n:10000000482B3770565E35D1A211DEEA82C96BAF3C\r\n"
    ":1000100094AC9B176ABB3BBCF2D07834A757E43151\r\n:00000001FF\r\n";

std::optional<std::string> FindTmux() {
  for (const char* path : {"/usr/bin/tmux", "/usr/local/bin/tmux"})
    if (access(path, X_OK) == 0) return path;
  return std::nullopt;
}

// A tmux server of the test's own, on its own socket, running one command in an 80x24 pane.
class Screen {
 public:
  Screen(const std::string& tmux, const TempDir& dir, const std::string& command)
      : tmux_(tmux), socket_(dir.path() + "/tmux.socket") {
    // The channel is signalled when the command has ended; the pane stays for capture.
    RunResult r =
        Tmux({"new-session", "-d", "-x", "80", "-y", "24", "-c", dir.path(),
              command + "; " + tmux_ + " -S " + socket_ + " wait-for -S ended; sleep 60"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ~Screen() { Tmux({"kill-server"}); }

  RunResult Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {tmux_, "-S", socket_});
    return Run(args);
  }
  std::vector<std::string> Capture() const {
    std::vector<std::string> lines;
    std::istringstream in(Tmux({"capture-pane", "-p"}).out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  bool WaitForEnd() const { return Tmux({"wait-for", "ended"}).status == 0; }
  // Looks at the screen until it shows text; tmux tells no event for that.
  bool WaitForText(const std::string& text) const {
    for (int i = 0; i < 400; ++i) {
      for (const std::string& line : Capture())
        if (line.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

 private:
  std::string tmux_;
  std::string socket_;
};

std::string Command(const std::string& sim_options, const std::string& station_args) {
  return std::string(kBoardSim) + " " + sim_options + " -- " + kStation + " " + station_args;
}

TEST(LiveView, FinalScreenOfMixedOutcomes) {
  SKIP_WITHOUT_BOARDS();
  std::optional<std::string> tmux = FindTmux();
  if (!tmux) GTEST_SKIP() << "tmux is not installed (tools/install-packages installs it)";
  TempDir dir;
  dir.Write("fw.hex", kFw);
  Screen screen(*tmux, dir, Command("--boards 3 --for 1 --refuse-record 2", "fw.hex 0-3"));
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> want = {
      "skarn-station: fw.hex (120 bytes, sha256 5eb80b1d33fc422a)",
      "PORT  NODE            PHASE         PROGRESS           ELAPSED  LEFT",
      "   0  ttyM0 -> pts/0  00:00  Success!",
      "!  1  ttyM1 -> pts/1  00:00  Upload Failed!",
      "   2  ttyM2 -> pts/2  00:00  Success!",
      "!  3  ttyM3           00:00  Error opening device : /dev/ttyM3",
      "0 running, 2 ok, 2 failed",
  };
  EXPECT_EQ(screen.Capture(), want);
}

TEST(LiveView, FollowsAResize) {
  SKIP_WITHOUT_BOARDS();
  std::optional<std::string> tmux = FindTmux();
  if (!tmux) GTEST_SKIP() << "tmux is not installed (tools/install-packages installs it)";
  TempDir dir;
  std::string hex;
  for (int r = 0; r < 8; ++r) hex += kFw.substr(0, kFw.rfind(":00000001FF"));
  dir.Write("fw.hex", hex + ":00000001FF\r\n");
  Screen screen(*tmux, dir, Command("--pace --boards 2", "fw.hex 0-2"));
  ASSERT_TRUE(screen.WaitForText("uploading"));
  ASSERT_EQ(screen.Tmux({"resize-window", "-x", "50", "-y", "20"}).status, 0);
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = screen.Capture();
  // Redrawn from the top of a clean screen: the view once, nothing left of the wider one.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  for (const std::string& line : lines) EXPECT_LT(line.size(), 50u) << line;
  EXPECT_TRUE(lines[2].starts_with("   0  ttyM0 -> pts/0  0") && lines[2].ends_with("  Success!"))
      << lines[2];
  EXPECT_EQ(lines[5], "0 running, 2 ok, 1 failed");
}

}  // namespace
