// The record: one JSON object per line, appended by skarn-station and read by skarn-report
// (and by a station that starts on a file, for the uploads a station before it left open).
// Everything both sides must agree on is here: the fields, their JSON kinds and which lines
// carry them; the time format; the outcomes the station writes itself; how a string of any
// bytes is written. docs/record.md describes it for people.
//
//   kRecordFields     the table of fields, in the order a line is written.
//   RecordLine        one line's values.
//   WriteRecordLine   a line as JSON, ending in '\n'; a start line when event is "start".
//   ParseRecordLine   a line back into its values, or why it is not one.
//   EndedBefore       the end line a station writes for a start line left without one.
//   FormatRecordTime  a time as the record holds it ("2026-12-18T09:00:00.120Z").
//   ParseIsoTime      ISO 8601 ("2026-12-18", "2026-12-18T09:00:00.120Z", "...+02:00") into
//                     milliseconds since the epoch; no zone means UTC.
//   QuoteJson         a string of any bytes as a JSON string; AppendUtf8 a code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace record {

// The outcomes of uploads the station ended before skarn told one of its own: it stopped
// the upload, or it ended (a crash, a power cut) and a later station closed the upload's
// start line. Both are cut short, never failed.
inline constexpr std::string_view kCutShortOutcome = "(cut short by skarn-station)";
inline constexpr std::string_view kStationEndedOutcome =
    "(skarn-station ended before the upload did)";
inline bool IsCutShort(std::string_view outcome) {
  return outcome == kCutShortOutcome || outcome == kStationEndedOutcome;
}

// The longest line a record may be: a longer one is not a record, whatever it holds, and a
// reader keeps no more of it than this.
inline constexpr size_t kMostRecordLine = 64 * 1024;

// The value of "event" on a start line, written and synced when an upload starts. End lines
// have no "event" (so the lines of stations before start lines are all end lines). A start
// line and its end line have the same host, port and started text.
inline constexpr std::string_view kStartEvent = "start";

// One line's values. On reading, a field the line does not hold keeps what it had (the
// strings are reused from line to line); every field a line must hold is checked.
struct RecordLine {
  std::optional<std::string> event;  // "start" on a start line
  uint64_t port = 0;
  std::string node;
  std::optional<std::string> device;   // what the node resolved to; null when it did not
  std::optional<std::string> adapter;  // the identity of the socket's adapter, when it has one
  std::string image;
  std::string image_sha256;  // the base image's
  uint64_t image_bytes = 0;
  std::optional<uint64_t> serial;           // the serial number the board got
  std::optional<std::string> board_sha256;  // the image that board received
  int64_t started_ms = 0;                   // wall times, ms since the epoch
  int64_t ended_ms = 0;
  std::optional<double> seconds;  // the upload's duration; null when nobody saw it end
  std::string outcome;
  bool ok = false;
  std::optional<double> percent;         // the last percentage skarn showed
  std::optional<std::string> diagnosis;  // why the node could not be opened
  std::string host;
};

enum class JsonKind {
  kString,
  kDigest,   // a string of 64 lower-case hex digits (SHA-256)
  kTime,     // a string: FormatRecordTime writes it, ParseIsoTime reads it
  kInteger,  // a whole number from 0 to the field's most
  kNumber,   // a decimal number from 0 to the field's most, written with `decimals`
  kBool,
};

// Whether a line of one sort carries a field.
enum class Carried { kNo, kOptional, kRequired };

struct RecordField {
  std::string_view name;
  JsonKind kind;
  bool nullable;  // null is one of its values (written when the value is absent)
  Carried start;  // on start lines
  Carried end;    // on end lines
  uint64_t most;  // integers and numbers; a larger one is out of range
  int decimals;   // numbers
  std::variant<std::string RecordLine::*, std::optional<std::string> RecordLine::*,
               uint64_t RecordLine::*, std::optional<uint64_t> RecordLine::*, int64_t RecordLine::*,
               std::optional<double> RecordLine::*, bool RecordLine::*>
      member;
};

// The longest upload a record can hold: what milliseconds in 32 bits count, 49.7 days.
inline constexpr uint64_t kMostSeconds = 4294967;

// The fields, in the order they are written. A field not carried is left out; an absent
// value of a nullable field is written as null, of any other optional field left out.
namespace record_fields {
using enum Carried;
using enum JsonKind;
inline constexpr RecordField kRecordFields[] = {
    {"event", kString, false, kRequired, kNo, 0, 0, &RecordLine::event},
    {"port", kInteger, false, kRequired, kRequired, INT32_MAX, 0, &RecordLine::port},
    {"node", kString, false, kRequired, kRequired, 0, 0, &RecordLine::node},
    {"device", kString, true, kRequired, kRequired, 0, 0, &RecordLine::device},
    {"adapter", kString, false, kOptional, kOptional, 0, 0, &RecordLine::adapter},
    {"image", kString, false, kRequired, kRequired, 0, 0, &RecordLine::image},
    {"image_sha256", kDigest, false, kRequired, kRequired, 0, 0, &RecordLine::image_sha256},
    {"image_bytes", kInteger, false, kRequired, kRequired, INT64_MAX, 0, &RecordLine::image_bytes},
    {"serial", kInteger, false, kOptional, kOptional, UINT64_MAX, 0, &RecordLine::serial},
    {"board_sha256", kDigest, false, kOptional, kOptional, 0, 0, &RecordLine::board_sha256},
    {"started", kTime, false, kRequired, kRequired, 0, 0, &RecordLine::started_ms},
    {"ended", kTime, false, kNo, kRequired, 0, 0, &RecordLine::ended_ms},
    {"seconds", kNumber, true, kNo, kRequired, kMostSeconds, 3, &RecordLine::seconds},
    {"outcome", kString, false, kNo, kRequired, 0, 0, &RecordLine::outcome},
    {"ok", kBool, false, kNo, kRequired, 0, 0, &RecordLine::ok},
    // Newer stations' fields: end lines without them are read alike.
    {"percent", kNumber, true, kNo, kOptional, UINT64_MAX, 2, &RecordLine::percent},
    {"diagnosis", kString, true, kNo, kOptional, 0, 0, &RecordLine::diagnosis},
    {"host", kString, false, kRequired, kRequired, 0, 0, &RecordLine::host},
};
}  // namespace record_fields
using record_fields::kRecordFields;
inline constexpr size_t kRecordFieldCount = std::size(kRecordFields);

inline bool IsStart(const RecordLine& line) {
  return line.event == kStartEvent;
}

// Ends in '\n'. A start line when line.event is "start", else an end line.
std::string WriteRecordLine(const RecordLine& line);

enum class LineVerdict {
  kRecord,      // an end line: an upload
  kStart,       // a start line
  kNotRecord,   // not a JSON object of the record's fields: torn, foreign, a wrong type
  kOutOfRange,  // a number past its field's most, a negative one, an impossible time
};

// A field this reader does not know (a newer station's) is read over, whatever its value,
// and unknown set; a known one missing or of the wrong kind is not. scratch holds unescaped
// strings between calls.
LineVerdict ParseRecordLine(std::string_view line, RecordLine& fields, std::string& scratch,
                            bool& unknown);

// The end line for a start line no end line followed, written at ended_ms.
RecordLine EndedBefore(const RecordLine& start, int64_t ended_ms);

// "2026-12-18T09:00:00.120Z": UTC, with milliseconds.
std::string FormatRecordTime(int64_t ms);
// "2026-12-18T09:00:00Z": whole seconds, as people read them.
std::string FormatIsoTime(int64_t ms);
// zone_minutes, when given, gets the zone the text names (Z: 0), and stays absent without.
std::optional<int64_t> ParseIsoTime(std::string_view text,
                                    std::optional<int>* zone_minutes = nullptr);

// A JSON string. Paths are bytes, not text: a byte that is not part of well-formed UTF-8
// is written as the code point of the same number, so the line stays valid JSON, and
// ParseRecordLine reads \u0080-\u00FF back as that single byte.
std::string QuoteJson(std::string_view text);

// The UTF-8 of a code point (of a surrogate too, as the reader takes a lone one).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace record
