// The station's counters as a Prometheus text file, for the node exporter's textfile
// collector: rewritten whole (a temporary file in the same folder, renamed over) when an
// upload starts or ends and when the station exits, so a scrape never reads half a file.
// The counters start at zero with the station; keeping them across restarts is the
// monitoring's job. The file also says when the station started and which image it
// flashes, so a dashboard sees a stale file and an image change.
//
//   StartMetrics       counters at zero for the ports, written once: false with the reason
//                      when the file cannot be written, which stops the station.
//   MetricsText        the file's text.
//   NoteUploadStart / NoteUploadEnd
//                      the station's events; each rewrites the file. false, with why, when
//                      that write fails where the one before did not: the station tells it
//                      once, and Metrics::failure holds it until a write succeeds again.
//   NoteRecordError    counts a record not written, for the upload's end that follows.
//   NoteExit           the final state (nothing running); when that cannot be written, the
//                      file is removed, so that no file is left saying an upload runs on a
//                      station that has ended. false, with why, when either failed.
// A null Metrics (no --metrics) does nothing and never fails.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace station {

struct PortMetrics {
  long ok = 0;
  long failed = 0;
  long cut_short = 0;
  double seconds_sum = 0;  // over every upload ended, whatever its result
  bool running = false;
};

struct Metrics {
  std::string path;
  std::string image_path;
  std::string image_sha256;
  double start_time = 0;  // the station's start, in seconds since the epoch
  std::map<int, PortMetrics> ports;
  long record_errors = 0;
  std::string failure;  // why the last write failed; empty while the file is kept
};

// What the file says of the station itself.
struct MetricsStart {
  std::string path;  // the file
  std::vector<int> ports;
  std::string image_path;
  std::string image_sha256;
  double start_time = 0;  // seconds since the epoch
};

bool StartMetrics(Metrics& metrics, const MetricsStart& start, std::string& why);
std::string MetricsText(const Metrics& metrics);

bool NoteUploadStart(Metrics* metrics, int port, std::string& why);
bool NoteUploadEnd(Metrics* metrics, int port, bool ok, bool cut_short, double seconds,
                   std::string& why);
void NoteRecordError(Metrics* metrics);
bool NoteExit(Metrics* metrics, std::string& why);

}  // namespace station
