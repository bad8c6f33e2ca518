// The station's record lines, written by record/record.h's table.
#include "station/records/record.h"

#include "record/record.h"

namespace station {

namespace {

// Whole milliseconds since the clock's epoch, the rest dropped: 1.2345 s gives 1234. Both times of
// a line pass through here.
int64_t Milliseconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What a start line and an end line both say of an upload.
record::RecordLine Line(const Row& row, const Image& image, const std::string& host) {
  // An end is matched to its start by host, port and started_ms, so both lines of an upload must
  // get these from the same row and host. Filling them here once keeps the pair equal.
  record::RecordLine line;
  line.port = static_cast<uint64_t>(row.port);
  line.node = row.node;
  line.device = row.device;
  line.adapter = row.adapter;
  line.image = image.path;
  line.image_sha256 = image.sha256;
  line.image_bytes = static_cast<uint64_t>(image.bytes);
  line.serial = row.serial;
  line.board_sha256 = row.board_sha256;
  line.started_ms = Milliseconds(row.started_wall);
  line.host = host;
  return line;
}

}  // namespace

std::string RecordJson(const Row& row, const Image& image, const std::string& host) {
  record::RecordLine line = Line(row, image, host);
  line.ended_ms = Milliseconds(row.ended_wall);
  line.seconds = UploadSeconds(row);
  line.outcome = row.outcome;
  line.ok = row.ok;
  // A row with no percentage is written as 0, so a reader of the line cannot tell it from an
  // upload that stopped at 0.
  line.percent = row.percent.value_or(0);
  line.diagnosis = row.diagnosis;
  return record::WriteRecordLine(line);
}

std::string RecordStartJson(const Row& row, const Image& image, const std::string& host) {
  record::RecordLine line = Line(row, image, host);
  line.event = std::string(record::kStartEvent);
  return record::WriteRecordLine(line);
}

}  // namespace station
