// The live view in a real terminal emulator: tmux runs the station on its own pty at a
// known size, and the screen it shows at the end is compared line by line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

// A tmux server of the test's own, on its own socket, running one command in a pane of
// 80x24 unless told otherwise.
class Screen {
 public:
  Screen(const std::string& tmux, const TempDir& dir, const std::string& command,
         const std::string& width = "80", const std::string& height = "24")
      : tmux_(tmux), socket_(dir.path() + "/tmux.socket") {
    // The channel is signalled when the command has ended; the pane stays for capture.
    RunResult r =
        Tmux({"new-session", "-d", "-x", width, "-y", height, "-c", dir.path(),
              command + "; " + tmux_ + " -S " + socket_ + " wait-for -S ended; sleep 60"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ~Screen() { Tmux({"kill-server"}); }

  RunResult Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {tmux_, "-S", socket_});
    return Run(args);
  }
  // The screen, and with history what scrolled off its top too; a line the terminal
  // wrapped at its edge is one line.
  std::vector<std::string> Capture(bool history = false) const {
    std::vector<std::string> lines;
    std::vector<std::string> args = {"capture-pane", "-p", "-J"};
    if (history) args.insert(args.end(), {"-S", "-"});
    std::istringstream in(Tmux(args).out);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  bool WaitForEnd() const { return Tmux({"wait-for", "ended"}).status == 0; }
  // Looks at the screen until it shows text, on lines lines; tmux tells no event for that.
  bool WaitForText(const std::string& text, size_t lines = 1) const {
    for (int i = 0; i < 400; ++i) {
      std::vector<std::string> screen = Capture();
      if (static_cast<size_t>(
              std::count_if(screen.begin(), screen.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
              })) >= lines)
        return true;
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

// The times taken and the pid holding a port depend on the machine; everything else on
// the screen is exact.
std::vector<std::string> WithoutTimes(std::vector<std::string> lines) {
  static const std::regex time(R"(\d\d:\d\d)"), pid(R"((pid\s+|^\s+)\d+ \()");
  for (std::string& line : lines) {
    line = std::regex_replace(line, time, "mm:ss");
    line = std::regex_replace(line, pid, "$1N (");
  }
  return lines;
}

// A failed row's reason goes on in continuation lines, indented under its phase, and a
// closing line too long for the terminal goes on indented: each is joined to its line.
std::vector<std::string> Unwrapped(const std::vector<std::string>& lines) {
  static const std::regex row(R"(^[ !?*-] ?[ \d]{2}\d  \S)");
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (line.starts_with("  ") && !std::regex_search(line, row) && !rows.empty())
      rows.back() += " " + line.substr(line.find_first_not_of(' '));
    else
      rows.push_back(line);
  }
  return rows;
}

class LiveView : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> found = FindTmux();
    if (!found) GTEST_SKIP() << "tmux is not installed (tools/install-packages installs it)";
    tmux = *found;
  }

  // The command that uploads the long image to two paced boards on the given ports; the
  // tests that use it need the simulator.
  std::string PacedUpload(const std::string& ports) {
    dir.Write("fw.hex", LongImage());
    return Command("--pace --boards 2", "fw.hex " + ports);
  }

  // Lets the uploads that wait for dir/go end: the screen they leave, its times aside.
  std::vector<std::string> Finished(const Screen& screen) {
    dir.Write("go", "");
    EXPECT_TRUE(screen.WaitForEnd());
    return WithoutTimes(screen.Capture());
  }

  std::string tmux;
  TempDir dir;
};

TEST_F(LiveView, FinalScreenOfSixteenMixedPorts) {
  SKIP_WITHOUT_BOARDS();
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
      "PORT  NODE              PHASE          PROGRESS              ELAPSED  LEFT",
      "   0  ttyM0 -> pts/0    mm:ss  Success!",
      "   1  ttyM1 -> pts/1    mm:ss  Success!",
      "   2  ttyM2 -> pts/2    mm:ss  Success!",
      "!  3  ttyM3 -> pts/3    mm:ss  Upload Failed! at 7.21%",
      "   4  ttyM4 -> pts/4    mm:ss  Success!",
      // skarn's trailing blanks go before what the station adds.
      "!  5  ttyM5 -> pts/5    mm:ss  Upload error! at 0.00%",
      "   6  ttyM6 -> pts/6    mm:ss  Success!",
      "!  7  ttyM7 -> pts/7    mm:ss  Upload Failed! at 7.21%",
      "   8  ttyM8 -> pts/8    mm:ss  Success!",
      // A reason longer than the row goes on under the phase, broken between words.
      // A board not started has a mark of its own. A pid stays with its holder.
      "-  9  ttyM9 -> pts/9    mm:ss  Error opening device : /dev/ttyM9 (held by",
      "                        pid N (skarn-boardsim))",
      "  10  ttyM10 -> pts/10  mm:ss  Success!",
      "  11  ttyM11 -> pts/11  mm:ss  Success!",
      "  12  ttyM12 -> pts/12  mm:ss  Success!",
      "  13  ttyM13 -> pts/13  mm:ss  Success!",
      "  14  ttyM14 -> pts/14  mm:ss  Success!",
      "- 15  ttyM15            mm:ss  Error opening device : /dev/ttyM15 (node",
      "                        missing)",
      "0 running, 11 ok, 3 failed, 2 not started",
      "",
  };
  // Under the view, each failed or not started port's whole line, and the tally, each
  // fitted to the terminal: broken between words, a pid beside its holder.
  std::vector<std::string> closing = {
      "port 3: FAILED: Upload Failed! at 7.21%",
      "port 5: FAILED: Upload error! at 0.00%",
      "port 7: FAILED: Upload Failed! at 7.21%",
      "port 9: not started: Error opening device : /dev/ttyM9 (held by pid N (skarn-boardsim))",
      "port 15: not started: Error opening device : /dev/ttyM15 (node missing)",
      "11 ok, 3 failed: 3, 5, 7; 2 not started: 9 (held by pid N (skarn-boardsim)), 15 (node "
      "missing)",
  };
  std::vector<std::string> lines = screen.Capture(true);
  ASSERT_GT(lines.size(), want.size()) << ::testing::PrintToString(lines);
  std::vector<std::string> view(lines.begin(), lines.begin() + want.size());
  std::vector<std::string> after(lines.begin() + want.size(), lines.end());
  EXPECT_EQ(WithoutTimes(view), want);
  for (const std::string& line : after) EXPECT_LT(line.size(), 80u) << line;
  EXPECT_EQ(WithoutTimes(Unwrapped(after)), closing);
  // The failed rows stand out in colour too.
  std::string coloured = screen.Tmux({"capture-pane", "-p", "-e", "-S", "-"}).out;
  EXPECT_NE(coloured.find("\x1b[1m\x1b[31m!  3  ttyM3"), std::string::npos) << coloured;
}

// Ctrl-C in the terminal reaches the station alone: the uploads run on to their end.
TEST_F(LiveView, CtrlCLetsTheUploadsFinish) {
  SKIP_WITHOUT_BOARDS();
  Screen screen(tmux, dir, PacedUpload("0-1"));
  // Both under way: an upload still synchronising would be ended by the stop.
  ASSERT_TRUE(screen.WaitForText("uploading", 2));
  ASSERT_EQ(screen.Tmux({"send-keys", "C-c"}).status, 0);
  ASSERT_TRUE(
      screen.WaitForText("stopping: no new uploads, 2 running finish; a second signal ends them"))
      << ::testing::PrintToString(screen.Capture());
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = WithoutTimes(screen.Capture());
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "   0  ttyM0 -> pts/0  mm:ss  Success!");
  EXPECT_EQ(lines[3], "   1  ttyM1 -> pts/1  mm:ss  Success!");
  EXPECT_EQ(lines[4], "0 running, 2 ok, 0 failed");
  EXPECT_EQ(lines[5], "Stopped.");
  EXPECT_EQ(lines[6], "2 ok, 0 failed");
}

// A second Ctrl-C, once the station would no longer take it for the first delivered twice
// (half a second), cuts the uploads short: counted apart from failures, each told whole
// under the view.
TEST_F(LiveView, ASecondCtrlCCutsShortWithoutFailing) {
  dir.Write("fw.hex", kFw);
  // Uploads that would run until their board is done, which is never.
  std::string fake =
      FakeSkarn(dir, kSyncedEcho + "printf '\\r25.00 Complete.\\n'\n" + WaitForGo(dir));
  Screen screen(tmux, dir, std::string(kStation) + " --skarn " + fake + " fw.hex 0-1");
  ASSERT_TRUE(screen.WaitForText("2 running")) << ::testing::PrintToString(screen.Capture());
  ASSERT_EQ(screen.Tmux({"send-keys", "C-c"}).status, 0);
  ASSERT_TRUE(screen.WaitForText("stopping: no new uploads"))
      << ::testing::PrintToString(screen.Capture());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(screen.Tmux({"send-keys", "C-c"}).status, 0);
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = WithoutTimes(screen.Capture());
  std::vector<std::string> want = {
      "!  0  ttyM0  mm:ss  (cut short by skarn-station) at 25.00%",
      "!  1  ttyM1  mm:ss  (cut short by skarn-station) at 25.00%",
      "0 running, 0 ok, 0 failed, 2 cut short",
      "Stopped.",
      "port 0: cut short: (cut short by skarn-station) at 25.00%",
      "port 1: cut short: (cut short by skarn-station) at 25.00%",
      "0 ok, 0 failed; 2 cut short",
  };
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), want);
}

TEST_F(LiveView, FollowsAResize) {
  SKIP_WITHOUT_BOARDS();
  Screen screen(tmux, dir, PacedUpload("0-2"));
  ASSERT_TRUE(screen.WaitForText("uploading"));
  ASSERT_EQ(screen.Tmux({"resize-window", "-x", "50", "-y", "20"}).status, 0);
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = screen.Capture();
  // Redrawn from the top of a clean screen: the view once, nothing left of the wider one.
  ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < 8; ++i) EXPECT_LT(lines[i].size(), 50u) << lines[i];
  EXPECT_EQ(lines[1], "PORT  NODE   PHASE    DONE     ELAPSED  LEFT");
  EXPECT_EQ(WithoutTimes(lines)[2], "   0  ttyM0  mm:ss  Success!");
  EXPECT_EQ(WithoutTimes(lines)[4], "-  2  ttyM2  mm:ss  Error opening device :");
  EXPECT_EQ(lines[5], "             /dev/ttyM2 (node missing)");
  EXPECT_EQ(lines[6], "0 running, 2 ok, 0 failed, 1 not started");
  EXPECT_EQ(lines[8], "port 2: not started: Error opening device :");
  EXPECT_EQ(lines[9], "  /dev/ttyM2 (node missing)");
  EXPECT_EQ(lines[10], "2 ok, 0 failed; 1 not started: 2 (node missing)");
}

// A terminal too small for the view gets plain lines, and the view once it has grown.
TEST_F(LiveView, TooSmallATerminalGetsPlainLines) {
  dir.Write("fw.hex", kFw);
  std::string fake = FakeSkarn(dir, kSyncedEcho + WaitForGo(dir) + "echo 'Success!'\n");
  Screen screen(tmux, dir, std::string(kStation) + " --skarn " + fake + " fw.hex 0", "30", "5");
  ASSERT_TRUE(screen.WaitForText("uploading")) << ::testing::PrintToString(screen.Capture());
  ASSERT_EQ(screen.Tmux({"resize-window", "-x", "80", "-y", "24"}).status, 0);
  ASSERT_TRUE(screen.WaitForText("PORT  NODE")) << ::testing::PrintToString(screen.Capture());
  std::vector<std::string> lines = Finished(screen);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "   0  ttyM0  mm:ss  Success!");
  EXPECT_EQ(lines[5], "1 ok, 0 failed");
}

// A record lost while the view is up shows on its row and in the status; nothing is written
// over the view. A file-size limit of 512 bytes keeps one record of three.
TEST_F(LiveView, ALostRecordShowsInTheView) {
  dir.Write("fw.hex", kFw);
  std::string fake = FakeSkarn(dir, "echo 'Success!'\n");
  Screen screen(tmux, dir,
                "sh -c \"trap '' XFSZ; ulimit -f 1; exec " + std::string(kStation) + " --skarn " +
                    fake + " --record r.jsonl fw.hex 0-2\"");
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = Unwrapped(WithoutTimes(screen.Capture()));
  ASSERT_GE(lines.size(), 8u) << ::testing::PrintToString(lines);
  // The start lines take the room first (see Station.ALostRecordFailsTheRun), so which
  // lines are lost depends on their lengths; each loss is marked on its row with its whole
  // reason, given again in a full line after the view, and counted alike in the status and
  // the tally.
  const std::string lost_reason = R"(NOT RECORDED: short write, \d+ of \d+ bytes: File too large)";
  int marked = 0;
  for (size_t i = 2; i < 5; ++i) {
    // A board whose start could not be recorded is not started ("-"), its loss marked all the
    // same.
    if (lines[i].rfind("!  ", 0) == 0 || lines[i].rfind("-  ", 0) == 0) {
      ++marked;
      EXPECT_TRUE(std::regex_search(lines[i], std::regex(lost_reason))) << lines[i];
    } else {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(   \d  ttyM\d  mm:ss  Success!)")))
          << lines[i];
    }
  }
  EXPECT_GE(marked, 1) << ::testing::PrintToString(lines);
  std::smatch status, tally;
  ASSERT_TRUE(std::regex_match(
      lines[5], status,
      std::regex(R"(0 running, \d ok, \d failed(?:, \d not started)?, (\d) NOT RECORDED)")))
      << lines[5];
  EXPECT_EQ(std::stoi(status[1]), marked);
  ASSERT_EQ(lines.size(), 8u + marked) << ::testing::PrintToString(lines);
  for (size_t i = 7; i < 7u + marked; ++i)
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(^port \d: .*)" + lost_reason + "$")))
        << lines[i];
  ASSERT_TRUE(std::regex_match(
      lines.back(), tally,
      std::regex(
          R"(\d ok, \d failed(: [\d, ]+)?(?:; \d not started: .+)?; (\d) NOT RECORDED: .+)")))
      << lines.back();
  EXPECT_EQ(tally[2], status[1]);
}

// At 40 columns the lines left under the view fit the terminal: the terminal itself never
// wraps one, so no port number is split across two lines.
TEST_F(LiveView, TheClosingLinesFitANarrowTerminal) {
  dir.Write("fw.hex", kFw);
  std::string fake = FakeSkarn(dir, "echo 'Upload Failed!'\n");
  Screen screen(tmux, dir, std::string(kStation) + " --skarn " + fake + " fw.hex 0-31", "40", "24");
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = screen.Capture(true);
  auto first = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("port "); });
  ASSERT_NE(first, lines.end()) << ::testing::PrintToString(lines);
  std::vector<std::string> after(first, lines.end());
  for (const std::string& line : after) EXPECT_LT(line.size(), 40u) << line;
  std::vector<std::string> want;
  std::string tally = "0 ok, 32 failed: ";
  for (int port = 0; port < 32; ++port) {
    want.push_back("port " + std::to_string(port) + ": FAILED: Upload Failed!");
    tally += (port ? ", " : "") + std::to_string(port);
  }
  want.push_back(tally);
  EXPECT_EQ(Unwrapped(after), want) << ::testing::PrintToString(after);
}

// Lines another program writes to the terminal (a background job, a console message) are
// gone within a second: the view is drawn from the top of the screen again, whole, however
// far they scrolled it.
TEST_F(LiveView, ForeignOutputLeavesTheViewWhole) {
  dir.Write("fw.hex", kFw);
  std::string fake = FakeSkarn(
      dir, kSyncedEcho + "printf '\\r25.00 Complete.\\n'\n" + WaitForGo(dir) + "echo 'Success!'\n");
  Screen screen(tmux, dir, std::string(kStation) + " --skarn " + fake + " fw.hex 0-1", "80", "12");
  ASSERT_TRUE(screen.WaitForText("25.00%", 2)) << ::testing::PrintToString(screen.Capture());
  std::vector<std::string> before = screen.Capture();
  std::string tty = screen.Tmux({"display-message", "-p", "#{pane_tty}"}).out;
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  {
    std::ofstream foreign(tty);
    for (int i = 0; i < 30; ++i) foreign << "foreign line " << i << "\n";
  }
  // The view as it was, each line once, nothing of the foreign lines: redrawn whole at least
  // once a second.
  auto shape = [](std::vector<std::string> lines) {
    for (std::string& line : lines) line = std::regex_replace(line, std::regex("--:--"), "00:00");
    return WithoutTimes(lines);
  };
  auto whole = [&] { return shape(screen.Capture()) == shape(before); };
  bool healed = false;
  auto written = std::chrono::steady_clock::now();
  // Looked at for three seconds: the second the station takes, and room for a loaded
  // machine.
  while (!healed && std::chrono::steady_clock::now() - written < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    healed = whole();
  }
  EXPECT_TRUE(healed) << ::testing::PrintToString(screen.Capture())
                      << "\nbefore: " << ::testing::PrintToString(before);
  std::vector<std::string> lines = Finished(screen);
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "   0  ttyM0  mm:ss  Success!");
  EXPECT_EQ(lines[6], "2 ok, 0 failed");
}

// 40 ports on 24 lines: the failed ones stay in the view, and are named under it at the end.
TEST_F(LiveView, FailedPortsOfABigBatchStayInSight) {
  dir.Write("fw.hex", kFw);
  std::string fake =
      FakeSkarn(dir, "case $2 in 7|23|38) echo 'Upload Failed!' ;; *) echo 'Success!' ;; esac\n");
  Screen screen(tmux, dir, std::string(kStation) + " --skarn " + fake + " fw.hex 0-39");
  ASSERT_TRUE(screen.WaitForEnd());
  std::vector<std::string> lines = WithoutTimes(screen.Capture(true));
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const char* row :
       {"!  7  ttyM7   mm:ss  Upload Failed!", "! 23  ttyM23  mm:ss  Upload Failed!",
        "! 38  ttyM38  mm:ss  Upload Failed!", "... 22 more ports: 22 ok"})
    EXPECT_TRUE(has(row)) << row << "\n" << ::testing::PrintToString(lines);
  ASSERT_GE(lines.size(), 4u);
  std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "port 7: FAILED: Upload Failed!", "port 23: FAILED: Upload Failed!",
                      "port 38: FAILED: Upload Failed!", "37 ok, 3 failed: 7, 23, 38"}));
}

}  // namespace
