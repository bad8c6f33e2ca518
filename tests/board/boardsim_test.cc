// The simulator's own behaviour through its binary: options for one board, boards that
// come and go, and a command that never outlives the simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "tests/board/harness.h"
#include "tests/support/options.h"

namespace {

// Before the mark of record 2.
const std::string kRefusedProgress = Progress(std::vector<std::string>{"16.67", "33.33"});

// Uploads fw to ports 0..boards-1 at once, each run's output to dir/out<port>.
RunResult UploadToEach(const TempDir& dir, int boards,
                       const std::vector<std::string>& sim_options) {
  std::string fw = dir.Write("fw.hex", kThreeRecords);
  std::vector<std::string> argv = {kBoardSim, "--boards", std::to_string(boards), "--received",
                                   dir.path() + "/received%d"};
  argv.insert(argv.end(), sim_options.begin(), sim_options.end());
  const char* script =
      "p=0; while [ $p -lt $3 ]; do \"$0\" \"$1\" $p > \"$2/out$p\" & p=$((p+1)); done; wait";
  argv.insert(argv.end(),
              {"--", "/bin/sh", "-c", script, kSkarn, fw, dir.path(), std::to_string(boards)});
  return ::Run(argv);
}

TEST(BoardSimFor, OneBoardRefusesARecordWhileTheOthersSucceed) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  RunResult r = UploadToEach(dir, 4, {"--pace", "--for", "3", "--refuse-record", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string wire = Wire(kThreeRecords);
  for (int port : {0, 1, 2}) {
    std::string p = std::to_string(port);
    EXPECT_EQ(ReadFile(dir.path() + "/out" + p), kHead + kSynced + kThreeProgress + kSuccess)
        << "port " << port;
    EXPECT_EQ(ReadFile(dir.path() + "/received" + p), wire) << "port " << port;
  }
  EXPECT_EQ(ReadFile(dir.path() + "/out3"), kHead + kSynced + kRefusedProgress + kFailed);
  EXPECT_EQ(ReadFile(dir.path() + "/received3"), wire.substr(0, 20) + ":");
}

TEST(BoardSimFor, ARuleForOneBoardReplacesOnlyThatValueForThatBoard) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  // Every board: digits 30 and 45 refused with a zero. Port 1 also refuses record 2; port 2
  // answers byte 30 normally but keeps the rule for byte 45; port 3 is named, but with
  // nothing after --for, and 'all' ends the per-board part.
  RunResult r =
      UploadToEach(dir, 4,
                   {"--at", "30:zero", "--for", "1", "--refuse-record", "2", "--for", "2", "--at",
                    "30:normal", "--for", "3", "--for", "all", "--at", "45:zero"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string wire = Wire(kThreeRecords);
  struct Case {
    int port;
    std::string tail;
    size_t received;
  } cases[] = {
      {0, kRefusedProgress + Progress("50.00") + kUploadError, 30},
      {1, kRefusedProgress + kFailed, 20},
      {2, kThreeProgress + kUploadError, 45},
      {3, kRefusedProgress + Progress("50.00") + kUploadError, 30},
  };
  for (const Case& c : cases) {
    std::string p = std::to_string(c.port);
    EXPECT_EQ(ReadFile(dir.path() + "/out" + p), kHead + kSynced + c.tail) << "port " << p;
    // A refused mark is followed by the closing ':'; a zero answer ends the run at once.
    std::string expected = wire.substr(0, c.received) + (c.port == 1 ? ":" : "");
    EXPECT_EQ(ReadFile(dir.path() + "/received" + p), expected) << "port " << p;
  }
}

TEST(BoardSimFor, CommandLinesRefusedBeforeAnythingRuns) {
  SKIP_WITHOUT_BOARDS();
  const std::string kTry = "Try 'skarn-boardsim --help'.\n";
  struct Case {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--boards", "2", "--port", "4", "--for", "6", "--lock"},
       "skarn-boardsim: --for 6: no board has that port (the boards are on ports 4 to 5)\n" + kTry},
      {{"--for", "1"},
       "skarn-boardsim: --for 1: no board has that port (the boards are on ports 0 to 0)\n" + kTry},
      {{"--for", "x"}, "skarn-boardsim: bad value for --for: 'x'\n" + kTry},
      {{"--for", "0", "--plug", "0"}, "skarn-boardsim: bad value for --plug: '0'\n" + kTry},
      {{"--plug", "2:x"}, "skarn-boardsim: bad value for --plug: '2:x'\n" + kTry},
      {{"--plug", "2", "--received", "r%d"},
       "skarn-boardsim: port 0: with several boards plugged, the output file 'r%d' needs %n\n" +
           kTry},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kBoardSim};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--", "/bin/true"});
    RunResult r = ::Run(argv);
    EXPECT_EQ(r.status, 125) << c.message;
    EXPECT_EQ(r.err, c.message);
  }
}

bool WaitForLine(LiveRun& sim, const std::string& line) {
  return ReadUntil(sim.err, sim.err_seen, line + "\n");
}

TEST(BoardSimPlug, BoardsComeAndGoOneAfterAnother) {
  SKIP_UNLESS_JOINABLE();
  TempDir dir;
  // The middle board gets another image, so the files show which board received what.
  struct Board {
    std::string hex;
    std::string out;
  } boards[] = {
      {kThreeRecords, kHead + kSynced + kThreeProgress + kSuccess},
      {kEndOnly, kHead + kSynced + kEndOnlyProgress + kSuccess},
      {kThreeRecords, kHead + kSynced + kThreeProgress + kSuccess},
  };
  LiveRun sim = StartOnPty({kBoardSim, "--verbose", "--port", "3", "--plug", "3:20", "--received",
                            dir.path() + "/received%d-%n", "--image", dir.path() + "/image-%n",
                            "--termios", dir.path() + "/termios-%n", "--crtscts"});
  ASSERT_TRUE(ReadUntil(sim.out, sim.out_seen, "/dev/ttyM3\n"));
  // Whether the node is there while the simulator waits to plug the next board depends on
  // when one looks: it is looked at only where the simulator's reports settle it, and the
  // reports' order is checked at the end.
  auto node_there = [&sim] {
    return ::Run(Inside(sim.pid, {"/usr/bin/test", "-e", "/dev/ttyM3"})).status == 0;
  };
  for (int n = 1; n <= 3; ++n) {
    const Board& b = boards[n - 1];
    std::string number = std::to_string(n);
    ASSERT_TRUE(WaitForLine(sim, "boardsim: port 3: board " + number + " plugged"));
    // Looking at the node is no session: the board stays.
    EXPECT_TRUE(node_there()) << "board " << n;
    std::string fw = dir.Write("fw" + number + ".hex", b.hex);
    RunResult up = ::Run(Inside(sim.pid, {kSkarn, fw, "3"}));
    EXPECT_EQ(up.out, b.out) << "board " << n;
    ASSERT_TRUE(WaitForLine(sim, "boardsim: port 3: board " + number + " unplugged"));
    // Written before the board is reported gone.
    EXPECT_EQ(ReadFile(dir.path() + "/received3-" + number), Wire(b.hex)) << "board " << n;
    EXPECT_EQ(ReadFile(dir.path() + "/image-" + number), b.hex) << "board " << n;
    // Each new line is set up as the one before it, and shows what skarn made of it.
    auto tio = ParseTermios(ReadFile(dir.path() + "/termios-" + number));
    ASSERT_EQ(tio.count("c_cflag"), 1u) << "board " << n;
    EXPECT_EQ(tio["c_cflag"] & CRTSCTS, CRTSCTS) << "board " << n;
    EXPECT_EQ(tio["ispeed"], 9600u) << "board " << n;
  }
  ASSERT_TRUE(WaitForLine(sim, "boardsim: port 3: no more boards"));
  EXPECT_FALSE(node_there());
  // Each board came only once the one before it had gone.
  std::vector<std::string> events;
  std::istringstream lines(sim.err_seen);
  const std::string port = "boardsim: port 3: ";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(port + "board ", 0) == 0 || line == port + "no more boards")
      events.push_back(line.substr(port.size()));
  EXPECT_EQ(events,
            (std::vector<std::string>{"board 1 plugged", "board 1 unplugged", "board 2 plugged",
                                      "board 2 unplugged", "board 3 plugged", "board 3 unplugged",
                                      "no more boards"}));
  RunResult late = ::Run(Inside(sim.pid, {kSkarn, dir.path() + "/fw1.hex", "3"}));
  EXPECT_EQ(late.out, kHead + OpenError("/dev/ttyM3"));
  kill(sim.pid, SIGTERM);
  EXPECT_EQ(Finish(sim), 0);
  EXPECT_EQ(ReadFile(dir.path() + "/received3-4"), "");  // no fourth board
}

TEST(BoardSimPlug, AHostThatNeverOpensThePortLeavesTheBoardInPlace) {
  SKIP_UNLESS_JOINABLE();
  TempDir dir;
  LiveRun sim = StartOnPty({kBoardSim, "--verbose", "--boards", "2", "--for", "1", "--plug", "1:0",
                            "--received", dir.path() + "/received%d"});
  ASSERT_TRUE(WaitForLine(sim, "boardsim: port 1: board 1 plugged"));
  // Looking at the node is no session; an upload to the board beside it neither.
  EXPECT_EQ(::Run(Inside(sim.pid, {"/usr/bin/test", "-c", "/dev/ttyM1"})).status, 0);
  std::string fw = dir.Write("fw.hex", kEndOnly);
  EXPECT_EQ(::Run(Inside(sim.pid, {kSkarn, fw, "0"})).out,
            kHead + kSynced + kEndOnlyProgress + kSuccess);
  RunResult up = ::Run(Inside(sim.pid, {kSkarn, fw, "1"}));
  EXPECT_EQ(up.out, kHead + kSynced + kEndOnlyProgress + kSuccess);
  ASSERT_TRUE(WaitForLine(sim, "boardsim: port 1: board 1 unplugged"));
  EXPECT_EQ(sim.err_seen.find("port 0: board 1 unplugged"), std::string::npos);
  kill(sim.pid, SIGINT);
  EXPECT_EQ(Finish(sim), 0);
  EXPECT_EQ(ReadFile(dir.path() + "/received0"), Wire(kEndOnly));
  EXPECT_EQ(ReadFile(dir.path() + "/received1"), Wire(kEndOnly));
}

TEST(BoardSimPlug, ABusyBoardGoesWhenTheHostThatFoundItBusyClosesIt) {
  SKIP_UNLESS_JOINABLE();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kEndOnly);
  LiveRun sim = StartOnPty({kBoardSim, "--verbose", "--lock", "--plug", "2:0"});
  for (const char* n : {"1", "2"}) {
    ASSERT_TRUE(WaitForLine(sim, std::string("boardsim: port 0: board ") + n + " plugged"));
    EXPECT_EQ(::Run(Inside(sim.pid, {kSkarn, fw, "0"})).out, kHead + OpenError("/dev/ttyM0"));
    ASSERT_TRUE(WaitForLine(sim, std::string("boardsim: port 0: board ") + n + " unplugged"));
  }
  EXPECT_TRUE(WaitForLine(sim, "boardsim: port 0: no more boards"));
  kill(sim.pid, SIGTERM);
  EXPECT_EQ(Finish(sim), 0);
}

// A board that is not plugged stays for every host: each opens the line just after the one
// before it closed, and none of them loses a byte or an answer to the other's close.
TEST(BoardSimHosts, HostsOneRightAfterAnotherAreEachAnswered) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kEndOnly);
  const int hosts = 20;
  RunResult r = ::Run({kBoardSim, "--received", dir.path() + "/received", "--", "/bin/sh", "-c",
                       "i=0; while [ $i -lt $2 ]; do \"$0\" \"$1\" 0; i=$((i+1)); done", kSkarn, fw,
                       std::to_string(hosts)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out, wire;
  for (int i = 0; i < hosts; ++i) {
    out += kHead + kSynced + kEndOnlyProgress + kSuccess;
    wire += Wire(kEndOnly);
  }
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(ReadFile(dir.path() + "/received"), wire);
}

TEST(BoardSimHelp, TheHelpAndTheManualPageListTheSameOptions) {
  RunResult help = ::Run({kBoardSim, "--help"});
  EXPECT_EQ(help.status, 0);
  std::vector<std::string> listed = HelpOptions(help.out);
  EXPECT_GT(listed.size(), 10u) << help.out;
  EXPECT_EQ(listed, PageOptions(ReadFile(BOARDSIM_PAGE)));
}

// Starts the simulator with a command that prints its pid and then waits.
LiveRun StartWaitingCommand() {
  return StartOnPty({kBoardSim, "--", "/bin/sh", "-c", "echo $$; exec sleep 1000"});
}

pid_t CommandPid(LiveRun& sim) {
  if (!ReadUntil(sim.out, sim.out_seen, "\n")) return -1;
  return static_cast<pid_t>(std::stol(sim.out_seen));
}

// The command finds the first board's port in its environment, also behind the socket relay.
TEST(BoardSimCommand, TheCommandIsToldTheFirstPort) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  struct Case {
    std::vector<std::string> options;
    std::string port;
  } cases[] = {
      {{}, "0"},
      {{"--port", "5", "--boards", "2"}, "5"},
      {{"--port", "7", "--sockets", dir.path() + "/board"}, "7"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kBoardSim};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", "echo \"${BOARDSIM_PORT-unset}\""});
    RunResult r = ::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.port + "\n") << c.options.size();
  }
}

TEST(BoardSimCommand, SignalsArePassedOnAndTheCommandsStatusReturned) {
  SKIP_WITHOUT_BOARDS();
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    // A test run started in the background ignores SIGINT, and the command would inherit
    // that.
    signal(signo, SIG_DFL);
    LiveRun sim = StartWaitingCommand();
    ASSERT_GT(CommandPid(sim), 0);
    kill(sim.pid, signo);
    EXPECT_EQ(Finish(sim), 128 + signo) << strsignal(signo);
  }
}

TEST(BoardSimCommand, EndsWhenTheSimulatorIsKilled) {
  SKIP_WITHOUT_BOARDS();
  LiveRun sim = StartWaitingCommand();
  pid_t command = CommandPid(sim);
  ASSERT_GT(command, 0);
  ASSERT_EQ(kill(command, 0), 0) << "the command is gone before the simulator";
  kill(sim.pid, SIGKILL);
  EXPECT_EQ(Finish(sim), 128 + SIGKILL);
  // The command ends at once; the limit is there only for a broken build.
  bool gone = AwaitExit(command, 5 * kReplyWait);
  EXPECT_TRUE(gone) << "the command outlived the simulator";
  if (!gone) kill(command, SIGKILL);
}

// A test that fails before it finishes its run still leaves nothing of it running.
TEST(BoardSimCommand, ARunLeftUnfinishedIsEndedWithItsCommand) {
  SKIP_WITHOUT_BOARDS();
  pid_t sim_pid = -1, command = -1;
  {
    LiveRun sim = StartWaitingCommand();
    sim_pid = sim.pid;
    command = CommandPid(sim);
    ASSERT_GT(command, 0);
  }
  EXPECT_NE(kill(sim_pid, 0), 0) << "the simulator is left";
  bool gone = AwaitExit(command, 5 * kReplyWait);
  EXPECT_TRUE(gone) << "the command is left";
  if (!gone) kill(command, SIGKILL);
}

// A client of a board's socket, as a virtual machine's serial device is one: -1 when nothing
// listens at path.
int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The board's answer to one byte sent through a new connection; empty when there is none
// within the reply wait.
std::string AnswerThrough(const std::string& path, char byte) {
  int fd = Connect(path);
  if (fd < 0) return "";
  std::string answer;
  if (send(fd, &byte, 1, MSG_NOSIGNAL) == 1)
    ReadUntil(
        fd, answer, [](auto& a) { return !a.empty(); }, kReplyWait);
  close(fd);
  return answer;
}

// A guest killed or an adapter pulled closes its end while the board answers.
TEST(BoardSimSockets, ClientsThatCloseWhileTheBoardAnswersLeaveItServing) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string path = dir.path() + "/board";
  LiveRun sim = StartPiped({kBoardSim, "--sockets", path});
  ASSERT_TRUE(ReadUntil(sim.out, sim.out_seen, path + "\n")) << sim.err_seen;
  for (int i = 1; i <= 100; ++i) {
    int fd = Connect(path);
    ASSERT_GE(fd, 0) << "connection " << i << " refused";
    send(fd, ":", 1, MSG_NOSIGNAL);
    close(fd);
  }
  // One that sends nothing: only its end of file tells that it has gone.
  int silent = Connect(path);
  ASSERT_GE(silent, 0);
  close(silent);
  // Answers the line held when the clients before it went may come first.
  std::string answer = AnswerThrough(path, ':');
  EXPECT_TRUE(!answer.empty() && answer.find_first_not_of('*') == std::string::npos) << answer;
  kill(sim.pid, SIGTERM);
  EXPECT_EQ(Finish(sim), 0) << sim.err_seen;
}

// A socket no simulator serves is taken over; one that another serves is refused, and
// the refused simulator removes nothing; at exit only the socket a simulator made goes.
TEST(BoardSimSockets, APathIsServedByOneSimulatorWhichRemovesOnlyWhatItMade) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string path = dir.path() + "/board";
  int left = Connect(path);
  ASSERT_LT(left, 0);
  {
    // What an earlier run that was killed leaves: a socket file nothing listens on.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  LiveRun first = StartPiped({kBoardSim, "--sockets", path});
  ASSERT_TRUE(ReadUntil(first.out, first.out_seen, path + "\n")) << first.err_seen;

  RunResult second = ::Run({kBoardSim, "--sockets", path});
  EXPECT_EQ(second.status, 125);
  EXPECT_EQ(second.err, "skarn-boardsim: " + path + " is served by another simulator\n");
  EXPECT_EQ(AnswerThrough(path, ':'), "*") << "the first simulator lost its socket";

  // A file put in the socket's place is not the simulator's to remove.
  ASSERT_EQ(unlink(path.c_str()), 0);
  dir.Write("board", "someone else's");
  kill(first.pid, SIGTERM);
  EXPECT_EQ(Finish(first), 0) << first.err_seen;
  EXPECT_EQ(ReadFile(path), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));

  // Without a socket of its own there, a simulator refuses the path.
  EXPECT_EQ(::Run({kBoardSim, "--sockets", path}).status, 125);
  ASSERT_EQ(unlink(path.c_str()), 0);
  LiveRun third = StartPiped({kBoardSim, "--sockets", path});
  ASSERT_TRUE(ReadUntil(third.out, third.out_seen, path + "\n")) << third.err_seen;
  kill(third.pid, SIGTERM);
  EXPECT_EQ(Finish(third), 0) << third.err_seen;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

// A simulator refused one socket goes no further: it says so once, and listens on none of
// the others.
TEST(BoardSimSockets, TheFirstPathRefusedEndsTheStart) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string pattern = dir.path() + "/board%d";
  LiveRun first = StartPiped({kBoardSim, "--boards", "2", "--sockets", pattern});
  ASSERT_TRUE(ReadUntil(first.out, first.out_seen, "/board1\n")) << first.err_seen;
  RunResult second = ::Run({kBoardSim, "--boards", "2", "--sockets", pattern});
  EXPECT_EQ(second.status, 125);
  EXPECT_EQ(second.err,
            "skarn-boardsim: " + dir.path() + "/board0 is served by another simulator\n");
  for (const char* board : {"/board0", "/board1"})
    EXPECT_EQ(AnswerThrough(dir.path() + board, ':'), "*") << board;
  kill(first.pid, SIGTERM);
  EXPECT_EQ(Finish(first), 0) << first.err_seen;
}

// The lock beside a socket is taken on the file at its path, not on one that was put out of
// the way between its open and its lock while another simulator's took the path.
TEST(BoardSimSockets, ALockFileReplacedWhileItIsTakenIsTakenAgain) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string path = dir.path() + "/board";
  std::string other = dir.Write("other.lock", "");
  pid_t holder = StartHolder([&] {
    int fd = open(other.c_str(), O_RDWR);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
  });
  ASSERT_GT(holder, 0);
  RunResult r =
      ::Run({"/usr/bin/env", "LD_PRELOAD=" FAULTS_PATH, "ASAN_OPTIONS=verify_asan_link_order=0",
             "FAULT_FILE=" + path + ".lock", "FAULT_SWAP_AFTER_LOCK=" + other, kBoardSim,
             "--sockets", path, "--", "/bin/true"});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err, "skarn-boardsim: " + path + " is served by another simulator\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  kill(holder, SIGKILL);
  EXPECT_EQ(WaitFor(holder), 128 + SIGKILL);
}

}  // namespace
