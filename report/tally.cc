// Counting the records, and the socket test.
#include <algorithm>
#include <cmath>

#include "report/report.h"

namespace {

int64_t HourOf(int64_t ms) {
  return ms >= 0 ? ms / kHourMs : (ms - kHourMs + 1) / kHourMs;
}

// The nearest-rank percentile of sorted times, in seconds.
double Percentile(const std::vector<uint32_t>& sorted, double fraction) {
  size_t rank = static_cast<size_t>(std::ceil(fraction * double(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1] / 1000.0;
}

double LogChoose(long n, long k) {
  return std::lgamma(double(n) + 1) - std::lgamma(double(k) + 1) - std::lgamma(double(n - k) + 1);
}

}  // namespace

void AddRecord(Tally& tally, const RecordFields& record) {
  ++tally.records;
  PortTally& port = tally.ports[{record.host, record.port}];
  ++port.uploads;
  if (record.ok) {
    ++port.ok;
  } else if (IsCutShort(record.outcome)) {
    ++port.cut_short;
  } else {
    ++port.failed;
    ++port.failures[record.outcome];
  }
  if (record.seconds) {
    double ms = std::round(*record.seconds * 1000);
    port.millis.push_back(ms >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(ms));
  }
  if (record.started_ms >= port.device_started) {
    port.device = record.device ? *record.device : std::string();
    port.device_started = record.started_ms;
  }

  ImageTally& image = tally.images[record.image_sha256.substr(0, 12)];
  ++image.uploads;
  image.ok += record.ok;
  if (record.started_ms >= image.path_started) {
    image.path = record.image;
    image.path_started = record.started_ms;
  }

  ++tally.hours[HourOf(record.started_ms)];
  tally.first_ms = std::min(tally.first_ms, record.started_ms);
  tally.last_ms = std::max(tally.last_ms, record.started_ms);
}

double FisherUpperTail(long failed, long tried, long rest_failed, long rest_tried) {
  long total = tried + rest_tried;
  long failures = failed + rest_failed;
  long most = std::min(tried, failures);
  double base = LogChoose(total, tried);
  // The terms fall from the first on (failed lies above the expected count), so the sum is
  // taken relative to the first: p far below the smallest double keeps its exponent.
  double first = LogChoose(failures, failed) + LogChoose(total - failures, tried - failed) - base;
  double sum = 0;
  for (long x = failed; x <= most; ++x) {
    double term =
        std::exp(LogChoose(failures, x) + LogChoose(total - failures, tried - x) - base - first);
    sum += term;
    if (term < 1e-17) break;  // the rest add nothing a double can hold
  }
  return std::min((first + std::log(sum)) / std::log(10.0), 0.0);
}

void TestSockets(std::vector<PortRow*>& host_rows) {
  long all_failed = 0, all_tried = 0;
  for (const PortRow* row : host_rows) {
    all_failed += row->failed;
    all_tried += row->ok + row->failed;
  }
  std::vector<PortRow*> tested;
  for (PortRow* row : host_rows) {
    long tried = row->ok + row->failed;
    if (tried >= kStandoutMinUploads && all_tried - tried >= kStandoutMinUploads)
      tested.push_back(row);
  }
  for (PortRow* row : tested) {
    Standout s;
    s.failed = row->failed;
    s.tried = row->ok + row->failed;
    s.rest_failed = all_failed - s.failed;
    s.rest_tried = all_tried - s.tried;
    s.ports_tested = static_cast<int>(tested.size());
    // Only a rate above the rest's is a socket to look at.
    if (s.failed * s.rest_tried <= s.rest_failed * s.tried) continue;
    s.log10_p = FisherUpperTail(s.failed, s.tried, s.rest_failed, s.rest_tried);
    if (s.log10_p < std::log10(kStandoutAlpha / s.ports_tested)) row->standout = s;
  }
}

Summary Summarise(Tally& tally) {
  Summary summary;
  for (auto& [key, port] : tally.ports) {
    PortRow row;
    row.host = key.first;
    row.port = key.second;
    row.uploads = port.uploads;
    row.ok = port.ok;
    row.failed = port.failed;
    row.cut_short = port.cut_short;
    row.device = port.device;
    if (!port.millis.empty()) {
      std::sort(port.millis.begin(), port.millis.end());
      row.median_s = Percentile(port.millis, 0.5);
      row.p95_s = Percentile(port.millis, 0.95);
    }
    for (const auto& [outcome, count] : port.failures) {
      if (count > row.top_failure_count ||
          (count == row.top_failure_count && outcome < row.top_failure)) {
        row.top_failure = outcome;
        row.top_failure_count = count;
      }
    }
    summary.uploads += row.uploads;
    summary.ok += row.ok;
    summary.failed += row.failed;
    summary.cut_short += row.cut_short;
    summary.ports.push_back(std::move(row));
  }
  // The rows come sorted by host: test each host's run of them.
  for (size_t begin = 0; begin < summary.ports.size();) {
    size_t end = begin;
    std::vector<PortRow*> host_rows;
    while (end < summary.ports.size() && summary.ports[end].host == summary.ports[begin].host)
      host_rows.push_back(&summary.ports[end++]);
    TestSockets(host_rows);
    begin = end;
  }
  for (const auto& [digest, image] : tally.images)
    summary.images.push_back({digest, image.path, image.uploads, image.ok});
  std::stable_sort(summary.images.begin(), summary.images.end(),
                   [](const ImageRow& a, const ImageRow& b) { return a.uploads > b.uploads; });

  summary.not_records = tally.not_records;
  summary.unknown_fields = tally.unknown_fields;
  summary.out_of_range = tally.out_of_range;
  summary.outside_times = tally.outside_times;
  summary.skipped = tally.not_records + tally.unknown_fields + tally.out_of_range;
  if (tally.records > 0) {
    summary.first_ms = tally.first_ms;
    summary.last_ms = tally.last_ms;
    for (const auto& [hour, count] : tally.hours) summary.hours.emplace_back(hour * kHourMs, count);
  }
  return summary;
}
