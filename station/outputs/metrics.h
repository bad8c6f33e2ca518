// The station's counters as a Prometheus text file, for the node exporter's textfile
// collector: rewritten whole (a temporary file in the same folder, renamed over) when an
// upload starts or ends, when a record is lost and when the station exits, so a scrape never
// reads half a file; at most once a kMetricsInterval, as at hundreds of ports uploads start
// and end many times a second and each write is the whole file and a sync. A change within
// the interval is held back and written once it is over (MetricsDue, WriteHeldMetrics). The counts
// are the rows' own: the file is drawn from them, as the screen is. They start at zero with the
// station (but for the uploads it closed at the start, left open by a station before); keeping them
// across restarts is the monitoring's job. The file also says when the station started and which
// image it flashes, so a dashboard sees a stale file and an image change.
//
//   StartMetrics  the file for the rows, written once: false with the reason when it cannot
//                 be written, which stops the station.
//   MetricsText   the file's text for the rows; with ended, nothing runs.
//   WriteMetrics  the file rewritten for the rows at now, or held back when the last write
//                 is less than kMetricsInterval before now. false, with why, when that write
//                 fails where the one before did not: the station tells it once, and
//                 Metrics::failure holds it until a write succeeds again.
//   MetricsDue    when a held-back write is due; nothing when none is held back.
//   WriteHeldMetrics  the held-back write, once it is due; as WriteMetrics otherwise.
//   EndMetrics    the final state (nothing running); when that cannot be written, the file
//                 is removed, so that no file is left saying an upload runs on a station
//                 that has ended. false, with why, when either failed.
// A null Metrics (no --metrics) does nothing and never fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "station/rows/row.h"

namespace station {

struct Metrics {
  std::string path;
  std::string image_path;
  std::string image_sha256;
  double start_time = 0;              // the station's start, in seconds since the epoch
  std::string failure;                // why the last write failed; empty while the file is kept
  std::optional<SteadyTime> written;  // the last write after the first
  bool held = false;                  // the rows moved on since it
};

inline constexpr std::chrono::milliseconds kMetricsInterval{1000};

// What the file says of the station itself.
struct MetricsStart {
  std::string path;  // the file
  std::string image_path;
  std::string image_sha256;
  double start_time = 0;  // seconds since the epoch
};

bool StartMetrics(Metrics& metrics, const MetricsStart& start, const std::vector<Row>& rows,
                  std::string& why);
std::string MetricsText(const Metrics& metrics, const std::vector<Row>& rows, bool ended = false);
bool WriteMetrics(Metrics* metrics, const std::vector<Row>& rows, SteadyTime now, std::string& why);
std::optional<SteadyTime> MetricsDue(const Metrics* metrics);
bool WriteHeldMetrics(Metrics* metrics, const std::vector<Row>& rows, SteadyTime now,
                      std::string& why);
bool EndMetrics(Metrics* metrics, const std::vector<Row>& rows, std::string& why);

}  // namespace station
