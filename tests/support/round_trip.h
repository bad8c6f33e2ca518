// The record's round trip, for its property test and its fuzz target: a line the reader
// takes, written back and read again, is the same fields byte for byte, read alike into a
// fresh line and into one that held another line's values.
#pragma once

#include <string>
#include <string_view>

#include "record/record.h"

namespace record_test {

using namespace record;

// A line holding every field any line may carry, as the line before another is read.
inline RecordLine FullLine() {
  RecordLine line;
  line.event = std::string(kStartEvent);
  line.port = 9;
  line.node = "/dev/ttyM9";
  line.device = "/dev/ttyUSB9";
  line.image = "/srv/fw/old.hex";
  line.image_sha256 = std::string(64, 'c');
  line.image_bytes = 77;
  line.serial = 4242;
  line.board_sha256 = std::string(64, 'd');
  line.started_ms = 1797584400000;
  line.ended_ms = 1797584500000;
  line.seconds = 100;
  line.outcome = "Success!";
  line.ok = true;
  line.percent = 100;
  line.diagnosis = "node missing";
  line.host = "old-host";
  return line;
}

// Empty when the round trip holds for line (or the reader does not take it), else what broke.
inline std::string RoundTripFault(std::string_view line) {
  RecordLine first;
  std::string scratch;
  bool unknown = false;
  LineVerdict verdict = ParseRecordLine(line, first, scratch, unknown);
  if (verdict != LineVerdict::kRecord && verdict != LineVerdict::kStart) return "";
  // The writer's quoting is one to one, so equal lines written are equal fields.
  std::string written = WriteRecordLine(first);
  RecordLine reused = FullLine();
  if (ParseRecordLine(line, reused, scratch, unknown) != verdict ||
      WriteRecordLine(reused) != written)
    return "read after a full line, other fields: " + WriteRecordLine(reused) + "not " + written;
  RecordLine again;
  std::string_view text(written);
  text.remove_suffix(1);  // the line end
  LineVerdict second = ParseRecordLine(text, again, scratch, unknown);
  if (second != verdict) return "written back, read as another sort or skipped: " + written;
  if (unknown) return "written back with a field the reader does not know: " + written;
  std::string rewritten = WriteRecordLine(again);
  if (rewritten != written) return "read back as other fields: " + written + "then " + rewritten;
  return "";
}

}  // namespace record_test
