// The station's record lines, written by record/record.h's table.
#include "station/outputs/record.h"

#include "record/record.h"
#include "station/rows/output.h"

namespace station {

namespace {

// The cast cuts toward zero, so a time 1.9996 s after the epoch becomes 1999, not 2000.
int64_t Milliseconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What a start line and an end line both say of an upload.
record::RecordLine Line(const Record& record, const Image& image, const std::string& host) {
  record::RecordLine line;
  line.port = static_cast<uint64_t>(record.port);
  line.node = record.node;
  line.device = record.device;
  line.adapter = record.adapter;
  line.image = image.path;
  line.image_sha256 = image.sha256;
  line.image_bytes = static_cast<uint64_t>(image.bytes);
  line.serial = record.serial;
  line.board_sha256 = record.board_sha256;
  line.started_ms = Milliseconds(record.started);
  line.host = host;
  return line;
}

}  // namespace

// Builds on the fields Line fills for both kinds of line and adds what is known only once the
// upload has ended.
std::string RecordJson(const Record& record, const Image& image, const std::string& host) {
  record::RecordLine line = Line(record, image, host);
  line.ended_ms = Milliseconds(record.ended);
  // The steady duration wins because the wall clock may be set during an upload: put back a minute
  // in a 30 s upload, ended - started gives -30. So seconds need not match ended_ms less
  // started_ms.
  line.seconds = record.seconds
                     ? *record.seconds
                     : std::chrono::duration<double>(record.ended - record.started).count();
  line.outcome = record.outcome;
  // Derived from the outcome here, so the two fields cannot disagree in a line.
  line.ok = record.outcome == kSuccessOutcome;
  line.percent = record.percent;
  line.diagnosis = record.diagnosis;
  return record::WriteRecordLine(line);
}

std::string RecordStartJson(const Record& record, const Image& image, const std::string& host) {
  record::RecordLine line = Line(record, image, host);
  // The event marks the line as a start; the end's fields keep RecordLine's defaults.
  line.event = std::string(record::kStartEvent);
  return record::WriteRecordLine(line);
}

}  // namespace station
