/*
 * Builds Intel HEX texts and runs commands against the board simulator. UploadThroughSim writes a
 * text to a file, runs simulator and skarn to their end and then reads back the files named on the
 * simulator's command line. StartOnPty instead returns while its command is still running and
 * hands the caller the pid and the descriptors to read. WithChecksum makes the sample records, and
 * Wire turns a text into the bytes a board should receive.
 */
#include "tests/board/harness.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

std::optional<std::string> SimUnavailable() {
  // The probe runs on the first call only; later calls in the same process get the stored answer.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    RunResult probe = Run({kBoardSim, "--", "/bin/true"});
    if (probe.status == 0) return std::nullopt;
    return probe.err.empty() ? "status " + std::to_string(probe.status) : probe.err;
  }();
  return why;
}

// As an ordinary user the simulator made a user namespace of its own, which owns its mount
// namespace: joining it first gives the right to join the other, and the caller keeps its
// own uid (mapped to itself there). Entering a mount namespace moves the root to the
// namespace's own, so --root takes the simulator's root back: in a chroot the two differ.
std::vector<std::string> Inside(pid_t sim, std::vector<std::string> argv) {
  std::vector<std::string> nsenter = {"/usr/bin/nsenter", "--target", std::to_string(sim)};
  std::error_code error;
  // The kernel refuses to let a process re-enter the user namespace it is already in, so --user is
  // added only when the two links differ.
  if (std::filesystem::read_symlink("/proc/self/ns/user", error) !=
      std::filesystem::read_symlink("/proc/" + std::to_string(sim) + "/ns/user", error))
    nsenter.insert(nsenter.end(), {"--user", "--preserve-credentials"});
  nsenter.insert(nsenter.end(), {"--mount", "--root", "--"});
  argv.insert(argv.begin(), nsenter.begin(), nsenter.end());
  return argv;
}

const std::string kThreeRecords = WithChecksum("0400000001020304") + "\n" +
                                  WithChecksum("0400040005060708") + "\n" +
                                  WithChecksum("00000001") + "\n";
const std::string kThreeProgress = Progress({"16.67", "33.33", "50.00", "66.67", "83.33"});
const std::string kEndOnly = WithChecksum("00000001") + "\n";  // n = 10
// The one mark falls on character 8 of 10, hence 80.00.
const std::string kEndOnlyProgress = Progress("80.00");

std::string WithChecksum(const std::string& body) {
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < body.size(); i += 2) sum += std::stoul(body.substr(i, 2), nullptr, 16);
  char checksum[3];
  // Two's complement of the byte sum: 0400000001020304 adds up to 0x0E and gives F2. The outer
  // remainder turns 0x100 into 00 when the sum is a multiple of 256; three digits would not fit
  // the buffer.
  std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - sum % 0x100) % 0x100);
  return ":" + body + checksum;
}

std::string ContentOf(const std::string& hex) {
  std::string content;
  // Only the first ':' goes; those that open later records stay. An empty hex makes substr throw.
  for (char c : hex.substr(1))
    if (c != '\n') content += c;
  return content;
}

std::string Wire(const std::string& hex) {
  return ":" + ContentOf(hex) + ":";
}

BoardRun UploadThroughSim(const std::string& hex, const std::vector<std::string>& sim_options,
                          const std::string& port_arg, const SkarnLaunch& launch) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", hex);
  std::string received = dir.path() + "/received";
  std::string image = dir.path() + "/image";
  std::string termios = dir.path() + "/termios";
  std::vector<std::string> argv = {kBoardSim, "--received", received, "--image",
                                   image,     "--termios",  termios};
  // Simulator options must come before the "--", and the wrapper after it, directly before skarn's
  // own command.
  argv.insert(argv.end(), sim_options.begin(), sim_options.end());
  argv.push_back("--");
  argv.insert(argv.end(), launch.wrapper.begin(), launch.wrapper.end());
  argv.insert(argv.end(), {kSkarn, fw, port_arg});
  BoardRun result;
  RunOptions options;
  options.limit = launch.limit;
  options.stdout_fd = launch.stdout_fd;
  result.run = Run(argv, options);
  result.received = ReadFile(received);
  result.image = ReadFile(image);
  result.termios = ReadFile(termios);
  return result;
}

std::map<std::string, unsigned long> ParseTermios(const std::string& text) {
  std::map<std::string, unsigned long> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    // Base 0 lets the prefix choose the radix, so "0x10" is 16 and "010" is 8. A value that is no
    // number throws.
    fields[line.substr(0, eq)] = std::stoul(line.substr(eq + 1), nullptr, 0);
  }
  return fields;
}

LiveRun StartOnPty(const std::vector<std::string>& argv, OnPty use) {
  bool err_on_pty = use == OnPty::kBothStreams;
  int master = -1, slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  // Raw, so the bytes read are the bytes written ('\n' stays '\n').
  raw.c_cc[VMIN] = 1;
  if (use == OnPty::kHeldOutput) {
    // cfmakeraw cleared IXON, and the zeroed settings hold no start or stop characters, so all
    // three are set here.
    raw.c_iflag |= IXON;
    raw.c_cc[VSTART] = '\x11';
    raw.c_cc[VSTOP] = '\x13';
  }
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
  // With both streams on the pty no pipe is made: standard error is the slave itself, and run.err
  // stays -1.
  int err[2] = {-1, slave};
  if (!err_on_pty && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = Spawn(argv, in, slave, err[1]);
  close(in);
  // While this process held the slave open, reading the master would not show that the run had
  // ended.
  close(slave);
  // On a shared pty err[1] is the slave, already closed above.
  if (!err_on_pty) close(err[1]);
  LiveRun run;
  run.pid = pid;
  run.out = master;
  run.err = err[0];
  return run;
}
