// The station's counters as a Prometheus text file, for the node exporter's textfile
// collector: rewritten whole (a temporary file in the same folder, renamed over) when an
// upload starts or ends and when the station exits, so a scrape never reads half a file.
// The counters start at zero with the station; keeping them across restarts is the
// monitoring's job.
//
//   StartMetrics       counters at zero for the ports, written once: false with the reason
//                      when the file cannot be written, which stops the station.
//   MetricsText        the file's text.
//   NoteUploadStart / NoteUploadEnd / NoteExit
//                      the station's events; each rewrites the file, and gives the reason
//                      when that write fails where the one before did not, for the
//                      station to tell (once, until a write succeeds again).
//   NoteRecordError    counts a record not written, for the upload's end that follows.
// A null Metrics (no --metrics) does nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct PortMetrics {
  long ok = 0;
  long failed = 0;
  long cut_short = 0;
  double seconds_sum = 0;  // over every upload ended, whatever its result
  bool running = false;
};

struct Metrics {
  std::string path;
  std::map<int, PortMetrics> ports;
  long record_errors = 0;
  std::string failure;  // why the last write failed; empty while the file is kept
};

bool StartMetrics(Metrics& metrics, const std::string& path, const std::vector<int>& ports,
                  std::string& error);
std::string MetricsText(const Metrics& metrics);

std::optional<std::string> NoteUploadStart(Metrics* metrics, int port);
std::optional<std::string> NoteUploadEnd(Metrics* metrics, int port, bool ok, bool cut_short,
                                         double seconds);
void NoteRecordError(Metrics* metrics);
std::optional<std::string> NoteExit(Metrics* metrics);
