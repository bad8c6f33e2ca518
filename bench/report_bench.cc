#include "bench/report_bench.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/measure.h"
#include "report/report.h"

namespace {

// A small deterministic generator, the same stream on every machine.
struct Lcg {
  uint64_t state;
  explicit Lcg(uint64_t seed) : state(seed * 6364136223846793005ULL + 1) {}
  uint32_t Next(uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((state >> 33) % n);
  }
};

const char* const kOutcomes[] = {"Upload Failed!", "Upload error!     ",
                                 "Error opening device : /dev/ttyM%d",
                                 "Failed to Synchronize communication, Aborting!"};

}  // namespace

void WriteRecords(const std::string& path, long records) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return;
  Lcg rng(42);
  const char* hosts[] = {"line-a", "line-b", "line-c", "line-d"};
  // A day's uploads from 06:00 on, one every few tens of milliseconds across the line.
  int64_t started = *ParseIsoTime("2026-12-18T06:00:00Z");
  for (long i = 0; i < records; ++i) {
    int port = static_cast<int>(rng.Next(16));
    const char* host = hosts[rng.Next(4)];
    started += rng.Next(170);
    bool ok = rng.Next(1000) >= (port == 5 ? 120 : 20);
    double seconds = ok ? 600 + rng.Next(5000) / 1000.0 : rng.Next(600000) / 1000.0;
    char outcome[64];
    std::snprintf(outcome, sizeof outcome, ok ? "Success!" : kOutcomes[rng.Next(4)], port);
    RecordLine line;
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
    std::string text = WriteRecordLine(line);
    std::fwrite(text.data(), 1, text.size(), out);
  }
  std::fclose(out);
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
    r.maxrss_kib = ru.ru_maxrss;
  }
  r.seconds = Median(times);
  r.peak_kib = Spawn(argv, {"", /*track_peak=*/true}).peak_kib;
  return r;
}

SocketTestFigures SimulateSocketTest(int shifts) {
  SocketTestFigures f;
  f.shifts = shifts;
  std::vector<int> found;
  for (int shift = 0; shift < shifts; ++shift) {
    for (int faulty : {-1, 5}) {
      Lcg rng(uint64_t(shift) * 2 + (faulty < 0));
      std::vector<PortRow> rows(16);
      for (int p = 0; p < 16; ++p) rows[p].port = p;
      auto flagged = [&] {
        std::vector<PortRow*> host;
        for (PortRow& row : rows) {
          row.standout.reset();
          host.push_back(&row);
        }
        TestSockets(host);
        std::vector<int> named;
        for (const PortRow& row : rows)
          if (row.standout) named.push_back(row.port);
        return named;
      };
      // 625 rounds of one upload per port: 10,000 uploads.
      for (int round = 1; round <= 625; ++round) {
        for (PortRow& row : rows) {
          ++row.uploads;
          ++(rng.Next(1000) < (row.port == faulty ? 200u : 20u) ? row.failed : row.ok);
        }
        if (faulty >= 0 && round >= kStandoutMinUploads) {
          std::vector<int> named = flagged();
          if (std::find(named.begin(), named.end(), faulty) != named.end()) {
            found.push_back(round);
            break;
          }
        }
      }
      if (faulty < 0) f.false_alarms += !flagged().empty();
    }
  }
  f.detections = static_cast<int>(found.size());
  std::vector<double> rounds(found.begin(), found.end());
  f.median_uploads = Median(rounds);
  f.most_uploads = found.empty() ? 0 : *std::max_element(found.begin(), found.end());
  return f;
}
