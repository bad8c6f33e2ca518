// Record lines as the station writes them, for the report's tests.
#pragma once

#include <cstdint>
#include <cstdio>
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

// "2026-12-18T08:20:00.000Z", as the station writes its times.
inline std::string StationTime(int64_t ms) {
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", int(((ms % 1000) + 1000) % 1000));
  return FormatIsoTime(ms).insert(19, fraction);
}

// Ends in '\n'.
inline std::string RecordLine(const TestRecord& r) {
  char port[16], seconds[32];
  std::snprintf(port, sizeof port, "%d", r.port);
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  bool ok = r.outcome == "Success!";
  std::string line = std::string("{\"port\":") + port + ",\"node\":\"/dev/ttyM" + port +
                     "\",\"device\":\"/dev/ttyUSB" + port + "\",\"image\":\"" + r.image +
                     "\",\"image_sha256\":\"" + r.sha256 + "\",\"image_bytes\":2048" +
                     ",\"started\":\"" + StationTime(r.started_ms) + "\",\"ended\":\"" +
                     StationTime(r.started_ms + int64_t(r.seconds * 1000 + 0.5)) +
                     "\",\"seconds\":" + seconds + ",\"outcome\":\"" + r.outcome +
                     "\",\"ok\":" + (ok ? "true" : "false");
  if (r.newer)
    line += std::string(",\"percent\":") + (ok ? "100.00" : "41.20") + ",\"diagnosis\":null";
  return line + ",\"host\":\"" + r.host + "\"}\n";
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
