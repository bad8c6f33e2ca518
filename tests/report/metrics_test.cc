// The station's metrics file: its text, how it is replaced, a folder it cannot write, and
// end to end the real skarn-station against simulated boards with Debian's node exporter
// reading the file through its textfile collector, scraped over HTTP on the loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "record/record.h"
#include "station/outputs/account.h"
#include "station/outputs/metrics.h"
#include "tests/board/harness.h"
#include "tests/station/fixtures.h"
#include "tests/support/faults.h"

using namespace station;

namespace {

// The names in a folder, sorted.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

MetricsStart Start(const std::string& path) {
  return MetricsStart{path, "fw/blink \"v2\".hex", std::string(64, 'a'), 1797238800.25};
}

std::vector<Row> Rows(std::vector<int> ports) {
  std::vector<Row> rows;
  for (int port : ports) {
    rows.emplace_back();
    rows.back().port = port;
  }
  return rows;
}

// The families that say what the station is, as Start gives them.
const std::string kStationFamilies =
    "# HELP skarn_station_start_time_seconds When the station started, in seconds since the "
    "epoch.\n"
    "# TYPE skarn_station_start_time_seconds gauge\n"
    "skarn_station_start_time_seconds 1797238800.250\n"
    "# HELP skarn_station_image_info The image the station flashes: its SHA-256 and its path as "
    "given.\n"
    "# TYPE skarn_station_image_info gauge\n"
    "skarn_station_image_info{sha256=\"" +
    std::string(64, 'a') + "\",path=\"fw/blink \\\"v2\\\".hex\"} 1\n";

// The file is the rows' account: each port's results (a board not started apart, and the
// uploads a station before left open among the cut short), its time, whether it runs and
// whether its socket stands out.
TEST(StationMetrics, TextAndItsReplacement) {
  TempDir dir;
  std::string path = dir.path() + "/skarn-station.prom";
  Metrics m;
  std::string error;
  std::vector<Row> rows = Rows({3, 1});
  ASSERT_TRUE(StartMetrics(m, Start(path), rows, error)) << error;
  // Every port has its series from the start, before its first upload.
  const std::string started = ReadFile(path);
  for (const char* line : {"skarn_station_running{port=\"1\"} 0\n",
                           "skarn_station_uploads_total{port=\"3\",result=\"failed\"} 0\n",
                           "skarn_station_upload_seconds_count{port=\"3\"} 0\n"})
    EXPECT_NE(started.find(line), std::string::npos) << line << started;

  rows[0].passed = 1;
  rows[0].seconds = 601.25;
  rows[0].unrecorded = 1;
  rows[0].phase = Phase::kUploading;
  rows[0].standout = socket_test::Standout{};
  rows[1].failed = 1;
  rows[1].cut_short = 1;
  rows[1].closed = 2;
  rows[1].not_started = 3;
  rows[1].seconds = 12.504;
  std::string why;
  EXPECT_TRUE(WriteMetrics(&m, rows, SteadyTime{}, why));
  EXPECT_TRUE(WriteMetrics(nullptr, rows, SteadyTime{}, why));  // a station without --metrics
  EXPECT_EQ(why, "");
  const std::string expected =
      "# HELP skarn_station_uploads_total Uploads ended since the station started, by port and "
      "result; not_started counts the boards that got no byte of the image.\n"
      "# TYPE skarn_station_uploads_total counter\n"
      "skarn_station_uploads_total{port=\"1\",result=\"ok\"} 0\n"
      "skarn_station_uploads_total{port=\"1\",result=\"failed\"} 1\n"
      "skarn_station_uploads_total{port=\"1\",result=\"cut_short\"} 3\n"
      "skarn_station_uploads_total{port=\"1\",result=\"not_started\"} 3\n"
      "skarn_station_uploads_total{port=\"3\",result=\"ok\"} 1\n"
      "skarn_station_uploads_total{port=\"3\",result=\"failed\"} 0\n"
      "skarn_station_uploads_total{port=\"3\",result=\"cut_short\"} 0\n"
      "skarn_station_uploads_total{port=\"3\",result=\"not_started\"} 0\n"
      "# HELP skarn_station_upload_seconds Seconds taken by the uploads ended since the station "
      "started, by port.\n"
      "# TYPE skarn_station_upload_seconds summary\n"
      "skarn_station_upload_seconds_sum{port=\"1\"} 12.504\n"
      "skarn_station_upload_seconds_count{port=\"1\"} 2\n"
      "skarn_station_upload_seconds_sum{port=\"3\"} 601.250\n"
      "skarn_station_upload_seconds_count{port=\"3\"} 1\n"
      "# HELP skarn_station_running 1 while an upload runs on the port, else 0.\n"
      "# TYPE skarn_station_running gauge\n"
      "skarn_station_running{port=\"1\"} 0\n"
      "skarn_station_running{port=\"3\"} 1\n"
      "# HELP skarn_station_socket_stands_out 1 while the socket test finds the port failing "
      "more than the station's other ports, else 0.\n"
      "# TYPE skarn_station_socket_stands_out gauge\n"
      "skarn_station_socket_stands_out{port=\"1\"} 0\n"
      "skarn_station_socket_stands_out{port=\"3\"} 1\n"
      "# HELP skarn_station_record_errors_total Uploads whose record could not be written since "
      "the station started.\n"
      "# TYPE skarn_station_record_errors_total counter\n"
      "skarn_station_record_errors_total 1\n" +
      kStationFamilies;
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(MetricsText(m, rows), expected);
  // Readable by the exporter's own user, and no temporary file left beside it.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"skarn-station.prom"});

  // At exit nothing runs any more.
  EXPECT_TRUE(EndMetrics(&m, rows, why));
  EXPECT_NE(ReadFile(path).find("skarn_station_running{port=\"3\"} 0\n"), std::string::npos);

  Metrics nowhere;
  EXPECT_FALSE(
      StartMetrics(nowhere, Start(dir.path() + "/none/skarn-station.prom"), Rows({0}), error));
  EXPECT_EQ(error, "No such file or directory");
}

// A write that fails (a full disk, a close that reports a lost write) leaves the last good
// file as it was and nothing beside it; the failure is told once, until a write succeeds,
// and again when it comes back. At exit a file that cannot be brought up to date is
// removed, so none is left saying an upload runs.
TEST(StationMetrics, AFailedWriteKeepsTheLastGoodFileAndIsToldOnce) {
  TempDir dir;
  std::string path = dir.path() + "/skarn-station.prom";
  Metrics m;
  std::string why;
  std::vector<Row> rows = Rows({0});
  ASSERT_TRUE(StartMetrics(m, Start(path), rows, why)) << why;
  rows[0].phase = Phase::kChecking;
  const std::string good = ReadFile(path);
  const std::string told = "cannot write the metrics file " + path + ": ";
  // Each write goes to a new file beside it, then is renamed over it.
  const std::string temporary = dir.path() + "/.skarn-station.prom.*";

  struct Step {
    std::vector<std::pair<const char*, std::string>> faults;  // none: the write goes through
    bool returned;
    std::string why;
  } steps[] = {
      {{{"FAULT_FULL_AT", "100"}}, false, told + "No space left on device"},
      {{{"FAULT_WRITE", "EIO"}}, true, ""},  // the same trouble: told already
      {{}, true, ""},
      {{{"FAULT_CLOSE", "EIO"}}, false, told + "Input/output error"},
      {{}, true, ""},
  };
  int step = 0;
  SteadyTime now{};
  for (const Step& s : steps) {
    SCOPED_TRACE(step++);
    now += kMetricsInterval;
    std::string before = ReadFile(path);
    why.clear();
    bool returned;
    {
      std::optional<Faults> faults;
      if (!s.faults.empty()) faults.emplace(temporary, s.faults);
      returned = WriteMetrics(&m, rows, now, why);
    }
    EXPECT_EQ(returned, s.returned);
    EXPECT_EQ(why, s.why);
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"skarn-station.prom"});
    if (s.faults.empty()) {
      EXPECT_EQ(m.failure, "");
      EXPECT_NE(ReadFile(path).find("skarn_station_running{port=\"0\"} 1\n"), std::string::npos);
    } else {
      EXPECT_NE(m.failure, "");
      EXPECT_EQ(ReadFile(path), before);  // whole, as the last good write left it
    }
  }

  // A folder in the file's place: the rename fails, and the new file is not left beside it.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  now += kMetricsInterval;
  EXPECT_FALSE(WriteMetrics(&m, rows, now, why));
  EXPECT_EQ(why, told + "Is a directory");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"skarn-station.prom"});
  ASSERT_EQ(rmdir(path.c_str()), 0);

  {
    Faults full(temporary, {{"FAULT_WRITE", "ENOSPC"}});
    EXPECT_FALSE(EndMetrics(&m, rows, why));
  }
  EXPECT_EQ(why, "cannot write the metrics file " + path +
                     " at exit: No space left on device; removed it");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{});
}

// The node exporter runs as a user of its own: the file is for everyone to read, whatever
// the station's umask.
TEST(StationMetrics, ReadableByAllWhateverTheUmask) {
  TempDir dir;
  std::string path = dir.path() + "/skarn-station.prom";
  Metrics m;
  std::string why;
  std::vector<Row> rows = Rows({0});
  mode_t before = umask(077);
  bool started = StartMetrics(m, Start(path), rows, why);
  umask(before);
  ASSERT_TRUE(started) << why;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Within a second of the last write a change is held back, and written once the second is
// over, whatever comes in between; the exit's state is written at once.
TEST(StationMetrics, ChangesWithinTheIntervalAreHeldBackUntilDue) {
  TempDir dir;
  std::string path = dir.path() + "/skarn-station.prom";
  Metrics m;
  std::string why;
  std::vector<Row> rows = Rows({0});
  ASSERT_TRUE(StartMetrics(m, Start(path), rows, why)) << why;
  auto running = [&] { return ReadFile(path).find("skarn_station_running{port=\"0\"} 1\n"); };
  auto passed = [&] {
    return ReadFile(path).find("skarn_station_uploads_total{port=\"0\",result=\"ok\"} 1\n");
  };
  const SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };

  rows[0].phase = Phase::kChecking;
  ASSERT_TRUE(WriteMetrics(&m, rows, t0, why));  // the first change: at once
  EXPECT_NE(running(), std::string::npos);
  EXPECT_EQ(MetricsDue(&m), std::nullopt);

  rows[0].phase = Phase::kDone;
  rows[0].passed = 1;
  ASSERT_TRUE(WriteMetrics(&m, rows, t0 + ms(300), why));
  EXPECT_NE(running(), std::string::npos);  // held back
  EXPECT_EQ(MetricsDue(&m), t0 + kMetricsInterval);
  ASSERT_TRUE(WriteHeldMetrics(&m, rows, t0 + ms(999), why));
  EXPECT_EQ(passed(), std::string::npos);
  ASSERT_TRUE(WriteHeldMetrics(&m, rows, t0 + kMetricsInterval, why));
  EXPECT_NE(passed(), std::string::npos);
  EXPECT_EQ(MetricsDue(&m), std::nullopt);
  ASSERT_TRUE(WriteHeldMetrics(&m, rows, t0 + ms(5000), why));  // nothing held: no write
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"skarn-station.prom"});

  // A change held back at the exit is in the final file.
  rows[0].phase = Phase::kUploading;
  rows[0].passed = 2;
  ASSERT_TRUE(WriteMetrics(&m, rows, t0 + ms(1100), why));
  ASSERT_TRUE(EndMetrics(&m, rows, why));
  const std::string end = ReadFile(path);
  EXPECT_NE(end.find("skarn_station_uploads_total{port=\"0\",result=\"ok\"} 2\n"),
            std::string::npos)
      << end;
  EXPECT_NE(end.find("skarn_station_running{port=\"0\"} 0\n"), std::string::npos) << end;
}

// What the account tells its printer of the metrics file: a write that fails, once, and
// that it is written again.
struct NotesOnly : Printer {
  std::vector<std::string> notes;
  void Opening(const std::string&, WallTime) override {}
  void Moved(size_t, const Row&, WallTime) override {}
  void Stopped(StopAct, int, WallTime) override {}
  void Note(const std::string& text, WallTime) override { notes.push_back(text); }
  void Tick(SteadyTime, WallTime) override {}
  std::optional<SteadyTime> Due() const override { return std::nullopt; }
  void Closing(SteadyTime, WallTime) override {}
};

TEST(StationMetrics, TheAccountTellsAFailedWriteAndItsRecovery) {
  TempDir dir;
  std::string path = dir.path() + "/skarn-station.prom";
  Metrics m;
  std::string why;
  NotesOnly printer;
  Account account{Rows({0}), &printer, nullptr, nullptr, "", &m};
  ASSERT_TRUE(StartMetrics(m, Start(path), account.rows, why)) << why;
  SteadyTime now = SteadyTime{} + std::chrono::hours(1);
  Row row = account.rows[0];
  row.phase = Phase::kChecking;
  {
    Faults full(dir.path() + "/.skarn-station.prom.*", {{"FAULT_WRITE", "ENOSPC"}});
    Start(account, 0, row, now, WallTime{});
  }
  now += kMetricsInterval;
  row.phase = Phase::kUploading;
  Start(account, 0, row, now, WallTime{});
  EXPECT_EQ(printer.notes,
            (std::vector<std::string>{
                "cannot write the metrics file " + path + ": No space left on device", ""}));
}

TEST(StationMetrics, AFolderItCannotWriteStopsTheStation) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string metrics = dir.path() + "/none/skarn-station.prom";
  RunResult r = ::Run({kStation, "--metrics", metrics, fw, "0-3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "skarn-station: cannot write the metrics file " + metrics +
                       ": No such file or directory\n");
}

// A station that starts on a record a killed station left two uploads open in closes them
// as cut short, and counts them so: in its metrics from the first write on, in its tally,
// but not in its exit status, which is this run's.
TEST(StationMetrics, UploadsClosedAtTheStartAreCutShort) {
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string text;
  for (int port : {0, 1}) {
    record::RecordLine start;
    start.event = std::string(record::kStartEvent);
    start.port = static_cast<uint64_t>(port);
    start.node = "/dev/ttyM" + std::to_string(port);
    start.image = fw;
    start.image_sha256 = kFwSha256;
    start.image_bytes = kFw.size();
    start.started_ms = 1797584400000 + port;
    start.host = Host();
    text += record::WriteRecordLine(start);
  }
  std::string record = dir.Write("uploads.jsonl", text);
  std::string metrics = dir.path() + "/skarn-station.prom";
  std::string fake = FakeSkarn(dir, kSyncedEcho + "echo 'Success!'\n");
  RunResult r =
      ::Run({kStation, "--skarn", fake, "--record", record, "--metrics", metrics, fw, "1-2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Z 2 ok, 0 failed; 1 cut short\n"), std::string::npos) << r.out;
  std::string counts = ReadFile(metrics);
  for (const char* line : {"skarn_station_uploads_total{port=\"1\",result=\"cut_short\"} 1\n",
                           "skarn_station_uploads_total{port=\"2\",result=\"cut_short\"} 0\n",
                           "skarn_station_uploads_total{port=\"1\",result=\"ok\"} 1\n"})
    EXPECT_NE(counts.find(line), std::string::npos) << line << counts;
}

const char* const kNodeExporter = "/usr/bin/prometheus-node-exporter";

// Debian's node exporter on 127.0.0.1, reading a textfile folder; stopped by its pid when
// the object goes, and killed by the kernel should the test itself die first.
class NodeExporter {
 public:
  NodeExporter(const std::string& folder, int port) {
    int err[2];
    if (pipe(err) != 0) return;
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    std::string textfile = "--collector.textfile.directory=" + folder;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(err[1], STDERR_FILENO);
      int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      execl(kNodeExporter, kNodeExporter, listen.c_str(), "--collector.disable-defaults",
            "--collector.textfile", textfile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    log_ = err[0];
  }
  ~NodeExporter() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!AwaitExit(pid_, kReplyWait)) kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (log_ >= 0) close(log_);
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // Waits for its log line saying it listens.
  bool Listening() { return pid_ > 0 && ReadUntil(log_, seen_, "Listening on"); }
  const std::string& log() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int log_ = -1;
  std::string seen_;
};

// A port on 127.0.0.1 that nothing listens on just now.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  close(s);
  return ntohs(a.sin_port);
}

// GET /metrics over HTTP/1.0: the body of a 200 answer, or nothing.
std::optional<std::string> Scrape(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(s, request.data(), request.size()) == ssize_t(request.size())) ReadToEnd(s, answer);
  }
  close(s);
  size_t body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) return std::nullopt;
  return answer.substr(body + 4);
}

// The samples of a scrape by name and labels ("name{labels}"), for the station's families
// and the collector's error gauge.
std::map<std::string, double> Samples(const std::string& body) {
  std::map<std::string, double> samples;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("skarn_station_", 0) != 0 && line.rfind("node_textfile_scrape_error", 0) != 0)
      continue;
    size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// A record's field, crudely: enough for the flat lines the station writes.
std::string Field(const std::string& record, const std::string& name) {
  size_t at = record.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  size_t end = record.find_first_of(",}", at);
  return record.substr(at, end - at);
}

TEST(StationMetrics, TheNodeExporterSeesTheRecordsCounts) {
  SKIP_WITHOUT_BOARDS();
  if (access(kNodeExporter, X_OK) != 0) {
    if (std::getenv("CI")) FAIL() << kNodeExporter << " is missing (tools/packages)";
    GTEST_SKIP() << "prometheus-node-exporter is not installed (tools/packages)";
  }
  TempDir dir;
  std::string textfiles = dir.path() + "/node-exporter";
  ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
  int port = FreePort();
  NodeExporter exporter(textfiles, port);
  ASSERT_TRUE(exporter.Listening()) << exporter.log();

  std::string fw = dir.Write("fw.hex", LongImage());
  std::string record = dir.path() + "/uploads.jsonl";
  LiveRun run = StartPiped({kBoardSim, "--boards", "4", "--pace", "--for", "2", "--refuse-record",
                            "2", "--", kStation, "--record", record, "--metrics",
                            textfiles + "/skarn-station.prom", fw, "0-3"});
  // Port 0 uploads for about 1.9 s at 9600 baud: the scrape comes well inside that.
  ASSERT_TRUE(ReadUntil(run.out, run.out_seen, "port 0: uploading")) << run.out_seen;
  std::optional<std::string> during = Scrape(port);
  ASSERT_TRUE(during);
  EXPECT_EQ(Samples(*during)["skarn_station_running{port=\"0\"}"], 1) << *during;
  EXPECT_EQ(Finish(run), 1) << run.out_seen << run.err_seen;

  std::optional<std::string> after = Scrape(port);
  ASSERT_TRUE(after);
  std::map<std::string, double> samples = Samples(*after);
  EXPECT_EQ(samples["node_textfile_scrape_error"], 0) << *after;
  // Every count equal to the records'.
  std::map<std::string, double> expected;
  for (int p = 0; p < 4; ++p) {
    std::string label = "{port=\"" + std::to_string(p) + "\"";
    for (const char* result : {"ok", "failed", "cut_short"})
      expected["skarn_station_uploads_total" + label + ",result=\"" + result + "\"}"] = 0;
    expected["skarn_station_running" + label + "}"] = 0;
    expected["skarn_station_upload_seconds_count" + label + "}"] = 0;
  }
  std::map<int, double> seconds;
  std::istringstream lines(ReadFile(record));
  int records = 0;
  for (std::string line; std::getline(lines, line); ++records) {
    if (line.find("\"event\":") != std::string::npos) {  // an upload's start line
      --records;
      continue;
    }
    std::string label = "{port=\"" + Field(line, "port") + "\"";
    bool ok = Field(line, "ok") == "true";
    expected["skarn_station_uploads_total" + label + ",result=\"" + (ok ? "ok" : "failed") +
             "\"}"] += 1;
    expected["skarn_station_upload_seconds_count" + label + "}"] += 1;
    seconds[std::stoi(Field(line, "port"))] += std::stod(Field(line, "seconds"));
  }
  EXPECT_EQ(records, 4);
  EXPECT_EQ(expected["skarn_station_uploads_total{port=\"2\",result=\"failed\"}"], 1);
  expected["skarn_station_record_errors_total"] = 0;
  for (const auto& [name, value] : expected) EXPECT_EQ(samples[name], value) << name;
  for (const auto& [p, sum] : seconds) {
    // Each record rounds its time to the millisecond; the sum keeps three decimals.
    EXPECT_NEAR(samples["skarn_station_upload_seconds_sum{port=\"" + std::to_string(p) + "\"}"],
                sum, 0.002)
        << p;
  }
}

}  // namespace
