// The live view in a real terminal emulator: tmux runs the station on its own pty at a
// known size, and the screen it shows at the end is compared line by line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "tests/board/harness.h"
#include "tests/station/fixtures.h"

namespace {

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

// The times taken depend on the machine; everything else on the screen is exact.
std::vector<std::string> WithoutTimes(std::vector<std::string> lines) {
  static const std::regex time(R"(\d\d:\d\d)");
  for (std::string& line : lines) line = std::regex_replace(line, time, "mm:ss");
  return lines;
}

class LiveView : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_BOARDS();
    std::optional<std::string> found = FindTmux();
    if (!found) GTEST_SKIP() << "tmux is not installed (tools/install-packages installs it)";
    tmux = *found;
  }

  // The command that uploads the long image to two paced boards on the given ports.
  std::string PacedUpload(const std::string& ports) {
    dir.Write("fw.hex", LongImage());
    return Command("--pace --boards 2", "fw.hex " + ports);
  }

  std::string tmux;
  TempDir dir;
};

TEST_F(LiveView, FinalScreenOfSixteenMixedPorts) {
  dir.Write("fw.hex", kFw);
  // As in the plain run: a refused record, a zero answer, a silent mark, a busy port and
  // a missing node among good boards.
  Screen screen(tmux, dir,
                Command("--boards 15 --for 3 --refuse-record 2 --for 5 --at 2:zero --for 7 --at "
                        "16:silent --for 9 --lock",
                        "fw.hex 0-15"));
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> want = {
      "skarn-station: fw.hex (120 bytes, sha256 5eb80b1d33fc422a)",
      "PORT  NODE              PHASE         PROGRESS           ELAPSED  LEFT",
      "   0  ttyM0 -> pts/0    mm:ss  Success!",
      "   1  ttyM1 -> pts/1    mm:ss  Success!",
      "   2  ttyM2 -> pts/2    mm:ss  Success!",
      "!  3  ttyM3 -> pts/3    mm:ss  Upload Failed!",
      "   4  ttyM4 -> pts/4    mm:ss  Success!",
      "!  5  ttyM5 -> pts/5    mm:ss  Upload error!",
      "   6  ttyM6 -> pts/6    mm:ss  Success!",
      "!  7  ttyM7 -> pts/7    mm:ss  Upload Failed!",
      "   8  ttyM8 -> pts/8    mm:ss  Success!",
      "!  9  ttyM9 -> pts/9    mm:ss  Error opening device : /dev/ttyM9",
      "  10  ttyM10 -> pts/10  mm:ss  Success!",
      "  11  ttyM11 -> pts/11  mm:ss  Success!",
      "  12  ttyM12 -> pts/12  mm:ss  Success!",
      "  13  ttyM13 -> pts/13  mm:ss  Success!",
      "  14  ttyM14 -> pts/14  mm:ss  Success!",
      "! 15  ttyM15            mm:ss  Error opening device : /dev/ttyM15",
      "0 running, 11 ok, 5 failed",
  };
  EXPECT_EQ(WithoutTimes(screen.Capture()), want);
  // The failed rows stand out in colour too.
  std::string coloured = screen.Tmux({"capture-pane", "-p", "-e"}).out;
  EXPECT_NE(coloured.find("\x1b[1m\x1b[31m!  3  ttyM3"), std::string::npos) << coloured;
}

// Ctrl-C in the terminal reaches the station alone: the uploads run on to their end.
TEST_F(LiveView, CtrlCLetsTheUploadsFinish) {
  Screen screen(tmux, dir, PacedUpload("0-1"));
  ASSERT_TRUE(screen.WaitForText("uploading"));
  ASSERT_EQ(screen.Tmux({"send-keys", "C-c"}).status, 0);
  ASSERT_TRUE(screen.WaitForText("Stopping: no new uploads, 2 finishing; Ctrl-C again ends them."))
      << ::testing::PrintToString(screen.Capture());
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = WithoutTimes(screen.Capture());
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "   0  ttyM0 -> pts/0  mm:ss  Success!");
  EXPECT_EQ(lines[3], "   1  ttyM1 -> pts/1  mm:ss  Success!");
  EXPECT_EQ(lines[4], "0 running, 2 ok, 0 failed");
  EXPECT_EQ(lines[5], "Stopped.");
}

TEST_F(LiveView, FollowsAResize) {
  Screen screen(tmux, dir, PacedUpload("0-2"));
  ASSERT_TRUE(screen.WaitForText("uploading"));
  ASSERT_EQ(screen.Tmux({"resize-window", "-x", "50", "-y", "20"}).status, 0);
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = screen.Capture();
  // Redrawn from the top of a clean screen: the view once, nothing left of the wider one.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  for (const std::string& line : lines) EXPECT_LT(line.size(), 50u) << line;
  EXPECT_EQ(WithoutTimes(lines)[2], "   0  ttyM0 -> pts/0  mm:ss  Success!");
  EXPECT_EQ(lines[5], "0 running, 2 ok, 1 failed");
}

}  // namespace
