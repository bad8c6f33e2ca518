// skarn-report: reads the station's records (one JSON object per line) as a stream and tells
// per socket, per image and in all how the uploads went, which socket stands out, and draws
// the yield per socket and the uploads per hour as one SVG.
//
// The core, free of files and processes (a record line is read by record/record.h):
//   AddRecord         a record into the tally.
//   AddTime, TimeQuantile  a port's upload times in fixed memory, and their percentiles.
//   FailureKey        the outcome a failure is counted under.
//   YieldOf           ok / (ok + failed), nothing when none ended.
//   Summarise         the tally into rows per socket and per image, with the sockets that
//                     stand out (report/sockets.h).
//   WriteReportText   the printed report, written as it is made; ReportText as a string.
//   ReportSvg         the picture (svg.h).
//
//   ParseReportOptions  the command line (options.cc), ReportHelp its --help.
//
// The edges: reading a stream of lines and gzip members (reading.h); the files, standard
// input and writing the picture (main.cc).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/text.h"
#include "record/record.h"
#include "report/sockets.h"

namespace report {

inline constexpr int64_t kHourMs = 3600 * 1000;

// Upload times in fixed memory. The first kExactTimes of a port are kept as they are, and
// their percentiles are exact. Past that, they go into a histogram of logarithmic buckets,
// each spanning a factor of (1 + kTimeError) / (1 - kTimeError) and read at the value
// kTimeError from both its ends, so a percentile read from it is within kTimeError of the
// exact one (nearest rank), relative to it. Times under kTimeFloor are one bucket, read as
// the shortest time seen; the shortest and the longest are kept exactly, and no percentile
// lies outside them. The histogram grows with the spread of the times, never with their
// number: log(longest / shortest) / log(the factor) buckets at the most, of 8 bytes, about
// 6,600 (52 KiB) from 1 ms to 10 minutes.
inline constexpr double kTimeError = 0.001;
inline constexpr double kTimeFloor = 0.001;  // seconds
inline constexpr size_t kExactTimes = 64;
struct TimeSketch {
  std::vector<double> exact;     // while total <= kExactTimes
  std::vector<uint64_t> counts;  // then the buckets, from `lowest` up
  int lowest = 0;
  uint64_t under_floor = 0;
  uint64_t total = 0;
  double shortest = 0, longest = 0;  // seconds, once total > 0
};
void AddTime(TimeSketch& sketch, double seconds);
// The nearest-rank percentile, in seconds; nothing before the first time.
std::optional<double> TimeQuantile(const TimeSketch& sketch, double fraction);

// A port's failures are counted by outcome: up to kMostOutcomes different ones, each cut to
// kLongestOutcome bytes (and marked "..."), the rest under kOtherOutcomes. An outcome of
// "Error opening device" is told apart by the kind of its diagnosis ("node missing",
// "permission denied", "held by another program").
inline constexpr size_t kMostOutcomes = 64;
inline constexpr size_t kLongestOutcome = 160;
inline constexpr std::string_view kOtherOutcomes = "(other outcomes)";
// The outcome a failure is counted under.
std::string FailureKey(std::string_view outcome, std::string_view diagnosis);

struct PortTally {
  long uploads = 0;
  long ok = 0;
  long failed = 0;
  long cut_short = 0;
  TimeSketch times;                                // for the median and the 95th percentile
  std::unordered_map<std::string, long> failures;  // failed uploads by FailureKey
  std::string device;                              // the device last seen on the port
  int64_t device_started = INT64_MIN;
};

struct ImageTally {
  long uploads = 0;
  long ok = 0;
  long failed = 0;
  std::string path;  // the path last seen
  int64_t path_started = INT64_MIN;
};

// What the table's rows are: each a socket (host and port), an image (its digest), a day
// the uploads started on (in the zone asked), or a device (across hosts); or several of
// them together, in the order given. The default is the socket.
enum class Grouping { kSocket, kImage, kDay, kDevice };
using Groupings = std::vector<Grouping>;
// As --by names them.
inline constexpr std::pair<std::string_view, Grouping> kGroupingNames[] = {
    {"socket", Grouping::kSocket},
    {"image", Grouping::kImage},
    {"day", Grouping::kDay},
    {"device", Grouping::kDevice}};
inline bool BySocket(const Groupings& by) {
  return by.size() == 1 && by[0] == Grouping::kSocket;
}

struct Tally {
  Groupings by = {Grouping::kSocket};
  int zone_minutes = 0;                                    // of the days
  std::map<std::pair<std::string, int>, PortTally> ports;  // by host and port
  // Unless by socket alone: the uploads by the parts of their group's key, one per Grouping
  // (a socket's two: its host and its port, of ten digits so they sort as numbers).
  std::map<std::vector<std::string>, PortTally> groups;
  std::vector<std::string> key;  // the last record's, its strings reused
  int64_t last_day = INT64_MIN;  // and its day's text
  std::string last_day_text;
  std::map<std::string, ImageTally> images;  // by the digest's first 12 digits
  std::map<int64_t, long> hours;             // uploads by hour since the epoch
  std::map<int64_t, long> hours_failed;      // failed uploads by hour
  long records = 0;
  long not_started = 0;  // records of boards that got nothing (record/outcome.h): no upload
  long not_records = 0;
  long unknown_fields = 0;  // records read with a field this report does not know
  long out_of_range = 0;
  long outside_times = 0;  // records outside --since/--until
  int64_t first_ms = INT64_MAX;
  int64_t last_ms = INT64_MIN;
};

void AddRecord(Tally& tally, const record::RecordLine& record);

// What a row of uploads tells, whatever they are grouped by.
struct UploadStats {
  long uploads = 0, ok = 0, failed = 0, cut_short = 0;
  std::optional<double> median_s, p95_s, p99_s;  // nearest rank, within kTimeError
  std::string top_failure;                       // the most frequent failure outcome
  long top_failure_count = 0;
};

struct PortRow : UploadStats {
  std::string host;
  int port = 0;
  std::string device;
  std::optional<socket_test::Standout> standout;  // what the socket test says of it
};

struct ImageRow {
  std::string digest;  // 12 hex digits
  std::string path;
  long uploads = 0, ok = 0;
  long failed = 0;
};

// The yield: ok / (ok + failed); uploads cut short are neither. Nothing when none ended.
std::optional<double> YieldOf(long ok, long failed);

// A row of the table: its key as shown, the parts in the order of Summary::by (a socket's
// two: its host and its port; an image's two: its digest's first 12 digits and the path last
// seen). By socket alone, groups[i] is ports[i].
struct GroupRow : UploadStats {
  std::vector<std::string> key;
};

struct Summary {
  Groupings by = {Grouping::kSocket};
  std::vector<GroupRow> groups;  // in the order of their keys
  std::vector<PortRow> ports;    // by host, then port
  std::vector<ImageRow> images;
  long uploads = 0, ok = 0, failed = 0, cut_short = 0;
  long not_started = 0;  // boards that got nothing, in no other count
  // The lines skipped are those not records and those out of range.
  long not_records = 0, unknown_fields = 0, out_of_range = 0, outside_times = 0;
  std::optional<int64_t> first_ms, last_ms;
  std::vector<std::pair<int64_t, long>> hours;  // the start of each hour with uploads, and how many
  std::vector<long> hours_failed;               // of those, how many failed
};

// The rows, the percentiles read from each port's times, and the socket test.
Summary Summarise(Tally& tally);

// The printed report, written to out as it is made. A name is cut to kNameColumn
// characters in the table (its end marked "..."); every byte that is not well-formed,
// printable UTF-8 is shown escaped. False when a write failed.
inline constexpr size_t kNameColumn = 24;
bool WriteReportText(const Summary& summary, std::FILE* out);
// Text shown as the report shows it (escaped as above), and its width in characters.
inline std::string Printable(std::string_view text) {
  return io::Printable(text, io::Utf8::kShown);
}
size_t Width(std::string_view printable);
// Printable text padded with spaces to `width` characters: after it, or before it when right.
std::string Pad(std::string_view printable, size_t width, bool right = false);
// Text cut to at most `most` characters, a cut one's end marked by `mark` (fewer characters
// than most); not cut inside a character.
std::string CutToWidth(std::string_view text, size_t most, std::string_view mark);
std::string ReportText(const Summary& summary);
// printf to the end of out.
__attribute__((format(printf, 2, 3))) void Append(std::string& out, const char* format, ...);

// The command line (options.cc): every option one row of a table, from which the parse, the
// usage line and --help are made.
// How the report is printed: the text report, or its table as CSV with a header row or as
// one JSON object a row (report/table.h).
enum class Format { kText, kCsv, kJson };

struct ReportOptions {
  std::optional<int64_t> since, until;  // --since, --until
  // The zone --since or --until was written in, for the picture's hours; absent: UTC.
  std::optional<int> zone_minutes;
  std::optional<std::string> svg;  // --svg
  std::optional<uint64_t> serial;  // --serial: that number's uploads instead of the report
  std::optional<Format> format;    // --format; absent: text
  std::optional<Groupings> by;     // --by; absent: by socket
  bool help = false;               // --help, -h
  bool version = false;            // --version
  std::vector<std::string> records;
};
// The program's name, as its messages and --version give it.
inline constexpr std::string_view kReport = "skarn-report";
std::optional<ReportOptions> ParseReportOptions(int argc, char** argv, std::string& why);
std::string ReportUsageLine();
std::string ReportHelp();

}  // namespace report
