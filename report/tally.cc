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

constexpr int64_t kDayMs = 24 * kHourMs;

// Rounds down for negative times too: -1 ms gives (-1 - kHourMs + 1) / kHourMs = -1, where plain
// division would give 0 and merge the hours on either side of the epoch.
int64_t HourOf(int64_t ms) {
  return ms >= 0 ? ms / kHourMs : (ms - kHourMs + 1) / kHourMs;
}

// The sketch's buckets: bucket i holds the times in (kTimeFloor * g^(i-1), kTimeFloor * g^i]
// and is read as the value kTimeError from both ends, 2 kTimeFloor g^i / (g + 1).
const double kGrowth = (1 + kTimeError) / (1 - kTimeError);
// Computed from kGrowth, so it must stay below it: constants in one file are initialised in order.
const double kPerLog = 1 / std::log(kGrowth);
// Times past about 45 years share the last bucket (and are read as the longest time seen).
constexpr int kHighestBucket = 14000;

// Expects seconds at or above kTimeFloor, which AddToBuckets ensures; kTimeFloor itself gives log
// 1 = 0 and bucket 0. The upper limit is tested while the value is still a double, as casting one
// too large for an int is undefined.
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

// The counts are a dense window of buckets, counts[0] standing for bucket `lowest`. With lowest at
// 100, a time in bucket 97 puts three zeros in front and moves lowest to 97; one past the end
// lengthens the window with zeros.
void AddToBuckets(TimeSketch& sketch, double seconds) {
  // Written as a negation so that a NaN is caught here as well and never reaches the cast in
  // BucketOf.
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

// Keeps the first kExactTimes times as they are. The next one moves them all into buckets, and
// from then on memory grows with the range of the times, not their number.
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
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<double>().swap(sketch.exact);
  }
  AddToBuckets(sketch, seconds);
}

// The nearest-rank quantile: of 10 times, fraction 0.5 takes the 5th shortest and 0.95 the
// ceil(9.5) = 10th. Exact up to kExactTimes, read from the buckets after that.
std::optional<double> TimeQuantile(const TimeSketch& sketch, double fraction) {
  if (sketch.total == 0) return std::nullopt;
  uint64_t rank = static_cast<uint64_t>(std::ceil(fraction * double(sketch.total)));
  rank = std::clamp<uint64_t>(rank, 1, sketch.total);
  if (sketch.total <= kExactTimes) {
    std::vector<double> sorted = sketch.exact;
    std::nth_element(sorted.begin(), sorted.begin() + long(rank - 1), sorted.end());
    return sorted[rank - 1];
  }
  // Times under the floor hold the lowest ranks. They were only counted, so the shortest time seen
  // answers for them.
  if (rank <= sketch.under_floor) return sketch.shortest;
  rank -= sketch.under_floor;
  // Walks up the buckets, taking each count off the rank: with counts 2, 0, 3 and rank 4, the rank
  // falls to 2, stays 2, and ends in the third bucket.
  size_t at = 0;
  while (at + 1 < sketch.counts.size() && sketch.counts[at] < rank) rank -= sketch.counts[at++];
  double value = ValueOf(sketch.lowest + static_cast<int>(at));
  // A bucket's middle value can lie outside the times really seen; clamping also makes equal times
  // come back exactly.
  return std::clamp(value, sketch.shortest, sketch.longest);
}

// The text failures are grouped by. Only an outcome that begins with the prefix taken from
// kOpenErrorLine gets the kind of diagnosis added.
std::string FailureKey(std::string_view outcome, std::string_view diagnosis) {
  std::string key(outcome);
  constexpr std::string_view kOpenError = UpTo(kOpenErrorLine, '%');
  if (!diagnosis.empty() && outcome.substr(0, kOpenError.size()) == kOpenError)
    key.append(" (").append(DiagnosisKind(diagnosis)).append(")");
  if (key.size() > kLongestOutcome) {
    // Leaves three bytes for the dots, so a key is at most kLongestOutcome bytes. A cut that lands
    // on a continuation byte moves back to the sequence's first byte, and the whole character
    // goes.
    size_t cut = kLongestOutcome - 3;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
    key.resize(cut);
    key += "...";
  }
  return key;
}

// Uploads cut short are not passed in: 3 ok and 1 failed give 0.75 however many were cut short.
// Empty when nothing ended either way, which callers show as "-".
std::optional<double> YieldOf(long ok, long failed) {
  if (ok + failed == 0) return std::nullopt;
  return double(ok) / double(ok + failed);
}

namespace {

// An upload into the tally of its socket or group, as its outcome counts (record/outcome.h).
void AddUpload(PortTally& port, const record::RecordLine& record, record::Result result) {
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
  }
  // A record's -0 is 0 (adding 0 makes it so), never shown as -0.00.
  if (record.seconds) AddTime(port.times, *record.seconds + 0.0);
  if (record.started_ms >= port.device_started) {
    port.device = record.device ? *record.device : std::string();
    port.device_started = record.started_ms;
  }
}

constexpr int kPortDigits = 10;

// The parts of a record's group's key, as Tally::groups holds them, into the tally's own
// key (its strings reused from record to record; the last day's text kept).
const std::vector<std::string>& GroupKey(Tally& tally, const record::RecordLine& record) {
  std::vector<std::string>& key = tally.key;
  key.resize(tally.by.size() + 1);
  size_t part = 0;
  for (Grouping g : tally.by) {
    switch (g) {
      case Grouping::kSocket: {
        key[part++].assign(record.host);
        std::string& port = key[part++];
        port.assign(kPortDigits, '0');
        std::string digits = std::to_string(record.port);
        port.replace(kPortDigits - std::min<size_t>(digits.size(), kPortDigits), std::string::npos,
                     digits);
        break;
      }
      case Grouping::kImage:
        key[part++].assign(record.image_sha256, 0, 12);
        break;
      case Grouping::kDay: {
        int64_t ms = record.started_ms + int64_t(tally.zone_minutes) * 60000;
        int64_t day = ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs;
        if (day != tally.last_day) {
          tally.last_day = day;
          tally.last_day_text = record::FormatIsoTime(day * kDayMs).substr(0, 10);
        }
        key[part++].assign(tally.last_day_text);
        break;
      }
      case Grouping::kDevice:
        key[part++].assign(record.device ? *record.device : std::string_view());
        break;
    }
  }
  key.resize(part);
  return key;
}

// The tally of the record's group.
PortTally& GroupOf(Tally& tally, const record::RecordLine& record) {
  const std::vector<std::string>& key = GroupKey(tally, record);
  auto group = tally.groups.find(key);
  return group != tally.groups.end() ? group->second : tally.groups[key];
}

}  // namespace

void AddRecord(Tally& tally, const record::RecordLine& record) {
  ++tally.records;
  tally.first_ms = std::min(tally.first_ms, record.started_ms);
  tally.last_ms = std::max(tally.last_ms, record.started_ms);
  record::Result result = record::Classify(record).result;
  // A board that got no byte of the image is no upload: counted apart, in nothing else.
  if (result == record::Result::kNotStarted) {
    ++tally.not_started;
    return;
  }
  AddUpload(tally.ports[{record.host, static_cast<int>(record.port)}], record, result);
  if (!BySocket(tally.by)) AddUpload(GroupOf(tally, record), record, result);
  if (result == record::Result::kFailed) ++tally.hours_failed[HourOf(record.started_ms)];

  ImageTally& image = tally.images[record.image_sha256.substr(0, 12)];
  ++image.uploads;
  image.ok += result == record::Result::kOk;
  image.failed += result == record::Result::kFailed;
  if (record.started_ms >= image.path_started) {
    image.path = record.image;
    image.path_started = record.started_ms;
  }

  ++tally.hours[HourOf(record.started_ms)];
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

namespace {

// The counts of a socket's or a group's uploads, with the percentiles read from its times.
void FillStats(UploadStats& row, const PortTally& port) {
  row.uploads = port.uploads;
  row.ok = port.ok;
  row.failed = port.failed;
  row.cut_short = port.cut_short;
  row.median_s = TimeQuantile(port.times, 0.5);
  row.p95_s = TimeQuantile(port.times, 0.95);
  row.p99_s = TimeQuantile(port.times, 0.99);
  for (const auto& [outcome, count] : port.failures) {
    if (count > row.top_failure_count ||
        (count == row.top_failure_count && outcome < row.top_failure)) {
      row.top_failure = outcome;
      row.top_failure_count = count;
    }
  }
}

// The groups' rows, their keys as shown.
std::vector<GroupRow> GroupRows(const Tally& tally, const std::vector<PortRow>& ports) {
  std::vector<GroupRow> rows;
  if (BySocket(tally.by)) {
    for (const PortRow& port : ports) {
      GroupRow row;
      static_cast<UploadStats&>(row) = port;
      row.key = {port.host, std::to_string(port.port)};
      rows.push_back(std::move(row));
    }
    return rows;
  }
  for (const auto& [key, group] : tally.groups) {
    GroupRow row;
    FillStats(row, group);
    size_t part = 0;
    for (Grouping g : tally.by) {
      if (g == Grouping::kSocket) {
        row.key.push_back(key[part++]);
        row.key.push_back(std::to_string(std::stoull(key[part++])));
      } else if (g == Grouping::kImage) {
        auto image = tally.images.find(key[part]);
        row.key.push_back(key[part++]);
        row.key.push_back(image == tally.images.end() ? std::string() : image->second.path);
      } else {
        row.key.push_back(key[part++]);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Summary Summarise(Tally& tally) {
  Summary summary;
  summary.by = tally.by;
  for (auto& [key, port] : tally.ports) {
    PortRow row;
    row.host = key.first;
    row.port = key.second;
    row.device = port.device;
    FillStats(row, port);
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
  summary.groups = GroupRows(tally, summary.ports);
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
