// The metrics file: the Prometheus text format, written to a temporary name and renamed.
#include "station/outputs/metrics.h"
#include "io/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "io/files.h"
#include "io/io.h"
#include "record/outcome.h"
#include "record/record.h"

namespace station {

namespace {

// The rows in the ports' order, as every family lists them.
std::vector<const Row*> ByPort(const std::vector<Row>& rows) {
  std::vector<const Row*> sorted;
  sorted.reserve(rows.size());
  for (const Row& row : rows) sorted.push_back(&row);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Row* a, const Row* b) { return a->port < b->port; });
  return sorted;
}

// One family: its HELP and TYPE lines, then a sample per port, in the ports' order.
template <typename Sample>
void Family(std::string& out, const std::vector<const Row*>& sorted, const char* name,
            const char* type, const char* help, Sample sample) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ");
  out.append(name).append(" ").append(type).append("\n");
  for (const Row* row : sorted) sample(out, *row);
}

// "NAME{port="PORT"" and what follows it, up to the value: the file's most common line
// drawn without a string of its own for each part.
void PortSample(std::string& out, const char* name, int port) {
  out.append(name).append("{port=\"").append(std::to_string(port)).append("\"");
}

void Value(std::string& out, long value) {
  out.append("} ").append(std::to_string(value)).append("\n");
}

std::string Line(const char* name, const std::string& labels, const std::string& value) {
  return std::string(name) + "{" + labels + "} " + value + "\n";
}

// The whole file at path, or false with the reason; a reader sees the old file or the new.
// The node exporter runs as a user of its own, so the file is for everyone to read.
bool Replace(const std::string& path, const std::string& text, std::string& error) {
  return io::ReplaceFile(path, text, 0644, false, error);
}

// false with the reason when this write fails and the one before did not: the uploads go
// on either way, and the station tells it once.
bool Write(Metrics& metrics, const std::vector<Row>& rows, std::string& why) {
  std::string error;
  if (Replace(metrics.path, MetricsText(metrics, rows), error)) {
    metrics.failure.clear();
    return true;
  }
  bool first = metrics.failure.empty();
  metrics.failure = "cannot write the metrics file " + metrics.path + ": " + error;
  if (!first) return true;
  why = metrics.failure;
  return false;
}

// A label's value: a backslash, a double quote and a line feed escaped, as the text format
// asks, and a byte that is not part of well-formed UTF-8 (a path is bytes) replaced by
// U+FFFD, which the format's UTF-8 takes.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\\' || c == '"') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x80) {
      out += char(c);
    } else if (size_t length = io::Utf8Length(text, i)) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

std::string MetricsText(const Metrics& metrics, const std::vector<Row>& rows, bool ended) {
  std::string out;
  out.reserve(512 + rows.size() * 640);
  std::vector<const Row*> sorted = ByPort(rows);
  Family(out, sorted, "skarn_station_uploads_total", "counter",
         "Uploads ended since the station started, by port and result; not_started counts the "
         "boards that got no byte of the image.",
         [](std::string& o, const Row& row) {
           auto sample = [&](record::Result result, int count) {
             PortSample(o, "skarn_station_uploads_total", row.port);
             o.append(",result=\"").append(record::ResultName(result)).append("\"");
             Value(o, count);
           };
           sample(record::Result::kOk, row.passed);
           sample(record::Result::kFailed, row.failed);
           sample(record::Result::kCutShort, row.cut_short + row.closed);
           sample(record::Result::kNotStarted, row.not_started);
         });
  Family(out, sorted, "skarn_station_upload_seconds", "summary",
         "Seconds taken by the uploads ended since the station started, by port.",
         [](std::string& o, const Row& row) {
           char sum[32];
           std::snprintf(sum, sizeof sum, "%.3f", row.seconds);
           PortSample(o, "skarn_station_upload_seconds_sum", row.port);
           o.append("} ").append(sum).append("\n");
           PortSample(o, "skarn_station_upload_seconds_count", row.port);
           Value(o, row.passed + row.failed + row.cut_short);
         });
  Family(out, sorted, "skarn_station_running", "gauge",
         "1 while an upload runs on the port, else 0.", [ended](std::string& o, const Row& row) {
           PortSample(o, "skarn_station_running", row.port);
           Value(o, !ended && Active(row.phase) ? 1 : 0);
         });
  Family(out, sorted, "skarn_station_socket_stands_out", "gauge",
         "1 while the socket test finds the port failing more than the station's other ports, "
         "else 0.",
         [](std::string& o, const Row& row) {
           PortSample(o, "skarn_station_socket_stands_out", row.port);
           Value(o, row.standout ? 1 : 0);
         });
  long record_errors = 0;
  for (const Row& row : rows) record_errors += row.unrecorded;
  out +=
      "# HELP skarn_station_record_errors_total Uploads whose record could not be written since "
      "the station started.\n# TYPE skarn_station_record_errors_total counter\n"
      "skarn_station_record_errors_total " +
      std::to_string(record_errors) + "\n";
  char start[32];
  std::snprintf(start, sizeof start, "%.3f", metrics.start_time);
  out += std::string(
             "# HELP skarn_station_start_time_seconds When the station started, in seconds "
             "since the epoch.\n# TYPE skarn_station_start_time_seconds gauge\n"
             "skarn_station_start_time_seconds ") +
         start + "\n";
  out +=
      "# HELP skarn_station_image_info The image the station flashes: its SHA-256 and its path "
      "as given.\n# TYPE skarn_station_image_info gauge\n" +
      Line("skarn_station_image_info",
           "sha256=\"" + LabelValue(metrics.image_sha256) + "\",path=\"" +
               LabelValue(metrics.image_path) + "\"",
           "1");
  return out;
}

bool StartMetrics(Metrics& metrics, const MetricsStart& start, const std::vector<Row>& rows,
                  std::string& why) {
  metrics =
      Metrics{start.path, start.image_path, start.image_sha256, start.start_time, "", {}, false};
  return Replace(metrics.path, MetricsText(metrics, rows), why);
}

bool WriteMetrics(Metrics* metrics, const std::vector<Row>& rows, SteadyTime now,
                  std::string& why) {
  if (!metrics) return true;
  if (metrics->written && now - *metrics->written < kMetricsInterval) {
    metrics->held = true;
    return true;
  }
  metrics->written = now;
  metrics->held = false;
  return Write(*metrics, rows, why);
}

std::optional<SteadyTime> MetricsDue(const Metrics* metrics) {
  if (!metrics || !metrics->held) return std::nullopt;
  return *metrics->written + kMetricsInterval;
}

bool WriteHeldMetrics(Metrics* metrics, const std::vector<Row>& rows, SteadyTime now,
                      std::string& why) {
  std::optional<SteadyTime> due = MetricsDue(metrics);
  return !due || now < *due || WriteMetrics(metrics, rows, now, why);
}

bool EndMetrics(Metrics* metrics, const std::vector<Row>& rows, std::string& why) {
  if (!metrics) return true;
  std::string error;
  if (Replace(metrics->path, MetricsText(*metrics, rows, true), error)) return true;
  why = "cannot write the metrics file " + metrics->path + " at exit: " + error;
  if (unlink(metrics->path.c_str()) == 0 || errno == ENOENT)
    why += "; removed it";
  else
    why += std::string("; cannot remove it either: ") + std::strerror(errno);
  return false;
}

}  // namespace station
