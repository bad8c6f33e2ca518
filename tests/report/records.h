// Record lines as the station writes them, for the report's tests.
#pragma once

#include <cstdint>
#include <string>

#include "report/report.h"

struct TestRecord {
  std::string host = "line-a";
  int port = 0;
  int64_t started_ms = 1797584400000;  // 2026-12-18T09:00:00Z
  double seconds = 601.8;
  std::string outcome = "Success!";
  std::string image = "/srv/fw/blink.hex";
  std::string sha256 = "5eb80b1d33fc422a81788d341bf644ec51fd480b02b1c1ac60ff8cecacfeeea5";
  bool newer = true;  // with the fields newer stations write
};

// The station's lines, through the record's own writer.
inline record::RecordLine LineOf(const TestRecord& r) {
  record::RecordLine line;
  line.port = static_cast<uint64_t>(r.port);
  line.node = "/dev/ttyM" + std::to_string(r.port);
  line.device = "/dev/ttyUSB" + std::to_string(r.port);
  line.image = r.image;
  line.image_sha256 = r.sha256;
  line.image_bytes = 2048;
  line.started_ms = r.started_ms;
  line.ended_ms = r.started_ms + int64_t(r.seconds * 1000 + 0.5);
  line.seconds = r.seconds;
  line.outcome = r.outcome;
  line.ok = r.outcome == "Success!";
  line.percent = line.ok ? 100 : 41.2;
  line.host = r.host;
  return line;
}
inline std::string StartLine(const TestRecord& r) {
  record::RecordLine line = LineOf(r);
  line.event = std::string(record::kStartEvent);
  return record::WriteRecordLine(line);
}
// Ends in '\n'.
inline std::string EndLine(const TestRecord& r) {
  std::string text = record::WriteRecordLine(LineOf(r));
  if (!r.newer)  // an older station's line has neither
    for (std::string_view older : {",\"percent\":", ",\"diagnosis\":"}) {
      size_t at = text.find(older);
      text.erase(at, text.find_first_of(",}", at + 1) - at);
    }
  return text;
}

// A small deterministic generator: the same stream on every machine.
struct Lcg {
  uint64_t state;
  explicit Lcg(uint64_t seed) : state(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  // 0 <= Next(n) < n.
  uint32_t Next(uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((state >> 33) % n);
  }
  // True with probability per_mille / 1000.
  bool Chance(uint32_t per_mille) { return Next(1000) < per_mille; }
};
