// Counting the records, the upload times in fixed memory, and the socket test on each host.
#include <algorithm>
#include <cmath>
#include <span>

#include "console/lines.h"
#include "record/outcome.h"
#include "report/report.h"
#include "report/sockets.h"

namespace report {

namespace {

int64_t HourOf(int64_t ms) {
  return ms >= 0 ? ms / kHourMs : (ms - kHourMs + 1) / kHourMs;
}

// The sketch's buckets: bucket i holds the times in (kTimeFloor * g^(i-1), kTimeFloor * g^i]
// and is read as the value kTimeError from both ends, 2 kTimeFloor g^i / (g + 1).
const double kGrowth = (1 + kTimeError) / (1 - kTimeError);
const double kPerLog = 1 / std::log(kGrowth);
// Times past about 45 years share the last bucket (and are read as the longest time seen).
constexpr int kHighestBucket = 14000;

int BucketOf(double seconds) {
  double i = std::ceil(std::log(seconds / kTimeFloor) * kPerLog);
  return i >= kHighestBucket ? kHighestBucket : std::max(static_cast<int>(i), 0);
}

double ValueOf(int bucket) {
  return kTimeFloor * 2 * std::pow(kGrowth, bucket) / (kGrowth + 1);
}

// What stands in the way of a port, without the mode or group that vary from one node to the
// next. A node missing or held by another program is no failure (record/outcome.h).
std::string_view DiagnosisKind(std::string_view diagnosis) {
  constexpr std::string_view kDenied = "permission denied";
  if (diagnosis.starts_with(kDenied)) return kDenied;
  return diagnosis;
}

}  // namespace

namespace {

void AddToBuckets(TimeSketch& sketch, double seconds) {
  if (!(seconds >= kTimeFloor)) {
    ++sketch.under_floor;
    return;
  }
  int bucket = BucketOf(seconds);
  if (sketch.counts.empty()) {
    sketch.lowest = bucket;
  } else if (bucket < sketch.lowest) {
    sketch.counts.insert(sketch.counts.begin(), static_cast<size_t>(sketch.lowest - bucket), 0);
    sketch.lowest = bucket;
  }
  size_t at = static_cast<size_t>(bucket - sketch.lowest);
  if (at >= sketch.counts.size()) sketch.counts.resize(at + 1, 0);
  ++sketch.counts[at];
}

}  // namespace

void AddTime(TimeSketch& sketch, double seconds) {
  if (sketch.total == 0) {
    sketch.shortest = sketch.longest = seconds;
  } else {
    sketch.shortest = std::min(sketch.shortest, seconds);
    sketch.longest = std::max(sketch.longest, seconds);
  }
  ++sketch.total;
  if (sketch.total <= kExactTimes) {
    sketch.exact.push_back(seconds);
    return;
  }
  if (!sketch.exact.empty()) {
    for (double kept : sketch.exact) AddToBuckets(sketch, kept);
    std::vector<double>().swap(sketch.exact);
  }
  AddToBuckets(sketch, seconds);
}

std::optional<double> TimeQuantile(const TimeSketch& sketch, double fraction) {
  if (sketch.total == 0) return std::nullopt;
  uint64_t rank = static_cast<uint64_t>(std::ceil(fraction * double(sketch.total)));
  rank = std::clamp<uint64_t>(rank, 1, sketch.total);
  if (sketch.total <= kExactTimes) {
    std::vector<double> sorted = sketch.exact;
    std::nth_element(sorted.begin(), sorted.begin() + long(rank - 1), sorted.end());
    return sorted[rank - 1];
  }
  if (rank <= sketch.under_floor) return sketch.shortest;
  rank -= sketch.under_floor;
  size_t at = 0;
  while (at + 1 < sketch.counts.size() && sketch.counts[at] < rank) rank -= sketch.counts[at++];
  double value = ValueOf(sketch.lowest + static_cast<int>(at));
  return std::clamp(value, sketch.shortest, sketch.longest);
}

std::string FailureKey(std::string_view outcome, std::string_view diagnosis) {
  std::string key(outcome);
  constexpr std::string_view kOpenError = UpTo(kOpenErrorLine, '%');
  if (!diagnosis.empty() && outcome.substr(0, kOpenError.size()) == kOpenError)
    key.append(" (").append(DiagnosisKind(diagnosis)).append(")");
  if (key.size() > kLongestOutcome) {
    size_t cut = kLongestOutcome - 3;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
    key.resize(cut);
    key += "...";
  }
  return key;
}

std::optional<double> YieldOf(long ok, long failed) {
  if (ok + failed == 0) return std::nullopt;
  return double(ok) / double(ok + failed);
}

void AddRecord(Tally& tally, const record::RecordLine& record) {
  ++tally.records;
  record::Result result = record::Classify(record).result;
  // A board that got no byte of the image is no upload: counted apart, in nothing else.
  if (result == record::Result::kNotStarted) {
    ++tally.not_started;
    return;
  }
  PortTally& port = tally.ports[{record.host, record.port}];
  ++port.uploads;
  if (result == record::Result::kOk) {
    ++port.ok;
  } else if (result == record::Result::kCutShort) {
    ++port.cut_short;
  } else {
    ++port.failed;
    std::string key = FailureKey(record.outcome, record.diagnosis.value_or(""));
    auto known = port.failures.find(key);
    if (known != port.failures.end())
      ++known->second;
    else if (port.failures.size() < kMostOutcomes)
      port.failures.emplace(std::move(key), 1);
    else
      ++port.failures[std::string(kOtherOutcomes)];
    ++tally.hours_failed[HourOf(record.started_ms)];
  }
  if (record.seconds) AddTime(port.times, *record.seconds);
  if (record.started_ms >= port.device_started) {
    port.device = record.device ? *record.device : std::string();
    port.device_started = record.started_ms;
  }

  ImageTally& image = tally.images[record.image_sha256.substr(0, 12)];
  ++image.uploads;
  image.ok += result == record::Result::kOk;
  image.failed += result == record::Result::kFailed;
  if (record.started_ms >= image.path_started) {
    image.path = record.image;
    image.path_started = record.started_ms;
  }

  ++tally.hours[HourOf(record.started_ms)];
  tally.first_ms = std::min(tally.first_ms, record.started_ms);
  tally.last_ms = std::max(tally.last_ms, record.started_ms);
}

namespace {

// One host's rows, tested against each other: their standouts set in place.
void TestHost(std::span<PortRow> host_rows) {
  std::vector<socket_test::SocketCounts> counts;
  for (const PortRow& row : host_rows) counts.push_back({row.ok, row.failed});
  std::vector<std::optional<socket_test::Standout>> verdict = socket_test::TestSockets(counts);
  for (size_t i = 0; i < host_rows.size(); ++i) host_rows[i].standout = verdict[i];
}

}  // namespace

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
    row.median_s = TimeQuantile(port.times, 0.5);
    row.p95_s = TimeQuantile(port.times, 0.95);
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
    while (end < summary.ports.size() && summary.ports[end].host == summary.ports[begin].host)
      ++end;
    TestHost(std::span(summary.ports).subspan(begin, end - begin));
    begin = end;
  }
  for (const auto& [digest, image] : tally.images)
    summary.images.push_back({digest, image.path, image.uploads, image.ok, image.failed});
  std::stable_sort(summary.images.begin(), summary.images.end(),
                   [](const ImageRow& a, const ImageRow& b) { return a.uploads > b.uploads; });

  summary.not_started = tally.not_started;
  summary.not_records = tally.not_records;
  summary.unknown_fields = tally.unknown_fields;
  summary.out_of_range = tally.out_of_range;
  summary.outside_times = tally.outside_times;
  if (tally.records > 0) {
    summary.first_ms = tally.first_ms;
    summary.last_ms = tally.last_ms;
    for (const auto& [hour, count] : tally.hours) {
      summary.hours.emplace_back(hour * kHourMs, count);
      auto failed = tally.hours_failed.find(hour);
      summary.hours_failed.push_back(failed == tally.hours_failed.end() ? 0 : failed->second);
    }
  }
  return summary;
}

}  // namespace report
