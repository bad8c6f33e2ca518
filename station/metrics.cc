// The metrics file: the Prometheus text format, written to a temporary name and renamed.
#include "station/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One family: its HELP and TYPE lines, then a sample per port.
template <typename Sample>
void Family(std::string& out, const Metrics& metrics, const char* name, const char* type,
            const char* help, Sample sample) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  // The map is ordered, so the samples come out by rising port number, whatever order the ports
  // were given in.
  for (const auto& [port, counts] : metrics.ports) sample(out, port, counts);
}

std::string Line(const char* name, const std::string& labels, const std::string& value) {
  return std::string(name) + "{" + labels + "} " + value + "\n";
}

std::string PortLabel(int port) {
  return "port=\"" + std::to_string(port) + "\"";
}

// The whole file at path, or false with the reason; a reader sees the old file or the new.
bool Replace(const std::string& path, const std::string& text, std::string& error) {
  // The temporary name stays in the folder of path because rename cannot cross file systems.
  // mkostemp fills in the X's in place, so the string then holds the real name that rename and
  // unlink need.
  std::string temporary = path + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // mkostemp makes the file for its owner only; the node exporter runs as a user of its own.
  bool ok = fchmod(fd, 0644) == 0;
  // write may take only part of the text: if it takes 4096 of 5000 bytes, the next turn starts at
  // 4096 and asks for the other 904.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure; otherwise the loop would spin without moving
    // on.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close and unlink can change errno, so the reason of the first failure is kept aside before
  // they run.
  int saved = errno;
  // The descriptor is closed whatever happened before, but an error from close is kept only when
  // nothing failed earlier. It can report a write that failed late.
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // The rename comes last, once the whole text is written and closed, so a failure at any step
  // before it leaves the old file at path as it was.
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    error = std::strerror(saved);
  }
  return ok;
}

// The reason, when this write fails and the one before did not: the uploads go on either
// way, and the station tells it once.
std::optional<std::string> Write(Metrics& metrics) {
  std::string error;
  if (Replace(metrics.path, MetricsText(metrics), error)) {
    metrics.failure.clear();
    return std::nullopt;
  }
  // Read before the new reason replaces the old one. A success clears failure, so a later failure
  // is told again; a failure with another reason in between is stored but not returned.
  bool first = metrics.failure.empty();
  metrics.failure = "cannot write the metrics file " + metrics.path + ": " + error;
  if (!first) return std::nullopt;
  return metrics.failure;
}

}  // namespace

std::string MetricsText(const Metrics& metrics) {
  std::string out;
  Family(out, metrics, "skarn_station_uploads_total", "counter",
         "Uploads ended since the station started, by port and result.",
         [](std::string& o, int port, const PortMetrics& m) {
           std::string p = PortLabel(port);
           // The three results are written even at zero, so each port has its full set of series
           // from the first file on.
           o += Line("skarn_station_uploads_total", p + ",result=\"ok\"", std::to_string(m.ok));
           o += Line("skarn_station_uploads_total", p + ",result=\"failed\"",
                     std::to_string(m.failed));
           o += Line("skarn_station_uploads_total", p + ",result=\"cut_short\"",
                     std::to_string(m.cut_short));
         });
  Family(out, metrics, "skarn_station_upload_seconds", "summary",
         "Time the uploads ended since the station started took, by port.",
         [](std::string& o, int port, const PortMetrics& m) {
           char sum[32];
           std::snprintf(sum, sizeof sum, "%.3f", m.seconds_sum);
           o += Line("skarn_station_upload_seconds_sum", PortLabel(port), sum);
           // The count is the sum of the three results, as each ended upload adds to one of them
           // and to seconds_sum: 5 ok, 1 failed and 2 cut short give 8.
           o += Line("skarn_station_upload_seconds_count", PortLabel(port),
                     std::to_string(m.ok + m.failed + m.cut_short));
         });
  Family(out, metrics, "skarn_station_running", "gauge",
         "1 while an upload runs on the port, else 0.",
         [](std::string& o, int port, const PortMetrics& m) {
           o += Line("skarn_station_running", PortLabel(port), m.running ? "1" : "0");
         });
  // This counter has a single sample without a port label, so it is put together here and not by
  // Family.
  out +=
      "# HELP skarn_station_record_errors_total Uploads whose record could not be written since "
      "the station started.\n# TYPE skarn_station_record_errors_total counter\n"
      "skarn_station_record_errors_total " +
      std::to_string(metrics.record_errors) + "\n";
  return out;
}

bool StartMetrics(Metrics& metrics, const std::string& path, const std::vector<int>& ports,
                  std::string& error) {
  metrics = Metrics{};
  metrics.path = path;
  // An entry per port up front makes the first file show them all at zero; a port given twice
  // still has one entry.
  for (int port : ports) metrics.ports[port] = PortMetrics{};
  return Replace(path, MetricsText(metrics), error);
}

std::optional<std::string> NoteUploadStart(Metrics* metrics, int port) {
  if (!metrics) return std::nullopt;
  metrics->ports[port].running = true;
  return Write(*metrics);
}

std::optional<std::string> NoteUploadEnd(Metrics* metrics, int port, bool ok, bool cut_short,
                                         double seconds) {
  if (!metrics) return std::nullopt;
  PortMetrics& m = metrics->ports[port];
  m.running = false;
  // ok is tested first, so an upload passed as both ok and cut short counts as ok.
  ++(ok ? m.ok : cut_short ? m.cut_short : m.failed);
  m.seconds_sum += seconds;
  return Write(*metrics);
}

// Only the count in memory changes; the file shows it at the next rewrite.
void NoteRecordError(Metrics* metrics) {
  if (metrics) ++metrics->record_errors;
}

// This last rewrite also brings out what is so far only in memory, such as counts from an earlier
// write that failed.
std::optional<std::string> NoteExit(Metrics* metrics) {
  if (!metrics) return std::nullopt;
  return Write(*metrics);
}
