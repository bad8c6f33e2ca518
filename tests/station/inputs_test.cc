// The station's inputs and its record file on their own: why a node cannot be opened, and
// record lines on files that fail. tests/support/faults.cc is linked in: the test's own
// writes to the record go through it, and it makes them fail as the environment says.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "record/record.h"
#include "station/args/args.h"
#include "station/image/image.h"
#include "station/image/sha256.h"
#include "station/loop/run.h"
#include "station/loop/spawn.h"
#include "station/loop/watch.h"
#include "station/outputs/take.h"
#include "station/ports/claims.h"
#include "station/ports/diagnose.h"
#include "station/ports/trigger.h"
#include "station/records/record.h"
#include "station/records/recordfile.h"
#include "station/records/recordstate.h"
#include "station/rows/row.h"
#include "station/screen/view.h"
#include "tests/support/faults.h"
#include "tests/support/lines.h"
#include "tests/support/process.h"

using namespace station;
using namespace record;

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

// A child that holds the lock skarn and serial terminals take on path until it is killed;
// -1 if it could not take it.
pid_t HoldLock(const std::string& path) {
  return StartHolder([&] {
    int fd = open(path.c_str(), O_RDWR);
    return fd >= 0 && flock(fd, LOCK_EX) == 0;
  });
}

TEST(Diagnose, HeldByAnotherProcess) {
  TempDir dir;
  std::string node = dir.Write("ttyM4", "");
  EXPECT_EQ(DiagnoseNode(node), std::nullopt);  // nothing stands in the way

  pid_t holder = HoldLock(node);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(DiagnoseNode(node),
            "held by pid " + std::to_string(holder) + " (" + Comm(holder) + ")");
  kill(holder, SIGKILL);
  EXPECT_EQ(WaitFor(holder), 128 + SIGKILL);
  EXPECT_EQ(DiagnoseNode(node), std::nullopt);  // the lock went with its process
}

// A child that keeps path open (as a terminal program left on a port does) until killed.
pid_t HoldOpen(const std::string& path) {
  return StartHolder([&] { return open(path.c_str(), O_RDONLY) >= 0; });
}

// Another program with the port open, or with its UUCP lock file, holds it; the station
// itself does not, and a lock file whose process is gone holds nothing.
TEST(Diagnose, APortAnotherProgramHasOpenIsHeld) {
  TempDir dir, locks;
  const HolderLook look{"/proc", locks.path()};
  std::string node = dir.Write("ttyM4", "");
  std::string device = dir.Write("ttyUSB7", "");
  std::string link = dir.path() + "/ttyM7";
  ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
  EXPECT_EQ(PortHolder(node, look), std::nullopt);
  int mine = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(PortHolder(node, look), std::nullopt);  // the station's own descriptor
  close(mine);

  pid_t holder = HoldOpen(device);
  ASSERT_GT(holder, 0);
  const std::string held = "held by pid " + std::to_string(holder) + " (" + Comm(holder) + ")";
  EXPECT_EQ(PortHolder(link, look), held);  // through the link, by what it resolves to
  EXPECT_EQ(PortHolder(node, look), std::nullopt);

  kill(holder, SIGKILL);
  EXPECT_EQ(WaitFor(holder), 128 + SIGKILL);
  EXPECT_EQ(PortHolder(link, look), std::nullopt);

  // UUCP lock files naming a process that has nothing open: ten digits of text, or a
  // binary int; by the node's name or the device's.
  holder = fork();
  if (holder == 0) {
    pause();
    _exit(0);
  }
  int pid = holder;
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", pid);
  const std::string binary(reinterpret_cast<const char*>(&pid), sizeof pid);
  struct Case {
    std::string file, content, node;
    bool held;
  } cases[] = {
      {"LCK..ttyM4", text, node, true},
      {"LCK..ttyM4", binary, node, true},
      {"LCK..ttyUSB7", text, link, true},
      {"LCK..ttyM4", "    999999999\n", node, false},  // no such process
      {"LCK..ttyM5", text, node, false},
  };
  // The lock holds no descriptor of the port: it is named, not taken for an open file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.node);
    std::string lock = locks.Write(c.file, c.content);
    EXPECT_EQ(PortHolder(c.node, look),
              c.held
                  ? std::optional<std::string>("locked through " + lock + " by pid " +
                                               std::to_string(holder) + " (" + Comm(holder) + ")")
                  : std::nullopt);
    unlink(lock.c_str());
  }
  kill(holder, SIGKILL);
  EXPECT_EQ(WaitFor(holder), 128 + SIGKILL);
}

// What a child sent back, and how it ended.
struct ChildRun {
  std::optional<int> status;
  std::string sent;
};

// Runs body in a child process, which sends back what body returns; body may end the child
// early with _exit.
ChildRun InChild(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string sent = body();
    _exit(write(out[1], sent.data(), sent.size()) == ssize_t(sent.size()) ? 0 : 1);
  }
  close(out[1]);
  ChildRun run;
  ReadToEnd(out[0], run.sent);
  close(out[0]);
  run.status = WaitFor(child);
  return run;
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

  ChildRun run = InChild([&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(1);
    return DiagnoseNode(node).value_or("(none)") + "\n" + DiagnoseNode(closed).value_or("(none)") +
           "\n";
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.sent, "permission denied (group " + group_name + " grants it)\n" +
                          "permission denied (mode 0000)\n");
}

int OpenForRecords(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// AppendRecord, saying why when it fails.
testing::AssertionResult Appended(int fd, const std::string& line) {
  std::string why;
  if (AppendRecord(fd, line, why)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << why;
}

std::string Line(char c, size_t size) {
  return "{\"" + std::string(size - 5, c) + "\"}\n";
}

// A disk that fills in the middle of a line: the part written is cut off again, so the
// file keeps whole lines only, and the loss is told; but only this station's bytes are
// cut, never a line another writer put after them.
TEST(RecordWrite, ALineThatDoesNotFitIsCutOffAndTold) {
  TempDir dir;
  const std::string first = Line('a', 100);
  const std::string second = Line('b', 120);
  const std::string other = "{\"from\":\"another writer\"}\n";
  struct Case {
    std::string full_at;
    std::string other_writer;
    std::string error;
    std::string calls;
    std::string left;
  } cases[] = {
      {"150", "", "short write, 50 of 120 bytes", "write 120\nwrite 70\nftruncate 100\n", first},
      {"101", "", "short write, 1 of 120 bytes", "write 120\nwrite 119\nftruncate 100\n", first},
      {"150", other, "short write, 50 of 120 bytes", "write 120\nwrite 70\n",
       first + second.substr(0, 50) + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_at + " " + c.other_writer);
    std::string path = dir.Write("records", first);
    std::string log = dir.path() + "/calls";
    unlink(log.c_str());
    int fd = OpenForRecords(path);
    ASSERT_GE(fd, 0);
    {
      Faults full(path, {{"FAULT_FULL_AT", c.full_at},
                         {"FAULT_LOG", log},
                         {"FAULT_OTHER_WRITER", c.other_writer}});
      if (c.other_writer.empty()) unsetenv("FAULT_OTHER_WRITER");
      std::string error;
      errno = 0;
      EXPECT_FALSE(AppendRecord(fd, second, error));
      EXPECT_EQ(errno, ENOSPC);
      EXPECT_EQ(error, c.error + ": No space left on device");
    }
    EXPECT_EQ(ReadFile(path), c.left);
    EXPECT_EQ(ReadFile(log), c.calls);

    // Room again: the next line starts a line of its own.
    std::string error;
    EXPECT_TRUE(AppendRecord(fd, second, error)) << error;
    EXPECT_EQ(ReadFile(path), c.left + (c.left.back() == '\n' ? "" : "\n") + second);
    close(fd);
  }
}

// A line torn before (a crash, a full disk under another writer) is never continued.
TEST(RecordWrite, ANewLineNeverContinuesATornOne) {
  TempDir dir;
  const std::string torn = "{\"port\":3,\"node\":\"/dev/tt";
  std::string path = dir.Write("records", torn);
  int fd = OpenForRecords(path);
  ASSERT_GE(fd, 0);
  const std::string line = Line('c', 80);
  EXPECT_TRUE(Appended(fd, line));
  EXPECT_TRUE(Appended(fd, line));
  EXPECT_EQ(ReadFile(path), torn + "\n" + line + line);
  close(fd);
  // Torn after its first byte.
  path = dir.Write("one", "{");
  fd = OpenForRecords(path);
  EXPECT_TRUE(Appended(fd, line));
  EXPECT_EQ(ReadFile(path), "{\n" + line);
  close(fd);

  // Two stations on that file: the torn line gets one line end, not one from each.
  path = dir.Write("shared", torn);
  constexpr int kLines = 50;
  std::vector<pid_t> writers;
  for (char c : {'x', 'y'}) {
    pid_t pid = fork();
    if (pid == 0) {
      int shared = OpenForRecords(path);
      for (int i = 0; i < kLines; ++i)
        if (!Appended(shared, Line(c, 3000))) _exit(1);
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) EXPECT_EQ(WaitFor(pid), 0);
  std::istringstream in(ReadFile(path));
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, torn);
  int count = 0;
  for (std::string next; std::getline(in, next); ++count)
    EXPECT_TRUE(next + "\n" == Line('x', 3000) || next + "\n" == Line('y', 3000))
        << "torn or empty line of " << next.size();
  EXPECT_EQ(count, 2 * kLines);
}

// Stations hold the record's lock for one write; a program that holds it for good only
// delays the record, which is appended without it.
TEST(RecordWrite, ALockHeldElsewhereNeverStopsTheRecord) {
  TempDir dir;
  std::string path = dir.Write("records", "");
  pid_t holder = HoldLock(path);
  ASSERT_GT(holder, 0);
  int fd = OpenForRecords(path);
  const std::string line = Line('e', 40);
  EXPECT_TRUE(Appended(fd, line));
  EXPECT_EQ(ReadFile(path), line);
  close(fd);
  kill(holder, SIGKILL);
  EXPECT_EQ(WaitFor(holder), 128 + SIGKILL);
}

// A record counts once it is on the disk: written whole, then flushed, and a failure of
// either is told with its reason.
TEST(RecordWrite, FlushedBeforeItCountsAndEveryFailureTold) {
  TempDir dir;
  std::string path = dir.Write("records", "");
  std::string log = dir.path() + "/calls";
  int fd = OpenForRecords(path);
  ASSERT_GE(fd, 0);
  const std::string line = Line('d', 64);
  {
    Faults logged(path, {{"FAULT_LOG", log}});
    EXPECT_TRUE(Appended(fd, line));
  }
  EXPECT_EQ(ReadFile(log), "write 64\nfdatasync\n");

  struct Case {
    std::pair<const char*, std::string> fault;
    int error_number;
    std::string error;
  } cases[] = {
      {{"FAULT_FDATASYNC", "EIO"}, EIO, "cannot flush to disk: Input/output error"},
      {{"FAULT_WRITE", "EIO"}, EIO, "Input/output error"},
      {{"FAULT_WRITE", "ENOSPC"}, ENOSPC, "No space left on device"},
      {{"FAULT_FULL_AT", "64"}, ENOSPC, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Faults fault(path, {c.fault});
    std::string error;
    errno = 0;
    EXPECT_FALSE(AppendRecord(fd, line, error));
    EXPECT_EQ(errno, c.error_number);
    EXPECT_EQ(error, c.error);
  }
  close(fd);

  int full = open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::string error;
  EXPECT_FALSE(AppendRecord(full, line, error));
  EXPECT_EQ(error, "No space left on device");
  close(full);
}

// The reproducer as it was met: a 12 KiB tmpfs holding an 8,000-byte file takes 16 records
// of 300 bytes. Mounted in a mount namespace of a child (as root) or in a user namespace of
// its own (as anyone where they are allowed). The child sends back what each append
// returned and the file as it was left.
TEST(RecordWrite, AFullFileSystemKeepsWholeLines) {
  TempDir dir;
  const std::string kept = std::string(7999, 'k') + "\n";
  const std::string line = Line('r', 300);
  uid_t uid = geteuid();
  gid_t gid = getegid();
  ChildRun run = InChild([&] {
    bool root = uid == 0;
    if (unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    if (!root) {
      auto put = [](const char* file, const std::string& text) {
        int fd = open(file, O_WRONLY);
        return fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
               close(fd) == 0;
      };
      if (!put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        _exit(77);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=12k") != 0)
      _exit(77);
    std::string path = dir.Write("records", kept);
    int fd = OpenForRecords(path);
    std::string report;
    for (int i = 0; i < 16; ++i) report += Appended(fd, line) ? '1' : '0';
    return report + "\n" + ReadFile(path);
  });
  if (run.status == 77)
    GTEST_SKIP() << "no tmpfs can be mounted here: not root, no user namespaces";
  ASSERT_EQ(run.status, 0);
  const std::string& report = run.sent;
  size_t end = report.find('\n');
  ASSERT_NE(end, std::string::npos);
  std::string returned = report.substr(0, end);
  std::string file = report.substr(end + 1);
  size_t written = std::count(returned.begin(), returned.end(), '1');
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 16u) << "the file system never filled";
  // Every line that counted is there whole, and nothing else.
  std::string expected = kept;
  for (size_t i = 0; i < written; ++i) expected += line;
  EXPECT_EQ(file, expected) << returned;
}

}  // namespace

namespace {

// No output may destroy an input: the image, the other output, or a file that is no output.
TEST(Outputs, AnOutputThatWouldDestroyAnInputIsRefused) {
  TempDir dir;
  const std::string d = dir.path();
  std::string fw = dir.Write("fw.hex", ":00000001FF\n");
  std::string records = dir.Write("r.jsonl", "{\"port\":3,\"node\":\"/dev/ttyM3\"\n");  // torn
  ASSERT_EQ(link(fw.c_str(), (d + "/fw-link.hex").c_str()), 0);
  ASSERT_EQ(symlink(fw.c_str(), (d + "/fw-sym").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
  const std::string record = "cannot open the record file ",
                    metrics = "cannot write the metrics file ";
  struct Case {
    std::optional<std::string> record, metrics;
    std::string why;  // empty: taken
  } cases[] = {
      {records, d + "/new.prom", ""},
      {d + "/new.jsonl", d + "/new.prom", ""},
      {std::nullopt, d + "/sub/../new.prom", ""},
      {d + "/missing/r.jsonl", std::nullopt, ""},  // opening it says why
      {std::nullopt, fw, metrics + fw + ": it is the image"},
      {fw, std::nullopt, record + fw + ": it is the image"},
      {d + "/fw-link.hex", std::nullopt, record + d + "/fw-link.hex: it is the image"},
      {std::nullopt, d + "/fw-sym", metrics + d + "/fw-sym: it is the image"},
      {records, records, metrics + records + ": it is the record file"},
      {d + "/new", d + "/sub/../new", metrics + d + "/sub/../new: it is the record file"},
      {std::nullopt, d + "/fifo", metrics + d + "/fifo: it is a FIFO, not a regular file"},
      {std::nullopt, "/dev/null",
       metrics + "/dev/null: it is a character device, not a regular file"},
      {d + "/sub", std::nullopt, record + d + "/sub: it is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.value_or("-") + " " + c.metrics.value_or("-"));
    std::string why;
    EXPECT_EQ(CheckOutputs(fw, Outputs{c.record, c.metrics}, why), c.why.empty());
    EXPECT_EQ(why, c.why);
  }
}

// Two stations never share a port or a metrics file: the second is refused, told who holds
// what, and takes none of them; a claim goes with its station, however that ends.
TEST(Claims, ASecondStationIsRefusedNamingTheFirst) {
  TempDir dir;
  const std::string folder = dir.path();
  const std::string metrics = dir.path() + "/station.prom";
  const std::string me = "pid " + std::to_string(getpid());
  std::string why;
  std::optional<Claims> first =
      ClaimStation({1, 2, 3}, true, Outputs{std::nullopt, metrics}, folder, why);
  ASSERT_TRUE(first) << why;

  struct Case {
    std::vector<int> ports;
    std::optional<std::string> metrics;
    std::string why;
  } cases[] = {
      {{3, 4}, std::nullopt, "port 3 is taken by another skarn-station (" + me + ")"},
      {{0, 2, 3}, std::nullopt, "ports 2, 3 are taken by another skarn-station (" + me + ")"},
      {{7},
       dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) + "/station.prom",
       "the metrics file " + dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) +
           "/station.prom is kept by another skarn-station (" + me + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(ClaimStation(c.ports, true, Outputs{std::nullopt, c.metrics}, folder, why));
    EXPECT_EQ(why, c.why);
  }
  // What the refused stations tried is free: ports 4 and 7 were not kept.
  EXPECT_TRUE(
      ClaimStation({4, 7}, true, Outputs{std::nullopt, dir.path() + "/other.prom"}, folder, why))
      << why;

  // Held by a process that is killed: free the moment it is gone.
  // The holder says when it holds the port, so the claim looked at is its own.
  first.reset();
  std::optional<Claims> held;  // outlives take: the child holds the claim until it is killed
  std::string ignored;
  pid_t holder = StartHolder([&] {
    held = ClaimStation({2}, true, Outputs{}, folder, ignored);
    return held.has_value();
  });
  ASSERT_GT(holder, 0);
  EXPECT_FALSE(ClaimStation({2}, true, Outputs{}, folder, why));
  EXPECT_EQ(why, "port 2 is taken by another skarn-station (pid " + std::to_string(holder) + ")");
  kill(holder, SIGKILL);
  EXPECT_EQ(WaitFor(holder), 128 + SIGKILL);
  EXPECT_TRUE(ClaimStation({1, 2, 3}, true, Outputs{std::nullopt, metrics}, folder, why)) << why;

  // Without --watch a port whose node does not exist is not claimed (nor needed).
  std::optional<Claims> batch = ClaimStation({5}, false, Outputs{}, folder, why);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(ClaimStation({5}, false, Outputs{}, folder, why));
  EXPECT_TRUE(ClaimStation({5}, true, Outputs{}, folder, why));

  EXPECT_FALSE(ClaimStation({1}, true, Outputs{}, folder + "/none", why));
  EXPECT_EQ(why.rfind("cannot claim port 1: " + folder + "/none/skarn-station-port-", 0), 0u)
      << why;
  EXPECT_TRUE(why.ends_with(": No such file or directory")) << why;
}

}  // namespace

namespace {

std::optional<RecordFile> OpenedRecord(const std::string& path) {
  std::string why;
  std::optional<RecordFile> file = OpenRecordFile(path, why);
  EXPECT_TRUE(file) << why;
  return file;
}

// The record's path followed: after logrotate's rename (and its gzip of the renamed file)
// or an rm, the next line goes to a new file at the path, never to the one moved away.
TEST(RecordFile, ARotatedRecordIsFollowed) {
  TempDir dir;
  std::string path = dir.path() + "/uploads.jsonl";
  std::optional<RecordFile> file = OpenedRecord(path);
  ASSERT_TRUE(file);
  auto append = [&](const std::string& line) {
    std::vector<AppendResult> done = QueueRecord(*file, line, 7, SteadyClock::now());
    return done.size() == 1 && done[0].kept && done[0].tag == 7;
  };
  const std::string a = Line('a', 40), b = Line('b', 40), c = Line('c', 40);
  EXPECT_TRUE(append(a));
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  dir.Write("uploads.jsonl", "");  // logrotate's create
  EXPECT_TRUE(append(b));
  EXPECT_TRUE(append(c));
  EXPECT_EQ(ReadFile(path + ".1"), a);
  EXPECT_EQ(ReadFile(path), b + c);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_TRUE(append(a));
  EXPECT_EQ(ReadFile(path), a);

  // A path that cannot be opened again: the line is lost, and told.
  ASSERT_EQ(rename(dir.path().c_str(), (dir.path() + ".moved").c_str()), 0);
  std::vector<AppendResult> lost = QueueRecord(*file, b, 8, SteadyClock::now());
  ASSERT_EQ(rename((dir.path() + ".moved").c_str(), dir.path().c_str()), 0);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_FALSE(lost[0].kept);
  EXPECT_EQ(lost[0].why,
            "cannot open the record file " + path + " again: No such file or directory");
}

// A FIFO put in the record's place is refused without being opened: a reader waiting in its
// open is not let go (as it would be by any writer), and the line is lost, and told.
TEST(RecordFile, AFifoInTheRecordsPlaceIsNeverOpened) {
  TempDir dir;
  std::string path = dir.path() + "/uploads.jsonl";
  std::optional<RecordFile> file = OpenedRecord(path);
  ASSERT_TRUE(file);
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  pid_t reader = fork();
  if (reader == 0) _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
  ASSERT_GT(reader, 0);
  // Until the reader is in its open, which waits for a writer (the kernel names the call).
  const std::string in_open = std::to_string(SYS_openat) + " ";
  for (int i = 0;
       i < 1000 && ReadFile("/proc/" + std::to_string(reader) + "/syscall").rfind(in_open, 0) != 0;
       ++i)
    usleep(1000);
  std::vector<AppendResult> lost = QueueRecord(*file, Line('f', 40), 9, SteadyClock::now());
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_FALSE(lost[0].kept);
  EXPECT_EQ(lost[0].why,
            "cannot open the record file " + path + " again: it is a FIFO, not a regular file");
  // Opened, the FIFO would let the reader's open return at once.
  EXPECT_FALSE(AwaitExit(reader, kReplyWait)) << "the FIFO was opened";
  kill(reader, SIGKILL);
  EXPECT_EQ(WaitFor(reader), 128 + SIGKILL);
}

// A line whose lock another holds waits in the queue, the loop going on, and goes in the
// order it came: after the holder's line, however that was written, and without the lock
// once the wait is over.
TEST(RecordFile, AHeldLockQueuesTheLineWithoutStoppingTheLoop) {
  TempDir dir;
  std::string path = dir.path() + "/uploads.jsonl";
  std::optional<RecordFile> file = OpenedRecord(path);
  ASSERT_TRUE(file);
  // Another station's descriptor: its lock keeps this one's out, in this process too.
  int other = OpenForRecords(path);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const std::string torn = "{\"from\":\"another station\"", rest = "}\n";
  ASSERT_EQ(write(other, torn.data(), torn.size()), ssize_t(torn.size()));

  const SteadyTime t0 = SteadyClock::now();
  const std::string mine = Line('m', 50), next = Line('n', 50);
  EXPECT_TRUE(QueueRecord(*file, mine, 1, t0).empty());
  EXPECT_TRUE(QueueRecord(*file, next, 2, t0 + std::chrono::milliseconds(5)).empty());
  EXPECT_EQ(NextRetry(*file, t0), t0 + kRecordLockRetry);
  EXPECT_TRUE(RetryRecords(*file, t0 + kRecordLockWait - std::chrono::milliseconds(1)).empty());
  // The other finishes its line and lets go: both go, in order.
  ASSERT_EQ(write(other, rest.data(), rest.size()), ssize_t(rest.size()));
  ASSERT_EQ(flock(other, LOCK_UN), 0);
  std::vector<AppendResult> done = RetryRecords(*file, t0 + std::chrono::milliseconds(20));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].tag, 1u);
  EXPECT_EQ(done[1].tag, 2u);
  EXPECT_TRUE(done[0].kept && done[1].kept);
  EXPECT_EQ(ReadFile(path), torn + rest + mine + next);
  EXPECT_EQ(NextRetry(*file, t0), std::nullopt);

  // Held for good (a person's flock(1)): the wait ends, and the line goes without it.
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  EXPECT_TRUE(QueueRecord(*file, next, 3, t0).empty());
  EXPECT_EQ(NextRetry(*file, t0 + std::chrono::milliseconds(995)), t0 + kRecordLockWait);
  done = RetryRecords(*file, t0 + kRecordLockWait);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].kept) << done[0].why;
  EXPECT_EQ(ReadFile(path), torn + rest + mine + next + next);
  close(other);
}

// A record file this user may only write (the folder's owner keeps it so) is kept all the
// same; root, whom no mode keeps out, runs it as nobody.
TEST(RecordFile, AWriteOnlyRecordIsKept) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir.Write("uploads.jsonl", "");
  ASSERT_EQ(chmod(path.c_str(), 0222), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  const std::string line = Line('w', 30);
  ChildRun run = InChild([&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(1);
    std::string why;
    std::optional<RecordFile> file = OpenRecordFile(path, why);
    if (!file) return why;
    std::vector<AppendResult> done = QueueRecord(*file, line, 0, SteadyClock::now());
    return done.size() == 1 && done[0].kept ? std::string("kept") : done[0].why;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.sent, "kept");
  // Read back by the test, which an ordinary user may do only once the file is readable.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(ReadFile(path), line);
}

RecordLine Start(uint64_t port, int64_t started_ms, const std::string& host) {
  RecordLine line;
  line.event = std::string(kStartEvent);
  line.port = port;
  line.node = "/dev/ttyM" + std::to_string(port);
  line.device = "/dev/ttyUSB" + std::to_string(port);
  line.image = "fw.hex";
  line.image_sha256 = std::string(64, 'e');
  line.image_bytes = 1234;
  line.started_ms = started_ms;
  line.host = host;
  return line;
}

RecordLine End(const RecordLine& start) {
  RecordLine end = start;
  end.event.reset();
  end.ended_ms = start.started_ms + 4000;
  end.seconds = 4.0;
  end.outcome = "Success!";
  end.ok = true;
  end.percent = 100;
  return end;
}

// A record's state opened in a fresh folder, by this host.
struct StateRun {
  TempDir dir;
  std::string host = HostName();
  std::string record = dir.path() + "/uploads.jsonl";
  StateRead read;
  std::string why;
  std::optional<RecordState> state = OpenRecordState(record, host, read, why);
};

// The record's state through a long run: a port's file is made anew as it grows, keeping
// the start still open and the highest serial number, so a station that starts after any
// number of uploads finds exactly the starts left open; a line a crash tore, another
// host's file and a start another host wrote are not this station's.
TEST(RecordState, OpenStartsAndTheHighestNumberOutliveAnyNumberOfUploads) {
  StateRun run;
  auto& [dir, host, record, read, why, state] = run;
  ASSERT_TRUE(state) << why;
  EXPECT_TRUE(read.made);
  const int64_t t = 1797238800000;
  int64_t at = t;
  // Left open by a station before, while another shared the record: kept through it all.
  RecordLine dead = Start(4, at, host);
  ASSERT_TRUE(NoteStart(*state, 4, WriteRecordLine(dead), std::nullopt, why)) << why;
  for (uint64_t serial = 1000; serial < 1400; ++serial) {
    for (int port : {3, 4}) {
      RecordLine start = Start(port, ++at, host);
      start.serial = serial + (port == 4 ? 5000 : 0);
      ASSERT_TRUE(NoteStart(*state, port, WriteRecordLine(start), start.serial, why)) << why;
      ASSERT_TRUE(NoteEnd(*state, port, why)) << why;
    }
  }
  RecordLine left = Start(3, ++at, host);
  ASSERT_TRUE(NoteStart(*state, 3, WriteRecordLine(left), std::nullopt, why)) << why;
  const std::string folder = dir.path() + "/.uploads.jsonl.state";
  struct stat st;
  ASSERT_EQ(stat((folder + "/3." + host).c_str(), &st), 0);
  EXPECT_LT(size_t(st.st_size), 2 * kStateCompactAt);
  // What a crash and other hosts leave beside it.
  dir.Write(".uploads.jsonl.state/4." + host, ReadFile(folder + "/4." + host) + "{\"event\"");
  dir.Write(".uploads.jsonl.state/5.elsewhere", WriteRecordLine(Start(5, at, "elsewhere")));
  dir.Write(".uploads.jsonl.state/6." + host, WriteRecordLine(Start(6, at, "elsewhere")));
  state.reset();

  state = OpenRecordState(record, host, read, why);
  ASSERT_TRUE(state) << why;
  EXPECT_FALSE(read.made);
  ASSERT_EQ(read.open_starts.size(), 2u);
  EXPECT_EQ(WriteRecordLine(read.open_starts[0]), WriteRecordLine(dead));
  EXPECT_EQ(WriteRecordLine(read.open_starts[1]), WriteRecordLine(left));
  EXPECT_EQ(read.highest_serial, 1399u + 5000);

  // Closed once, in the record, and noted: the next look finds nothing open.
  std::optional<RecordFile> file = OpenRecordFile(record, why);
  ASSERT_TRUE(file) << why;
  std::vector<int> closed;
  const WallTime now = WallClock::now();
  ASSERT_TRUE(CloseLeftOpen(*state, *file, read.open_starts, now, closed, why)) << why;
  EXPECT_EQ(closed, (std::vector<int>{4, 3}));
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_EQ(ReadFile(record), WriteRecordLine(EndedBefore(dead, now_ms)) +
                                  WriteRecordLine(EndedBefore(left, now_ms)));
  state.reset();
  state = OpenRecordState(record, host, read, why);
  ASSERT_TRUE(state) << why;
  EXPECT_TRUE(read.open_starts.empty());
}

// A port's file read as it was written: an end before 1970 ends its start, the highest
// number stays the highest whatever follows it, and another host's file is not read, even
// one whose name is as long as this host's.
TEST(RecordState, APortsFileIsReadAsWritten) {
  StateRun run;
  auto& [dir, host, record, read, why, state] = run;
  ASSERT_TRUE(state) << why;
  ASSERT_TRUE(NoteStart(*state, 9, WriteRecordLine(Start(9, -5, host)), std::nullopt, why)) << why;
  ASSERT_TRUE(NoteEnd(*state, 9, why)) << why;
  dir.Write(".uploads.jsonl.state/8." + host, "serial 99999\nserial 10\n");
  dir.Write(".uploads.jsonl.state/7." + std::string(host.size(), 'z'), "serial 123456\n");
  state.reset();
  state = OpenRecordState(record, host, read, why);
  ASSERT_TRUE(state) << why;
  EXPECT_TRUE(read.open_starts.empty());
  EXPECT_EQ(read.highest_serial, 99999u);
}

// A start whose end line the record's tail already holds (the station ended between the
// record's flush and the state's) is noted ended, not closed a second time.
TEST(RecordState, AnEndAlreadyInTheRecordIsNotWrittenAgain) {
  StateRun run;
  auto& [dir, host, record, read, why, state] = run;
  ASSERT_TRUE(state) << why;
  RecordLine ended = Start(2, 1797238800000, host), open = Start(3, 1797238800001, host);
  for (const RecordLine& start : {ended, open})
    ASSERT_TRUE(NoteStart(*state, int(start.port), WriteRecordLine(start), std::nullopt, why));
  std::string text =
      std::string(2 * kTailRead, 'x') + "\n" + WriteRecordLine(ended) + WriteRecordLine(End(ended));
  dir.Write("uploads.jsonl", text);
  std::optional<RecordFile> file = OpenRecordFile(record, why);
  ASSERT_TRUE(file) << why;
  std::vector<int> closed;
  ASSERT_TRUE(CloseLeftOpen(*state, *file, {ended, open}, WallClock::now(), closed, why)) << why;
  EXPECT_EQ(closed, std::vector<int>{3});
  std::string after = ReadFile(record).substr(text.size());
  EXPECT_NE(after.find("\"port\":3,"), std::string::npos) << after;
  EXPECT_EQ(after.find("\"port\":2,"), std::string::npos) << after;
}

// The uploads a station did not outlive: every start line of this host with no end line
// gets its end line, in the order they started; other hosts' lines and whole uploads are
// left alone, and a second look finds nothing more to close.
TEST(RecordFile, UploadsADeadStationLeftOpenAreClosed) {
  TempDir dir;
  const std::string host = HostName();
  ASSERT_FALSE(host.empty());
  const int64_t t = 1797238800000;
  RecordLine open3 = Start(3, t, host), done2 = Start(2, t + 1, host),
             open1 = Start(1, t + 2, host), elsewhere = Start(1, t + 2, host + "-other"),
             again3 = Start(3, t + 3, host);
  std::string text;
  for (const RecordLine& line : {open3, done2, End(done2), open1, elsewhere})
    text += WriteRecordLine(line);
  text += WriteRecordLine(End(again3));        // an end line whose start is not in the file
  text += "{\"port\":9,\"node\":\"/dev/tt\n";  // a line torn by a crash
  std::string path = dir.Write("uploads.jsonl", text);
  std::string why;
  std::optional<RecordFile> file = OpenRecordFile(path, why);
  ASSERT_TRUE(file) << why;
  const WallTime now = WallClock::now();
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::vector<int> closed;
  std::optional<uint64_t> highest;
  ASSERT_TRUE(CloseDeadStarts(*file, host, now, closed, highest, why)) << why;
  EXPECT_EQ(closed, (std::vector<int>{3, 1}));
  EXPECT_EQ(ReadFile(path), text + WriteRecordLine(EndedBefore(open3, now_ms)) +
                                WriteRecordLine(EndedBefore(open1, now_ms)));
  ASSERT_TRUE(CloseDeadStarts(*file, host, now, closed, highest, why)) << why;
  EXPECT_EQ(closed, std::vector<int>{});
}

}  // namespace

namespace {

// The receive trigger's warning: only for a trigger above one byte that this user cannot
// lower, with the cost rounded up and the attribute to write.
TEST(Trigger, TheWarningSaysWhatItCostsAndHowToFixIt) {
  auto warning = [](const std::string& device, int bytes, bool writable, long exchanges) {
    RxTrigger trigger{device, "/sys/dev/char/4:65/rx_trig_bytes", bytes, writable};
    return TriggerWarning("/dev/ttyM2", trigger, exchanges).value_or("(none)");
  };
  auto line = [](const std::string& device, const std::string& seconds, long exchanges,
                 const std::string& fix) {
    return "skarn-station: /dev/ttyM2 (" + device +
           "): receive trigger 8 bytes, which this user cannot lower: about 4.2 ms more per "
           "exchange, " +
           seconds + " s more per image (" + std::to_string(exchanges) +
           " exchanges); fix: ATTR{rx_trig_bytes}=\"1\" in the port's udev rule, or as root: "
           "echo 1 > " +
           fix + "\n";
  };
  EXPECT_EQ(warning("ttyS1", 8, false, 1000),  // 4.17 s: rounded up
            line("ttyS1", "5", 1000, "/sys/class/tty/ttyS1/rx_trig_bytes"));
  EXPECT_EQ(warning("ttyS1", 8, false, 100000),
            line("ttyS1", "417", 100000, "/sys/class/tty/ttyS1/rx_trig_bytes"));
  EXPECT_EQ(warning("", 8, false, 1000), line("", "5", 1000, "/sys/dev/char/4:65/rx_trig_bytes"));
  EXPECT_EQ(warning("ttyS1", 8, true, 1000), "(none)");   // this user lowers it
  EXPECT_EQ(warning("ttyS1", 1, false, 1000), "(none)");  // nothing to lower

  TempDir dir;
  EXPECT_EQ(ImageExchanges(dir.Write("fw.hex", ":0AFF\r\n:00000001FF\r\n")), 16 + 1);
}

// Over a sysfs tree: every node whose UART holds answers is warned of, whatever the nodes
// before it; a node without a trigger, or not a device, is passed over. Root, who may
// lower any trigger, looks as nobody.
TEST(Trigger, EachPortWhoseTriggerCostsIsWarnedOf) {
  TempDir sysfs;
  ASSERT_EQ(chmod(sysfs.path().c_str(), 0755), 0);
  struct stat null_st, zero_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  ASSERT_EQ(stat("/dev/zero", &zero_st), 0);
  auto char_dir = [&](const struct stat& st) {
    return sysfs.path() + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
           std::to_string(minor(st.st_rdev));
  };
  for (const char* folder : {"/dev", "/dev/char", "/devices", "/devices/tty", "/devices/tty/ttyS5"})
    ASSERT_EQ(mkdir((sysfs.path() + folder).c_str(), 0755), 0);
  sysfs.Write("devices/tty/ttyS5/rx_trig_bytes", "14\n");
  ASSERT_EQ(symlink("../../devices/tty/ttyS5", char_dir(zero_st).c_str()), 0);
  chmod((sysfs.path() + "/devices/tty/ttyS5/rx_trig_bytes").c_str(), 0444);

  ChildRun run = InChild([&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(1);
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    WarnAboutNodes({"/dev/null", sysfs.path(), "/dev/zero"}, 1000, out, sysfs.path());
    std::fclose(out);
    std::string warned(text, size);
    std::free(text);
    return warned;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.sent,
            "skarn-station: /dev/zero (ttyS5): receive trigger 14 bytes, which this user cannot "
            "lower: about 4.2 ms more per exchange, 5 s more per image (1000 exchanges); fix: "
            "ATTR{rx_trig_bytes}=\"1\" in the port's udev rule, or as root: echo 1 > "
            "/sys/class/tty/ttyS5/rx_trig_bytes\n");
}

}  // namespace
