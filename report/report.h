// skarn-report: reads the station's records (one JSON object per line) as a stream and tells
// per socket, per image and in all how the uploads went, which socket stands out, and draws
// the yield per socket and the uploads per hour as one SVG.
//
// The core, free of files and processes (a record line is read by record/record.h):
//   AddRecord         a record into the tally.
//   Summarise         the tally into rows per socket and per image, with the sockets that
//                     stand out.
//   FisherUpperTail   the one-sided p-value of the socket test, as its decimal logarithm.
//   ReportText        the printed report.
//   ReportSvg         the picture.
//
// The edges (main.cc): the command line, and reading files, standard input and gzip files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "record/record.h"

inline constexpr int64_t kHourMs = 3600 * 1000;

// The socket test: a port is named when its share of failed uploads is above the rest of its
// host's ports with a one-sided Fisher exact p-value below kStandoutAlpha divided by the
// number of the host's ports tested (Bonferroni), and both it and the rest have at least
// kStandoutMinUploads uploads that ended ok or failed. Uploads cut short do not count.
inline constexpr double kStandoutAlpha = 0.01;
inline constexpr long kStandoutMinUploads = 20;

// What the report reads of a record: the record's line, its strings reused from line to line.
using RecordFields = RecordLine;

struct PortTally {
  long uploads = 0;
  long ok = 0;
  long failed = 0;
  long cut_short = 0;
  std::vector<uint32_t> millis;  // every upload's time, for the median and the 95th percentile
  std::unordered_map<std::string, long> failures;  // failed uploads by outcome
  std::string device;                              // the device last seen on the port
  int64_t device_started = INT64_MIN;
};

struct ImageTally {
  long uploads = 0;
  long ok = 0;
  std::string path;  // the path last seen
  int64_t path_started = INT64_MIN;
};

struct Tally {
  std::map<std::pair<std::string, int>, PortTally> ports;  // by host and port
  std::map<std::string, ImageTally> images;                // by the digest's first 12 digits
  std::map<int64_t, long> hours;                           // uploads by hour since the epoch
  long records = 0;
  long not_records = 0;
  long unknown_fields = 0;
  long out_of_range = 0;
  long outside_times = 0;  // records outside --since/--until
  int64_t first_ms = INT64_MAX;
  int64_t last_ms = INT64_MIN;
};

void AddRecord(Tally& tally, const RecordFields& record);

// A socket test that named a port.
struct Standout {
  long failed = 0;
  long tried = 0;  // ok and failed
  long rest_failed = 0;
  long rest_tried = 0;
  double log10_p = 0;    // the p-value's decimal logarithm: it can be far below any double
  int ports_tested = 0;  // on the host: the Bonferroni divisor
};

struct PortRow {
  std::string host;
  int port = 0;
  long uploads = 0, ok = 0, failed = 0, cut_short = 0;
  std::optional<double> median_s, p95_s;  // nearest rank
  std::string top_failure;                // the most frequent failure outcome
  long top_failure_count = 0;
  std::string device;
  std::optional<Standout> standout;
};

struct ImageRow {
  std::string digest;  // 12 hex digits
  std::string path;
  long uploads = 0, ok = 0;
};

struct Summary {
  std::vector<PortRow> ports;  // by host, then port
  std::vector<ImageRow> images;
  long uploads = 0, ok = 0, failed = 0, cut_short = 0;
  long skipped = 0;
  long not_records = 0, unknown_fields = 0, out_of_range = 0, outside_times = 0;
  std::optional<int64_t> first_ms, last_ms;
  std::vector<std::pair<int64_t, long>> hours;  // the start of each hour with uploads, and how many
};

// Sorts the times in the tally.
Summary Summarise(Tally& tally);

// log10 P(X >= failed) for X hypergeometric: `tried` uploads drawn from the host's
// tried + rest_tried, of which failed + rest_failed failed. For a failed count above the
// expected one, the test's only use.
double FisherUpperTail(long failed, long tried, long rest_failed, long rest_tried);
// The standouts among one host's rows, set in place.
void TestSockets(std::vector<PortRow*>& host_rows);

std::string ReportText(const Summary& summary);
// printf to the end of out.
__attribute__((format(printf, 2, 3))) void Append(std::string& out, const char* format, ...);
std::string ReportSvg(const Summary& summary);
