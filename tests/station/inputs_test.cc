// The station's inputs and its record file on their own: why a node cannot be opened, and
// record lines on files that fail.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "station/diagnose.h"
#include "station/station.h"
#include "tests/support/lines.h"
#include "tests/support/process.h"

namespace {

TEST(Diagnose, LockHolderFromProcLocks) {
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 900 08:01:77 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 4242 00:05:123 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 5151 00:05:123 0 EOF\n"
      "3: OFDLCK ADVISORY  READ  -1 103:1a:9 0 EOF\n";
  EXPECT_EQ(LockHolder(locks, makedev(0, 5), 123), 4242);
  EXPECT_EQ(LockHolder(locks, makedev(8, 1), 77), 900);
  EXPECT_EQ(LockHolder(locks, makedev(0x103, 0x1a), 9), -1);  // major and minor are hex
  EXPECT_EQ(LockHolder(locks, makedev(0, 5), 124), std::nullopt);
  EXPECT_EQ(LockHolder(locks, makedev(0, 6), 123), std::nullopt);
  // Only a waiter on that file: nobody holds it.
  EXPECT_EQ(LockHolder("1: -> FLOCK  ADVISORY  WRITE 5151 00:05:123 0 EOF\n", makedev(0, 5), 123),
            std::nullopt);
  EXPECT_EQ(LockHolder("", makedev(0, 5), 123), std::nullopt);
}

TEST(Diagnose, MissingNodes) {
  TempDir dir;
  EXPECT_EQ(DiagnoseNode(dir.path() + "/ttyM9"), "node missing");
  std::string link = dir.path() + "/ttyM8";
  ASSERT_EQ(symlink((dir.path() + "/ttyUSB8").c_str(), link.c_str()), 0);
  EXPECT_EQ(DiagnoseNode(link), "node missing");  // an adapter that was unplugged
  EXPECT_EQ(DiagnoseNode(dir.path() + "/ttyM9/x"), "node missing");
}

std::string Comm(pid_t pid) {
  std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

TEST(Diagnose, HeldByAnotherProcess) {
  TempDir dir;
  std::string node = dir.Write("ttyM4", "");
  EXPECT_EQ(DiagnoseNode(node), std::nullopt);  // nothing stands in the way

  // The lock skarn and serial terminals take, held by another process.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(node.c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(DiagnoseNode(node),
            "held by pid " + std::to_string(holder) + " (" + Comm(holder) + ")");
  kill(holder, SIGKILL);
  EXPECT_EQ(WaitFor(holder), 128 + SIGKILL);
  EXPECT_EQ(DiagnoseNode(node), std::nullopt);  // the lock went with its process
}

// Modes 0060 and 0000 keep out the owner and others alike, so the test runs the same as any
// user; root, whom no mode keeps out, looks as nobody.
TEST(Diagnose, PermissionDeniedNamesTheGroupThatGrantsIt) {
  TempDir dir;
  std::string node = dir.Write("ttyM5", "");
  std::string closed = dir.Write("ttyM6", "");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // nobody must reach the files
  ASSERT_EQ(chmod(node.c_str(), 0060), 0);
  ASSERT_EQ(chmod(closed.c_str(), 0000), 0);
  struct stat st;
  ASSERT_EQ(stat(node.c_str(), &st), 0);
  group* g = getgrgid(st.st_gid);
  std::string group_name = g ? g->gr_name : std::to_string(st.st_gid);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(1);
    std::string seen = DiagnoseNode(node).value_or("(none)") + "\n" +
                       DiagnoseNode(closed).value_or("(none)") + "\n";
    if (write(out[1], seen.data(), seen.size()) != ssize_t(seen.size())) _exit(1);
    _exit(0);
  }
  close(out[1]);
  std::string seen;
  ReadToEnd(out[0], seen);
  close(out[0]);
  EXPECT_EQ(WaitFor(child), 0);
  EXPECT_EQ(seen, "permission denied (group " + group_name + " grants it)\n" +
                      "permission denied (mode 0000)\n");
}

}  // namespace
