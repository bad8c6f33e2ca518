/*
 * Generates a repeatable stream of made-up upload records and uses it to measure the report
 * program and to check its statistics. The file, the FIFO and the in-memory comparison each start
 * a fresh generator with the same fixed seed, so they see the same records from the first one on.
 * Programs are timed as forked children, with memory read apart from wall time. The socket test
 * needs no records: it draws bare successes and failures from generators seeded per shift.
 */
#include "bench/report_bench.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "bench/measure.h"
#include "report/report.h"
#include "report/sockets.h"

using namespace report;

namespace {

// A small deterministic generator, the same stream on every machine.
struct Lcg {
  uint64_t state;
  explicit Lcg(uint64_t seed) : state(seed * 6364136223846793005ULL + 1) {}
  // Returns 0 to n - 1, so n must not be 0. The shift keeps the upper 31 bits, because the low
  // bits of such a generator repeat after short periods.
  uint32_t Next(uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((state >> 33) % n);
  }
};

// These serve as printf formats in ShiftRecords::Next, which passes the port to each; the texts
// without a conversion ignore it.
const char* const kOutcomes[] = {"Upload Failed!", "Upload error!     ",
                                 "Error opening device : /dev/ttyM%d",
                                 "Failed to Synchronize communication, Aborting!"};

// A day's uploads from 06:00 on across four hosts of 16 ports, one every few tens of
// milliseconds: port 5 fails 12 % of its uploads, the others 2 %.
struct ShiftRecords {
  // Every draw moves the one stream on, so adding, dropping or reordering a draw in Next changes
  // all later records.
  Lcg rng{42};
  int64_t started = *record::ParseIsoTime("2026-12-18T06:00:00Z");
  record::RecordLine line;

  const record::RecordLine& Next() {
    static const char* const kHosts[] = {"line-a", "line-b", "line-c", "line-d"};
    int port = static_cast<int>(rng.Next(16));
    const char* host = kHosts[rng.Next(4)];
    // A gap of 0 to 169 ms, 84.5 on average: start times never go back, two may be equal, and a
    // million records span about 23.5 hours.
    started += rng.Next(170);
    bool ok = rng.Next(1000) >= (port == 5 ? 120 : 20);
    // In whole milliseconds, as the record holds them.
    double seconds = ok ? 600 + rng.Next(5000) / 1000.0 : rng.Next(600000) / 1000.0;
    char outcome[64];
    std::snprintf(outcome, sizeof outcome, ok ? "Success!" : kOutcomes[rng.Next(4)], port);
    line.port = static_cast<uint64_t>(port);
    line.node = "/dev/ttyM" + std::to_string(port);
    line.device = "/dev/ttyUSB" + std::to_string(port);
    line.image = "/var/lib/skarn-station/fw.hex";
    line.image_sha256 = "5eb80b1d33fc422a81788d341bf644ec51fd480b02b1c1ac60ff8cecacfeeea5";
    line.image_bytes = 524288;
    line.started_ms = started;
    line.ended_ms = started + int64_t(seconds * 1000);
    line.seconds = seconds;
    line.outcome = outcome;
    line.ok = ok;
    line.percent = ok ? 100 : 37.5;
    line.host = host;
    // The same object is refilled on each call, so a caller must use or copy the record before
    // asking for the next.
    return line;
  }
};

// The nearest-rank percentile of sorted times.
double NearestRank(const std::vector<double>& sorted, double fraction) {
  // For ten times, 0.5 gives rank 5 and index 4, and 0.95 gives 9.5, rounded up to rank 10 and
  // index 9. The list must not be empty, as the clamp needs an upper bound of at least 1.
  size_t rank = static_cast<size_t>(std::ceil(fraction * double(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

void WriteRecords(const std::string& path, long records) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return;
  ShiftRecords shift;
  for (long i = 0; i < records; ++i) {
    std::string text = record::WriteRecordLine(shift.Next());
    std::fwrite(text.data(), 1, text.size(), out);
  }
  std::fclose(out);
}

SketchFigures CompareSketch(long records) {
  SketchFigures f;
  f.records = records;
  std::map<std::pair<std::string, uint64_t>, std::pair<std::vector<double>, report::TimeSketch>>
      ports;
  ShiftRecords shift;
  for (long i = 0; i < records; ++i) {
    const record::RecordLine& line = shift.Next();
    // The entry is created on a socket's first record and filled at once, so no socket reaches the
    // percentiles below without a time.
    auto& [times, sketch] = ports[{line.host, line.port}];
    times.push_back(*line.seconds);
    report::AddTime(sketch, *line.seconds);
  }
  f.sockets = static_cast<int>(ports.size());
  for (auto& [key, port] : ports) {
    auto& [times, sketch] = port;
    std::sort(times.begin(), times.end());
    double exact50 = NearestRank(times, 0.5), exact95 = NearestRank(times, 0.95);
    double got50 = *report::TimeQuantile(sketch, 0.5), got95 = *report::TimeQuantile(sketch, 0.95);
    // Relative to the exact value: 606 against 600 counts as 0.01.
    f.worst_p50 = std::max(f.worst_p50, std::abs(got50 - exact50) / exact50);
    f.worst_p95 = std::max(f.worst_p95, std::abs(got95 - exact95) / exact95);
    f.most_buckets = std::max(f.most_buckets, sketch.counts.size());
    if (key.second == 5 && key.first == "line-a") {
      f.example = {exact50, got50, exact95, got95};
    }
  }
  return f;
}

ReportRun MeasurePipe(const std::string& report, const std::string& fifo, long block_records,
                      long blocks) {
  ReportRun r;
  std::string block;
  ShiftRecords shift;
  for (long i = 0; i < block_records; ++i) block += record::WriteRecordLine(shift.Next());
  // A node left from an earlier run would make mkfifo fail.
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) return r;
  std::fflush(nullptr);
  // The writer must run beside the reader: opening a FIFO blocks until the other end is opened
  // too, and Spawn returns only once the reader has exited.
  pid_t writer = fork();
  if (writer < 0) return r;
  if (writer == 0) {
    int fd = open(fifo.c_str(), O_WRONLY);
    for (long b = 0; fd >= 0 && b < blocks; ++b) {
      for (size_t done = 0; done < block.size();) {
        // A write may take only part of the block, so the next one resumes at done.
        ssize_t n = write(fd, block.data() + done, block.size() - done);
        if (n <= 0) _exit(1);
        done += size_t(n);
      }
    }
    _exit(0);
  }
  ChildResult run = Spawn({report, fifo}, {"", /*track_peak=*/true});
  int status = 0;
  waitpid(writer, &status, 0);
  unlink(fifo.c_str());
  r.seconds = run.seconds;
  r.peak_kib = run.peak_kib;
  // The reader's failure comes first, then the writer's; 0 means both succeeded.
  r.status = run.status != 0 ? run.status : DecodeStatus(status);
  return r;
}

ReportRun MeasureRun(const std::vector<std::string>& argv, int runs) {
  ReportRun r;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    std::fflush(nullptr);
    double start = Now();
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) ExecChild(argv, "", false);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    times.push_back(Now() - start);
    r.status = DecodeStatus(status);
    // On Linux this figure carries over exec, so it may reflect the forked copy of the benchmark
    // and not the program itself.
    r.maxrss_kib = ru.ru_maxrss;
  }
  r.seconds = Median(times);
  // One more run, outside the timed ones, gives the program's own peak, so tracking it cannot
  // disturb the median.
  r.peak_kib = Spawn(argv, {"", /*track_peak=*/true}).peak_kib;
  return r;
}

SocketTestFigures SimulateSocketTest(int shifts) {
  SocketTestFigures f;
  f.shifts = shifts;
  std::vector<int> found;
  for (int shift = 0; shift < shifts; ++shift) {
    for (int faulty : {-1, 5}) {
      // Shift 3 takes seed 7 for the healthy stream and 6 for the faulty one, so no two streams
      // share a seed.
      Lcg rng(uint64_t(shift) * 2 + (faulty < 0));
      std::vector<socket_test::SocketCounts> counts(16);
      auto flagged = [&] {
        auto verdict = socket_test::TestSockets(counts);
        std::vector<int> named;
        for (int p = 0; p < 16; ++p)
          if (verdict[p]) named.push_back(p);
        return named;
      };
      // 625 rounds of one upload per port: 10,000 uploads.
      for (int round = 1; round <= 625; ++round) {
        // With faulty at -1 no port matches, and all 16 fail at 20 in 1000.
        for (int p = 0; p < 16; ++p)
          ++(rng.Next(1000) < (p == faulty ? 200u : 20u) ? counts[p].failed : counts[p].ok);
        // Each port has had exactly round uploads here, so the round of the first naming is the
        // faulty port's upload count.
        if (faulty >= 0 && round >= socket_test::kStandoutMinUploads) {
          std::vector<int> named = flagged();
          if (std::find(named.begin(), named.end(), faulty) != named.end()) {
            found.push_back(round);
            break;
          }
        }
      }
      // A healthy shift is tested once, after its last round, and adds at most one however many
      // ports are named.
      if (faulty < 0) f.false_alarms += !flagged().empty();
    }
  }
  f.detections = static_cast<int>(found.size());
  std::vector<double> rounds(found.begin(), found.end());
  f.median_uploads = Median(rounds);
  // Like the median, this covers only the runs in which the port was named; misses show only as
  // detections falling short of shifts.
  f.most_uploads = found.empty() ? 0 : *std::max_element(found.begin(), found.end());
  return f;
}
