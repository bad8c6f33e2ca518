// The real skarn-station at start-up, before any board is touched: what it refuses and how,
// and the inputs it takes. No board is needed: what starts uploads to a port whose node no
// machine has. tests/support/faults.cc, preloaded, makes the kernel fail where asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/support/lines.h"
#include "tests/support/process.h"

namespace {

using namespace std::literals;

const std::string kStation = STATION_PATH;
const std::string kFaults = FAULTS_PATH;
// A port whose node no machine has: its upload ends at once.
const std::string kNoPort = "2147483647";

// A skarn that synchronises, then holds its upload until the file go appears, and succeeds.
std::string HeldSkarn(TempDir& dir, const std::string& name, const std::string& go) {
  std::string path =
      dir.Write(name, "#!/bin/sh\necho 'VELK Synchronized, starting uploading...'\nwhile [ ! -e " +
                          go + " ]; do sleep 0.01; done\necho 'Success!'\n");
  chmod(path.c_str(), 0755);
  return path;
}

const std::string kHex =
    ":020000040000FA\n:0300300002337A1E\n:080100002146013601214701EF\n:00000001FF\n";

// Runs the station with the faults asked (NAME=VALUE), the library preloaded.
RunResult RunWithFaults(const std::vector<std::string>& faults, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" + kFaults,
                                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  argv.insert(argv.end(), faults.begin(), faults.end());
  argv.push_back(kStation);
  argv.insert(argv.end(), args.begin(), args.end());
  return ::Run(argv);
}

// A skarn that leaves a mark if it is ever started.
struct FakeSkarn {
  TempDir dir;
  std::string marker = dir.path() + "/started";
  std::string path = dir.Write("skarn", "#!/bin/sh\ntouch " + marker + "\n");
  FakeSkarn() { chmod(path.c_str(), 0755); }
  bool Started() const {
    struct stat st;
    return stat(marker.c_str(), &st) == 0;
  }
};

// A record must be a regular file or a new one. A FIFO with no reader would hold the
// station in open(), a device would take the lines or fail each one: all are refused
// before anything starts, without waiting.
TEST(StationStartup, RecordThatIsNoRegularFileIsRefused) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string fifo = dir.path() + "/records.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string kind;
  } cases[] = {
      {fifo, "a FIFO"},
      {"/dev/full", "a character device"},
      {dir.path(), "a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeSkarn skarn;
    RunResult r = ::Run({kStation, "--skarn", skarn.path, "--record", c.path, fw, "0-3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "skarn-station: cannot open the record file " + c.path + ": it is " + c.kind +
                         ", not a regular file\n");
    EXPECT_FALSE(skarn.Started());
  }
  FakeSkarn skarn;
  std::string missing = dir.path() + "/no/such/folder/r.jsonl";
  RunResult r = ::Run({kStation, "--skarn", skarn.path, "--record", missing, fw, "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "skarn-station: cannot open the record file " + missing +
                       ": No such file or directory\n");
  EXPECT_FALSE(skarn.Started());
}

// A range of two thousand million ports is refused as too many, not built and not started.
TEST(StationStartup, TooManyPortsAreRefusedBeforeAnythingStarts) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  for (const std::string& ports : {"0-2147483647"s, "0-256"s}) {
    SCOPED_TRACE(ports);
    FakeSkarn skarn;
    RunResult r = ::Run({kStation, "--skarn", skarn.path, fw, ports});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "skarn-station: more than 256 ports given ('" + ports +
                         "'): one station drives at most 256\n"
                         "usage: skarn-station [OPTION...] FILE.hex PORT...\n"
                         "Try 'skarn-station --help'.\n");
    EXPECT_FALSE(skarn.Started());
  }
}

// Closed standard streams are opened on /dev/null first: otherwise the image's copy or the
// record takes descriptor 1 and the plain lines go into the record.
TEST(StationStartup, ClosedStandardStreamsNeverReachTheRecord) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string record = dir.path() + "/r.jsonl";
  RunResult r = ::Run({"/bin/sh", "-c", "exec \"$0\" --record \"$1\" \"$2\" \"$3\" <&- >&- 2>&-",
                       kStation, record, fw, kNoPort});
  EXPECT_EQ(r.status, 1);  // the port has no node
  std::string lines = ReadFile(record);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;  // its start and end
  EXPECT_EQ(lines.rfind("{\"event\":\"start\",\"port\":2147483647,", 0), 0u) << lines;
  EXPECT_NE(lines.find("\n{\"port\":2147483647,"), std::string::npos) << lines;
}

// The image is read once: the bytes checked are the bytes digested and given to skarn,
// and no second read could see another file.
TEST(StationStartup, TheImageIsReadOnce) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string log = dir.path() + "/calls";
  std::string record = dir.path() + "/r.jsonl";
  RunResult r =
      RunWithFaults({"FAULT_FILE=" + fw, "FAULT_LOG=" + log}, {"--record", record, fw, kNoPort});
  EXPECT_EQ(r.status, 1);
  // The first ':' is taken on its own; then the rest, to the end.
  std::istringstream calls(ReadFile(log));
  long read = 0;
  for (std::string call, bytes; calls >> call >> bytes;) {
    EXPECT_EQ(call, "fread");
    read += std::stol(bytes);
  }
  EXPECT_EQ(read, long(kHex.size()) - 1);
  EXPECT_NE(ReadFile(record).find("\"image_bytes\":" + std::to_string(kHex.size()) + ","),
            std::string::npos);
}

// Every record is flushed to disk right after it is written, each before the next.
TEST(StationStartup, EveryRecordIsFlushedAsItIsWritten) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string log = dir.path() + "/calls";
  std::string record = dir.path() + "/r.jsonl";
  RunResult r = RunWithFaults({"FAULT_FILE=" + record, "FAULT_LOG=" + log},
                              {"--record", record, fw, "2147483645-2147483647"});
  EXPECT_EQ(r.status, 1);
  std::istringstream records(ReadFile(record));
  std::string expected;
  for (std::string line; std::getline(records, line);)
    expected += "write " + std::to_string(line.size() + 1) + "\nfdatasync\n";
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 12);  // a start and an end each
  EXPECT_EQ(ReadFile(log), expected);
}

// Without its sealed copy the station cannot promise that every board gets the image it
// checked: it stops, saying why, and never falls back to the path.
TEST(StationStartup, NoSealedCopyOfTheImageIsAStartupError) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  FakeSkarn skarn;
  RunResult r = RunWithFaults({"FAULT_MEMFD=EMFILE"}, {"--skarn", skarn.path, fw, "0-3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "skarn-station: cannot keep a sealed copy of the image: memfd_create: Too many open "
            "files\n");
  EXPECT_FALSE(skarn.Started());
}

// A file-size limit the copy cannot be written under is told like any other failure of
// the copy, never a station killed by SIGXFSZ without a word.
TEST(StationStartup, AFileSizeLimitStopsTheStationSayingWhy) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  FakeSkarn skarn;
  // Only the station runs under the limit; its lines and status reach the test through a
  // pipe and a process that has none.
  RunResult r = ::Run({"/bin/sh", "-c",
                       "{ (ulimit -f 0 && exec \"$0\" --skarn \"$1\" \"$2\" 0-3) 2>&1;"
                       " echo \"status $?\"; } | cat",
                       kStation, skarn.path, fw});
  EXPECT_EQ(r.out,
            "skarn-station: cannot keep a sealed copy of the image: writing the copy: File too "
            "large\nstatus 2\n");
  EXPECT_FALSE(skarn.Started());
}

// A FIFO with no writer as the image: refused with skarn's own line, without waiting for
// a writer that never comes.
TEST(StationStartup, FifoImageWithoutWriterIsRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir.path() + "/fw.hex";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FakeSkarn skarn;
  RunResult r = ::Run({kStation, "--skarn", skarn.path, fifo, "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Filesize unknown!\n");
  EXPECT_EQ(r.err, "skarn-station: cannot use the image " + fifo +
                       ": its size cannot be measured: it is no regular file\n");
  EXPECT_FALSE(skarn.Started());
}

// A time as the stamps begin, to the second, in UTC: "2026-12-18T09:00:00".
std::string UtcSecond(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

// Run fourteen hours east of UTC: every time the station writes, in its lines and in the
// record, is UTC all the same.
TEST(StationStartup, TimeStampsAreUtcWhateverTheZone) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string record = dir.path() + "/r.jsonl";
  auto before = std::chrono::system_clock::now();
  RunResult r = ::Run({"/usr/bin/env", "TZ=XYZ-14", kStation, "--record", record, fw, kNoPort});
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(r.status, 1);
  std::string written = r.out + ReadFile(record);
  std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // The same second as the run or between its start and end: the strings sort as times.
  const std::string first = UtcSecond(before), last = UtcSecond(after);
  int stamps = 0;
  for (std::sregex_iterator it(written.begin(), written.end(), stamp), end; it != end; ++it) {
    std::string second = it->str().substr(0, first.size());
    EXPECT_GE(second, first) << it->str();
    EXPECT_LE(second, last) << it->str();
    ++stamps;
  }
  EXPECT_GE(stamps, 3) << written;  // a plain line, and the record's start and end
}

}  // namespace

namespace {

// Ports of this test alone, even beside other test runs on the machine: no node has them.
int OwnPorts() {
  return 2000000000 + static_cast<int>(getpid()) * 16;
}

// An output given an input's path is refused before anything is written: the image stays.
TEST(StationStartup, AnOutputThatIsAnInputIsRefusedUntouched) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  FakeSkarn skarn;
  for (const char* output : {"--metrics", "--record"}) {
    SCOPED_TRACE(output);
    RunResult r = ::Run({kStation, "--skarn", skarn.path, output, fw, fw, "0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("skarn-station: ") +
                         (output == "--metrics"s ? "cannot write the metrics file "
                                                 : "cannot open the record file ") +
                         fw + ": it is the image\n");
    EXPECT_EQ(ReadFile(fw), kHex);
    EXPECT_FALSE(skarn.Started());
  }
}

// An existing file that holds something else (an image given for the record, a note) is
// refused as the record or the metrics file, untouched, showing how it begins; an empty
// one, or one that begins with a record line or one a crash tore, is the station's.
TEST(StationStartup, AFileThatIsNoneOfTheOutputsIsRefusedUntouched) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  FakeSkarn skarn;
  struct Case {
    const char* option;
    std::string text;
    std::string err;  // empty: taken
  } cases[] = {
      {"--record", kHex,
       "cannot append records to F: it holds no record (it begins \":02000004\u2026\")"},
      {"--metrics", kHex,
       "cannot write the metrics file F: it holds no metrics of the station (it begins "
       "\":02000004\u2026\")"},
      {"--record", "short\n{\"port\":1}\n",
       "cannot append records to F: it holds no record (it begins \"short\")"},
      {"--record", "\x1b[2J\n",
       "cannot append records to F: it holds no record (it begins \"\\x1b[2J\")"},
      {"--record", "", ""},
      {"--record", "\n", ""},
      {"--record", "{\"event\":\"start\",\"port\":3,\"no", ""},
      {"--metrics", "# HELP skarn_station_uploads_total Uploads ended\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + (" " + c.text));
    std::string file = dir.Write("output", c.text);
    RunResult r = ::Run({kStation, "--skarn", skarn.path, c.option, file, fw, kNoPort});
    if (c.err.empty()) {
      EXPECT_EQ(r.err.find("holds no"), std::string::npos) << r.err;
      continue;
    }
    std::string err = c.err;
    err.replace(err.find('F'), 1, file);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "skarn-station: " + err + "\n");
    EXPECT_EQ(ReadFile(file), c.text);
    EXPECT_FALSE(skarn.Started());
  }
}

// A second station on ports the first watches, or on its metrics file, is refused at start,
// naming the first one's pid and what it holds; once the first has gone, it starts.
TEST(StationStartup, ASecondStationOnTheSamePortsIsRefused) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  // Long enough that its claim is told apart from another's by more than its first bytes.
  std::string metrics = dir.path() + "/" + std::string(70, 'm') + "-1.prom";
  const int p = OwnPorts();
  auto ports = [&](int from, int to) {
    return std::to_string(p + from) + "-" + std::to_string(p + to);
  };
  FakeSkarn skarn;
  LiveRun first = StartPiped(
      {kStation, "--watch", "--skarn", skarn.path, "--metrics", metrics, fw, ports(0, 3)});
  // Whatever fails below, the watching station does not outlive the test.
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid > 0) kill(pid, SIGKILL), WaitFor(pid);
    }
  } ender{first.pid};
  ASSERT_TRUE(ReadUntil(first.out, first.out_seen, "watching")) << first.out_seen;
  const std::string by = " by another skarn-station (pid " + std::to_string(first.pid) + ")";

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--watch", fw, ports(2, 5)},
       "ports " + std::to_string(p + 2) + ", " + std::to_string(p + 3) + " are taken" + by},
      {{"--metrics", metrics, fw, ports(8, 9)}, "the metrics file " + metrics + " is kept" + by},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> argv = {kStation, "--skarn", skarn.path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = ::Run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "skarn-station: " + c.err + "\n");
  }
  EXPECT_FALSE(skarn.Started());
  // Another metrics file whose name begins as the first's is no claim of the first.
  RunResult other = ::Run({kStation, "--skarn", skarn.path, "--metrics",
                           dir.path() + "/" + std::string(70, 'm') + "-2.prom", fw, ports(10, 11)});
  EXPECT_EQ(other.err, "");

  kill(first.pid, SIGTERM);
  ender.pid = -1;
  EXPECT_EQ(Finish(first), 0) << first.out_seen << first.err_seen;
  // Its ports free again: a batch on them ends at once, their nodes being missing.
  RunResult r = ::Run({kStation, "--skarn", skarn.path, "--metrics", metrics, fw, ports(2, 5)});
  EXPECT_EQ(r.err, "");
}

}  // namespace

namespace {

// The record's lines, split: each a flat JSON object whose fields are found by name.
std::vector<std::string> RecordLinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string FieldOf(const std::string& line, const std::string& name) {
  size_t at = line.find("\"" + name + "\":");
  if (at == std::string::npos) return "(absent)";
  at += name.size() + 3;
  size_t end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

// Killed mid-batch (what systemd's time-out or the OOM killer does), the station leaves a
// start line for each upload in flight; started again on the same record, it closes them
// as ended by its death before any new upload starts.
TEST(StationStartup, UploadsInFlightWhenTheStationIsKilledAreClosedAtItsNextStart) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string record = dir.path() + "/uploads.jsonl";
  const int p = OwnPorts();
  const std::string ports = std::to_string(p) + "-" + std::to_string(p + 1);
  std::string waiting =
      dir.Write("waiting-skarn",
                "#!/bin/sh\necho 'VELK Synchronized, starting uploading...'\nexec sleep 60\n");
  chmod(waiting.c_str(), 0755);
  LiveRun first = StartPiped({kStation, "--skarn", waiting, "--record", record, fw, ports});
  for (int n = 1; n <= 2; ++n)
    ASSERT_TRUE(ReadUntil(first.out, first.out_seen, [&](const std::string& seen) {
      size_t count = 0;
      for (size_t at = seen.find("uploading"); at != std::string::npos;
           at = seen.find("uploading", at + 1))
        ++count;
      return count >= size_t(n);
    })) << first.out_seen;
  kill(first.pid, SIGKILL);
  EXPECT_EQ(Finish(first), 128 + SIGKILL);
  std::vector<std::string> before = RecordLinesOf(record);
  ASSERT_EQ(before.size(), 2u) << ReadFile(record);
  for (const std::string& line : before) EXPECT_EQ(FieldOf(line, "event"), "\"start\"") << line;

  std::string ok = dir.Write("ok-skarn", "#!/bin/sh\necho 'Success!'\n");
  chmod(ok.c_str(), 0755);
  RunResult again = ::Run({kStation, "--skarn", ok, "--record", record, fw, ports});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  std::vector<std::string> after = RecordLinesOf(record);
  ASSERT_EQ(after.size(), 8u) << ReadFile(record);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(after[2 + i]);
    const std::string& closed = after[2 + i];
    EXPECT_EQ(FieldOf(closed, "event"), "(absent)");
    EXPECT_EQ(FieldOf(closed, "port"), FieldOf(before[i], "port"));
    EXPECT_EQ(FieldOf(closed, "started"), FieldOf(before[i], "started"));
    EXPECT_EQ(FieldOf(closed, "outcome"), "\"(skarn-station ended before the upload did)\"");
    EXPECT_EQ(FieldOf(closed, "ok"), "false");
    EXPECT_EQ(FieldOf(closed, "seconds"), "null");
  }
  // Then the new uploads, each a start and an end.
  int starts = 0, successes = 0;
  for (size_t i = 4; i < after.size(); ++i) {
    starts += FieldOf(after[i], "event") == "\"start\"";
    successes += FieldOf(after[i], "outcome") == "\"Success!\"";
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(successes, 2);

  // A third start finds nothing left open.
  RunResult third = ::Run({kStation, "--skarn", ok, "--record", record, fw, ports});
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(RecordLinesOf(record).size(), 12u);
}

// Uploads left open that cannot be closed at the start (the record takes no line) are told,
// not passed over.
TEST(StationStartup, UploadsLeftOpenThatCannotBeClosedAreTold) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string record = dir.path() + "/uploads.jsonl";
  const std::string port = std::to_string(OwnPorts());
  std::string waiting =
      dir.Write("waiting-skarn",
                "#!/bin/sh\necho 'VELK Synchronized, starting uploading...'\nexec sleep 60\n");
  chmod(waiting.c_str(), 0755);
  LiveRun first = StartPiped({kStation, "--skarn", waiting, "--record", record, fw, port});
  ASSERT_TRUE(ReadUntil(first.out, first.out_seen, "uploading")) << first.out_seen;
  kill(first.pid, SIGKILL);
  EXPECT_EQ(Finish(first), 128 + SIGKILL);
  FakeSkarn skarn;
  RunResult again = RunWithFaults({"FAULT_FILE=" + record, "FAULT_WRITE=EIO"},
                                  {"--skarn", skarn.path, "--record", record, fw, port});
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_EQ(again.err, "skarn-station: cannot close the uploads an earlier station left open in " +
                           record + ": Input/output error\n");
}

}  // namespace

namespace {

// logrotate's rename (with create) in the middle of an upload: the start line stays in the
// rotated file, the end line goes to the new file at the path.
TEST(StationStartup, ARecordRotatedMidUploadIsFollowed) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string go = dir.path() + "/go";
  std::string skarn = HeldSkarn(dir, "skarn", go);
  LiveRun run =
      StartPiped({kStation, "--skarn", skarn, "--record", record, fw, std::to_string(OwnPorts())});
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "uploading")) << run.out_seen;
  ASSERT_EQ(rename(record.c_str(), (record + ".1").c_str()), 0);
  dir.Write("uploads.jsonl", "");
  dir.Write("go", "");
  EXPECT_EQ(Finish(run), 0) << run.out_seen << run.err_seen;
  std::vector<std::string> rotated = RecordLinesOf(record + ".1"), now = RecordLinesOf(record);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(FieldOf(rotated[0], "event"), "\"start\"");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(FieldOf(now[0], "outcome"), "\"Success!\"");
}

}  // namespace

namespace {

const std::string kReport = REPORT_PATH;

// The files of the record and those rotation made of it, as the shell's uploads.jsonl* has
// them.
std::vector<std::string> RecordFiles(const TempDir& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("uploads.jsonl"))
      files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

void Shell(const std::string& command) {
  ASSERT_EQ(::Run({"/bin/sh", "-c", command}).status, 0) << command;
}

// A station killed mid-batch, then a rotation of its record as logrotate makes it, then a
// station started again on the same path: the killed uploads are closed as cut short in
// the file at the path, so the report over every file counts them, whichever way the
// rotation moved their start lines.
TEST(StationStartup, UploadsLeftOpenAreClosedWhereverRotationMovedThem) {
  struct Case {
    const char* rotation;
    const char* moves;  // in the record's folder, R the record's name
  } cases[] = {
      {"create", "mv R R.1 && : > R"},
      {"copytruncate", "cp R R.1 && : > R"},
      {"dateext", "mv R R-20270104 && : > R"},
      {"compress", "mv R R.1 && gzip R.1 && : > R"},
      // The file rotated before is compressed now, this one a rotation later.
      {"compress, delaycompress", "gzip R-20270103 && mv R R.1 && : > R"},
  };
  const int p = OwnPorts();
  const std::string ports = std::to_string(p) + "-" + std::to_string(p + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    TempDir dir;
    std::string fw = dir.Write("fw.hex", kHex);
    std::string record = dir.path() + "/uploads.jsonl";
    std::string waiting =
        dir.Write("waiting-skarn",
                  "#!/bin/sh\necho 'VELK Synchronized, starting uploading...'\nexec sleep 60\n");
    std::string ok = dir.Write("ok-skarn", "#!/bin/sh\necho 'Success!'\n");
    chmod(waiting.c_str(), 0755);
    chmod(ok.c_str(), 0755);
    // The day before, rotated already.
    ASSERT_EQ(::Run({kStation, "--skarn", ok, "--record", record, fw, ports}).status, 0);
    Shell("cd " + dir.path() + " && mv uploads.jsonl uploads.jsonl-20270103");

    LiveRun first = StartPiped({kStation, "--skarn", waiting, "--record", record, fw, ports});
    ASSERT_TRUE(ReadUntil(first.out, first.out_seen, [&](const std::string& seen) {
      size_t count = 0;
      for (size_t at = seen.find("uploading"); at != std::string::npos;
           at = seen.find("uploading", at + 1))
        ++count;
      return count >= 4;
    })) << first.out_seen;
    kill(first.pid, SIGKILL);
    EXPECT_EQ(Finish(first), 128 + SIGKILL);

    std::string moves = c.moves;
    for (size_t at; (at = moves.find('R')) != std::string::npos;)
      moves.replace(at, 1, "uploads.jsonl");
    Shell("cd " + dir.path() + " && " + moves);

    RunResult again = ::Run({kStation, "--skarn", ok, "--record", record, fw, ports});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    std::vector<std::string> argv = {kReport};
    for (const std::string& file : RecordFiles(dir)) argv.push_back(file);
    RunResult report = ::Run(argv);
    EXPECT_NE(report.out.find("total: 12 uploads, 8 ok, 0 failed, 4 cut short"), std::string::npos)
        << report.out << report.err;

    // Nothing is left open for a third start.
    std::string before = ReadFile(record);
    EXPECT_EQ(::Run({kStation, "--skarn", ok, "--record", record, fw, ports}).status, 0);
    EXPECT_EQ(ReadFile(record).find("ended before", before.size()), std::string::npos);
  }
}

}  // namespace

namespace {

// The record holds every serial number this host handed out: a numbers file that has lost
// some of them (put back from a backup, made anew) is refused before any board is touched,
// whether the record's state or, for a record older than it, the record itself tells it.
TEST(StationStartup, ANumbersFileBehindTheRecordIsRefused) {
  struct Case {
    const char* what;
    const char* numbers;  // the numbers file's text after the first run; null: removed
    bool state_kept;
    std::string err;
  } cases[] = {
      {"a line lost", "skarn-station serial numbers 1000-1999\n1000\n", true, "ends at 1000"},
      {"the last line lost", "skarn-station serial numbers 1000-1999\n1002\n", true,
       "ends at 1002"},
      {"made anew", nullptr, true, "holds none"},
      {"a record older than its state", "skarn-station serial numbers 1000-1999\n", false,
       "holds none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string fw = dir.Write("fw.hex", kHex);
    std::string record = dir.path() + "/uploads.jsonl", numbers = dir.path() + "/serials";
    FakeSkarn skarn;
    std::string ok = dir.Write("ok-skarn", "#!/bin/sh\necho 'Success!'\n");
    chmod(ok.c_str(), 0755);
    const int p = OwnPorts();
    auto run = [&](const std::string& skarn_path) {
      return ::Run({kStation, "--skarn", skarn_path, "--record", record, "--serials", numbers,
                    "--serial-range", "1000-1999", "--serial-at", "0x100", fw, std::to_string(p),
                    std::to_string(p + 1)});
    };
    RunResult first = run(ok);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The file as the station left it holds the record's highest number: taken.
    RunResult kept = run(ok);
    ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
    if (c.numbers)
      dir.Write("serials", c.numbers);
    else
      ASSERT_EQ(unlink(numbers.c_str()), 0);
    if (!c.state_kept) std::filesystem::remove_all(dir.path() + "/.uploads.jsonl.state");
    const std::string before = ReadFile(record);
    RunResult again = run(skarn.path);
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "skarn-station: serial numbers: the record file " + record +
                             " holds serial number 1003 of this host, and the numbers file " +
                             numbers + " " + c.err +
                             ": the numbers file has lost numbers, which would go out twice\n");
    EXPECT_FALSE(skarn.Started());
    EXPECT_EQ(ReadFile(record), before);
  }
}

}  // namespace

namespace {

// Another program holding the record's lock as the batch ends: the station waits for its
// end lines, says once who holds the lock when the wait is over, writes the line without it and
// only then exits, saying all is well because it is.
TEST(StationStartup, TheEndOfABatchWaitsForItsRecordLines) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string go = dir.path() + "/go";
  std::string skarn = HeldSkarn(dir, "skarn", go);
  const int p = OwnPorts();
  LiveRun run = StartPiped({kStation, "--skarn", skarn, "--record", record, fw, std::to_string(p),
                            std::to_string(p + 1)});
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, [](const std::string& seen) {
    size_t first = seen.find("uploading");
    return first != std::string::npos && seen.find("uploading", first + 1) != std::string::npos;
  })) << run.out_seen;
  int holder = open(record.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  dir.Write("go", "");
  EXPECT_EQ(Finish(run), 0) << run.out_seen << run.err_seen;
  close(holder);
  EXPECT_NE(run.out_seen.find("skarn-station: the record file " + record +
                              " is locked, held by pid " + std::to_string(getpid()) + " ("),
            std::string::npos)
      << run.out_seen;
  EXPECT_NE(run.out_seen.find("): its lines waited 1 s for it, then went without it"),
            std::string::npos);
  // Told once for the two lines it held up.
  EXPECT_EQ(run.out_seen.find(" is locked, "), run.out_seen.rfind(" is locked, ")) << run.out_seen;
  std::vector<std::string> lines = RecordLinesOf(record);
  ASSERT_EQ(lines.size(), 4u) << ReadFile(record);
  EXPECT_EQ(FieldOf(lines[2], "outcome"), "\"Success!\"");
  EXPECT_EQ(FieldOf(lines[3], "outcome"), "\"Success!\"");
}

}  // namespace

namespace {

// Stations share a record: one that starts while another runs on it neither waits for the
// other's end nor closes the uploads the other still runs.
TEST(StationStartup, ASecondStationOnTheRecordRunsBesideTheFirst) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string record = dir.path() + "/uploads.jsonl";
  std::string go = dir.path() + "/go";
  std::string waiting = HeldSkarn(dir, "waiting", go);
  std::string ok = dir.Write("ok-skarn", "#!/bin/sh\necho 'Success!'\n");
  chmod(ok.c_str(), 0755);
  const int p = OwnPorts();
  LiveRun first =
      StartPiped({kStation, "--skarn", waiting, "--record", record, fw, std::to_string(p)});
  ASSERT_TRUE(ReadUntil(first.out, first.out_seen, "uploading")) << first.out_seen;

  RunOptions soon;  // a station that waits for the first one's end hangs
  soon.limit = 5 * kReplyWait;
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    RunResult second =
        ::Run({kStation, "--skarn", ok, "--record", record, fw, std::to_string(p + n)}, soon);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
  }
  std::string during = ReadFile(record);
  EXPECT_EQ(during.find("ended before"), std::string::npos) << during;
  EXPECT_EQ(RecordLinesOf(record).size(), 5u) << during;

  dir.Write("go", "");
  EXPECT_EQ(Finish(first), 0) << first.out_seen << first.err_seen;
  std::vector<std::string> lines = RecordLinesOf(record);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(FieldOf(lines[5], "port"), std::to_string(p));
  EXPECT_EQ(FieldOf(lines[5], "outcome"), "\"Success!\"");
}

}  // namespace

namespace {

// Output that a full disk does not take is said once at the end, on standard error, with
// how many lines it lost (a line cut short among them); the records and the exit status are
// as they would be. Both on /dev/full, where nothing goes, and on a small tmpfs, which fills
// mid-line.
TEST(StationStartup, OutputLostOnAFullDiskIsSaidAtTheEnd) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string ok = dir.Write("ok-skarn", "#!/bin/sh\necho 'Success!'\n");
  chmod(ok.c_str(), 0755);
  const int p = OwnPorts();
  std::vector<std::string> argv = {kStation, "--skarn", ok, "--record", dir.path() + "/r.jsonl",
                                   fw};
  for (int n = 0; n < 40; ++n) argv.push_back(std::to_string(p + n));
  RunResult taken = ::Run(argv);
  ASSERT_EQ(taken.status, 0) << taken.err;
  const long lines = std::count(taken.out.begin(), taken.out.end(), '\n');
  ASSERT_GT(taken.out.size(), 8192u);
  auto said = [](long lost) {
    return "skarn-station: " + std::to_string(lost) +
           " lines of output could not be written: No space left on device\n";
  };

  RunOptions full;
  full.stdout_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full.stdout_fd, 0);
  RunResult none = ::Run(argv, full);
  close(full.stdout_fd);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, said(lines));
  EXPECT_EQ(RecordLinesOf(dir.path() + "/r.jsonl").size(), 2u * 2 * 40);

  // A reader that has gone (a pipe whose reader closed it) loses nothing worth saying.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  RunOptions gone;
  gone.stdout_fd = ends[1];
  RunResult unread = ::Run(argv, gone);
  close(ends[1]);
  EXPECT_EQ(unread.status, 0);
  EXPECT_EQ(unread.err, "");

  // An 8 KiB file system, mounted in a namespace of the shell's own.
  ASSERT_EQ(mkdir((dir.path() + "/small").c_str(), 0755), 0);
  std::string command = "mount -t tmpfs -o size=8k tmpfs " + dir.path() + "/small || exit 77; ";
  for (const std::string& arg : argv) command += "'" + arg + "' ";
  command += "> " + dir.path() + "/small/out.log; s=$?; cp " + dir.path() + "/small/out.log " +
             dir.path() + "/out.log; exit $s";
  RunResult cut =
      ::Run({"/usr/bin/unshare", geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c", command});
  if (cut.status == 77 || cut.err.starts_with("unshare:"))
    GTEST_SKIP() << "no tmpfs can be mounted here: " << cut.err;
  EXPECT_EQ(cut.status, 0) << cut.err;
  std::string log = ReadFile(dir.path() + "/out.log");
  ASSERT_EQ(log.size(), 8192u);
  // Whether the last line was cut short or not, every line not whole in the file is lost.
  EXPECT_EQ(cut.err, said(lines - std::count(log.begin(), log.end(), '\n')));
}

}  // namespace

namespace {

// How far back from its end a station reads the record for ends already written (1 MiB).
constexpr size_t kTailBytes = 1 << 20;

// The bytes read from the file the preloaded library's log is of.
long BytesRead(const std::string& log) {
  long bytes = 0;
  std::istringstream in(log);
  for (std::string call; in >> call;) {
    long n = 0;
    in >> n;
    if (call == "read" || call == "pread") bytes += n;
  }
  return bytes;
}

// Start-up reads no record through: once its state is kept, a station on a long record
// reads its first line and a bounded tail, even to close what a killed one left open. Only
// a record older than its state is read through, once.
TEST(StationStartup, StartingOnALongRecordReadsABoundedPartOfIt) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kHex);
  std::string record = dir.path() + "/uploads.jsonl", log = dir.path() + "/log";
  std::string ok = dir.Write("ok-skarn", "#!/bin/sh\necho 'Success!'\n");
  std::string waiting =
      dir.Write("waiting-skarn",
                "#!/bin/sh\necho 'VELK Synchronized, starting uploading...'\nexec sleep 60\n");
  chmod(ok.c_str(), 0755);
  chmod(waiting.c_str(), 0755);
  const std::string port = std::to_string(OwnPorts());
  ASSERT_EQ(::Run({kStation, "--skarn", ok, "--record", record, fw, port}).status, 0);
  // A year of uploads, in short: a start and an end line, many times.
  std::string pair = ReadFile(record), history;
  while (history.size() < 4 * kTailBytes) history += pair;
  dir.Write("uploads.jsonl", history);
  std::filesystem::remove_all(dir.path() + "/.uploads.jsonl.state");

  auto read_at_start = [&](const std::string& skarn) {
    unlink(log.c_str());
    RunResult r = RunWithFaults({"FAULT_FILE=" + record, "FAULT_LOG=" + log, "FAULT_LOG_READS=1"},
                                {"--skarn", skarn, "--record", record, fw, port});
    EXPECT_EQ(r.status, 0) << r.err;
    return BytesRead(ReadFile(log));
  };
  EXPECT_GE(read_at_start(ok), long(history.size())) << "a record older than its state";
  EXPECT_LT(read_at_start(ok), long(2 * kTailBytes));

  LiveRun killed = StartPiped({kStation, "--skarn", waiting, "--record", record, fw, port});
  ASSERT_TRUE(ReadUntil(killed.out, killed.out_seen, "uploading")) << killed.out_seen;
  kill(killed.pid, SIGKILL);
  EXPECT_EQ(Finish(killed), 128 + SIGKILL);
  EXPECT_LT(read_at_start(ok), long(2 * kTailBytes));
  std::string closed = ReadFile(record).substr(history.size());
  EXPECT_NE(closed.find("(skarn-station ended before the upload did)"), std::string::npos);
}

}  // namespace
