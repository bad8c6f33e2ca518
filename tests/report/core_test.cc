// The report's core without files: reading record lines and times, and the tally.
#include <gtest/gtest.h>

#include <cmath>

#include "report/report.h"
#include "report/svg.h"
#include "tests/report/records.h"

using namespace record;
using namespace report;

namespace {

// Drives the record parser, the time functions, the tally and the SVG drawing with values built in
// memory. The line tests start from a good line that the test helpers write, alter one piece of it
// with Without or Replaced, and compare the verdict: kRecord for an end line, kStart for a start
// line, kNotRecord or kOutOfRange for a refused one. Verdict parses into new fields on each call,
// so no case sees another's values; tests that look for leftovers call ParseRecordLine directly
// and reuse the same fields. The tally tests skip the parser and go from AddRecord through
// Summarise to the rows or to ReportSvg.
LineVerdict Verdict(const std::string& line, RecordLine* out = nullptr, bool* unknown = nullptr) {
  RecordLine fields;
  std::string scratch;
  bool had_unknown = false;
  LineVerdict v = ParseRecordLine(line, fields, scratch, had_unknown);
  if (out) *out = fields;
  if (unknown) *unknown = had_unknown;
  return v;
}

// Removes the first match only. If the piece is not in the line, find gives npos and erase throws
// std::out_of_range, so a case whose text has drifted from what the helpers write fails instead of
// testing an unaltered line.
std::string Without(std::string line, const std::string& piece) {
  return line.erase(line.find(piece), piece.size());
}
// Changes the first match only, and throws like Without when the text to replace is missing.
std::string Replaced(std::string line, const std::string& from, const std::string& to) {
  return line.replace(line.find(from), from.size(), to);
}

// Runs the same checks on a line in the older and the newer form, which must give the same fields.
TEST(ReportRecord, StationLinesOldAndNew) {
  for (bool newer : {false, true}) {
    TestRecord t;
    t.port = 7;
    t.outcome = "Upload Failed!";
    t.newer = newer;
    RecordLine f;
    std::string line = EndLine(t);
    // The last character, the newline, is cut off here, while the parse further down leaves it on:
    // the parser must take a line either way.
    ASSERT_EQ(Verdict(line.substr(0, line.size() - 1), &f), LineVerdict::kRecord) << line;
    EXPECT_EQ(f.port, 7);
    EXPECT_EQ(f.host, "line-a");
    EXPECT_EQ(f.device, "/dev/ttyUSB7");
    EXPECT_EQ(f.outcome, "Upload Failed!");
    EXPECT_EQ(f.image, "/srv/fw/blink.hex");
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.started_ms, t.started_ms);
    // An absent duration becomes 0 and fails the comparison, where reading an empty optional would
    // be undefined.
    EXPECT_DOUBLE_EQ(f.seconds.value_or(0), 601.8);
  }
  // The station's own escapes, JSON's blanks, a surrogate pair, a null device; read into the
  // fields of the line before, which hand nothing on.
  RecordLine f;
  std::string scratch;
  bool unknown = false;
  std::string line = EndLine(TestRecord{});
  // This first read fills the fields, device among them, so that the null device below has an old
  // value to clear.
  ASSERT_EQ(ParseRecordLine(line, f, scratch, unknown), LineVerdict::kRecord);
  line.pop_back();
  line = Replaced(line, "\"outcome\":\"Success!\"",
                  "\"outcome\" : \"a\\\"b\\\\c\\u001b[2J\\u00e9\\ud83d\\ude00\"");
  line = Replaced(line, "\"device\":\"/dev/ttyUSB0\"", "\"device\":null");
  EXPECT_EQ(ParseRecordLine(" " + line + " \r", f, scratch, unknown), LineVerdict::kRecord);
  EXPECT_EQ(f.outcome, "a\"b\\c\x1b[2J\xe9\xf0\x9f\x98\x80");
  EXPECT_FALSE(f.device);
}

// A line without one of the fields its sort must hold is no record, even read into the
// fields of a whole line before it.
TEST(RecordLine, EveryFieldALineMustHold) {
  TestRecord t;
  t.port = 5;
  std::string end = EndLine(t), start = StartLine(t);
  // One sort of line with the names that must each be present. The end line needs four more than
  // the start line: ended, seconds, outcome and ok.
  struct Sort {
    std::string line;
    std::vector<std::string> required;
  } sorts[] = {
      {end,
       {"port", "node", "device", "image", "image_sha256", "image_bytes", "started", "ended",
        "seconds", "outcome", "ok", "host"}},
      {start,
       {"port", "node", "device", "image", "image_sha256", "image_bytes", "started", "host"}},
  };
  for (const Sort& sort : sorts) {
    for (const std::string& name : sort.required) {
      // The field and its value, up to the next field or the end.
      size_t at = sort.line.find("\"" + name + "\":");
      // The name is searched for with its closing quote and colon, so "image" does not match
      // "image_sha256".
      ASSERT_NE(at, std::string::npos) << name;
      size_t next = sort.line.find(",\"", at + 1);
      // The line must stay valid JSON, or it would be refused for the wrong reason. A field in the
      // middle goes together with the comma after it; the last one, host, has no following field,
      // so the comma before it goes and the brace is put back.
      std::string without = next == std::string::npos
                                ? sort.line.substr(0, at - 1) + "}"
                                : sort.line.substr(0, at) + sort.line.substr(next + 1);
      RecordLine f;
      std::string scratch;
      bool unknown = false;
      // Reading the whole line first fills the fields, so a parser that judged by what is already
      // there would wrongly accept the shortened line. The test is for "not refused" because the
      // two sorts give different verdicts.
      ASSERT_NE(ParseRecordLine(sort.line, f, scratch, unknown), LineVerdict::kNotRecord);
      EXPECT_EQ(ParseRecordLine(without, f, scratch, unknown), LineVerdict::kNotRecord) << without;
    }
  }
}

// Objects and arrays in turn, `depth` deep, with a key, a string and a blank at each level.
std::string Nested(int depth) {
  // Closers are put in front of those already there, so the innermost level closes first:
  // Nested(2) is {"k": ["]", null]}. The "]" inside a string must not be taken for the end of its
  // array.
  std::string open, close;
  for (int d = 0; d < depth; ++d) {
    open += d % 2 ? "[\"]\", " : "{\"k\": ";
    close.insert(0, d % 2 ? "]" : "}");
  }
  return open + "null" + close;
}

TEST(ReportRecord, LinesThatAreSkipped) {
  std::string good = EndLine(TestRecord{});
  // Without the newline the line ends at its closing brace, so cutting one more character leaves
  // the object open and adding "x" puts junk after it.
  good.pop_back();
  // A line and what the parser must say of it. A value of the wrong type or form is kNotRecord,
  // while a well-formed number or date outside its range is kOutOfRange. Among the ports,
  // 2147483648 is one more than a signed 32-bit integer holds, and 4294967296 and
  // 18446744073709551616 would turn into port 0 if cut to 32 or 64 bits before the check.
  struct Case {
    std::string line;
    LineVerdict verdict;
    bool unknown = false;  // read with a field it does not know
  } cases[] = {
      {good.substr(0, 120), LineVerdict::kNotRecord},  // torn
      {good.substr(0, good.size() - 1), LineVerdict::kNotRecord},
      {good + "x", LineVerdict::kNotRecord},
      {"", LineVerdict::kNotRecord},
      {"{}", LineVerdict::kNotRecord},
      {"2026-12-18 09:00:00 port 3: uploading", LineVerdict::kNotRecord},  // a plain line
      {"[1,2]", LineVerdict::kNotRecord},
      {"{\"port\":1}", LineVerdict::kNotRecord},  // fields missing
      {Replaced(good, "\"port\":0,", ""), LineVerdict::kNotRecord},
      {Replaced(good, "\"port\":0", "\"port\":null"), LineVerdict::kNotRecord},
      {Replaced(good, "\"image\":\"", "\"image\":null,\"x\":\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"ok\":true", "\"ok\":{\"a\":1}"), LineVerdict::kNotRecord},
      {Replaced(good, "\"ok\":true", "\"ok\":\"true\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"port\":0", "\"port\":1.5"), LineVerdict::kNotRecord},
      {Replaced(good, "\"port\":0", "\"port\":0,\"port\":1"), LineVerdict::kNotRecord},
      {Replaced(good, "5eb80b1d", "5EB80B1D"), LineVerdict::kNotRecord},
      {Replaced(good, "5eb80b1d", "5eb80b1g"), LineVerdict::kNotRecord},
      // A raw control character in a string: not JSON, however it goes on.
      {Replaced(good, "\"Success!\"", "\"Success!\x01\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"Success!\"", "\"Success!\x01t\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"seconds\":601.800", "\"seconds\":601."), LineVerdict::kNotRecord},
      {Replaced(good, "\"percent\":100.00", "\"percent\":null"), LineVerdict::kRecord},
      {Replaced(good, "\"percent\":100.00", "\"percent\":\"100\""), LineVerdict::kNotRecord},
      // A newer station's fields, whatever their values, are read over.
      {Replaced(good, "\"host\"", "\"shift\":3,\"host\""), LineVerdict::kRecord, true},
      {Replaced(good, "\"host\"", "\"extra\":[1,{\"a\":[null,\"}\"]}],\"host\""),
       LineVerdict::kRecord, true},
      {Replaced(good, "\"host\"", "\"extra\":[1,\"host\""), LineVerdict::kNotRecord},
      // However deep a newer field nests, it is read over; torn or ill-closed, it is no record.
      {Replaced(good, "\"host\"",
                "\"extra\":" + std::string(40, '[') + "1" + std::string(40, ']') + ",\"host\""),
       LineVerdict::kRecord, true},
      {Replaced(good, "\"host\"", "\"extra\":" + Nested(20000) + ",\"host\""), LineVerdict::kRecord,
       true},
      {Replaced(good, "\"host\"", "\"extra\":" + Nested(33).substr(1) + ",\"host\""),
       LineVerdict::kNotRecord},
      {Replaced(good, "\"host\"",
                "\"extra\":" + std::string(40, '[') + std::string(40, '}') + ",\"host\""),
       LineVerdict::kNotRecord},
      {Replaced(good, "\"host\"", "\"extra\":[[[1,],2]],\"host\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"host\"", "\"extra\":{\"a\":{\"b\"}},\"host\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"host\"", "\"extra\":[{\"a\":1,2}],\"host\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"host\"", "\"extra\":" + std::string(40, '[') + "\"host\""),
       LineVerdict::kNotRecord},
      {Replaced(Without(good, ",\"ok\":true"), "\"host\"", "\"shift\":3,\"host\""),
       LineVerdict::kNotRecord},
      {Replaced(good, "\"port\":0", "\"port\":-1"), LineVerdict::kOutOfRange},
      {Replaced(good, "\"port\":0", "\"port\":2147483648"), LineVerdict::kOutOfRange},
      {Replaced(good, "\"port\":0", "\"port\":4294967296"), LineVerdict::kOutOfRange},
      {Replaced(good, "\"port\":0", "\"port\":18446744073709551616"), LineVerdict::kOutOfRange},
      {Replaced(good, "\"port\":0", "\"port\":1e3"), LineVerdict::kNotRecord},
      {Replaced(good, "\"seconds\":601.800", "\"seconds\":-0.5"), LineVerdict::kOutOfRange},
      {Replaced(good, "\"seconds\":601.800", "\"seconds\":18446744073709551616"),
       LineVerdict::kOutOfRange},
      {Replaced(good, "\"seconds\":601.800", "\"seconds\":4294967.5"), LineVerdict::kOutOfRange},
      {Replaced(good, "\"seconds\":601.800", "\"seconds\":1e999"), LineVerdict::kOutOfRange},
      // A wall clock stepped back during the upload: counted by its seconds.
      {Replaced(good, "2026-12-18T09:10", "2026-12-18T08:10"), LineVerdict::kRecord},
      {Replaced(Replaced(good, "2026-12-18T09:10", "2026-12-18T08:10"), "\"seconds\":601.800",
                "\"seconds\":-3595.566"),
       LineVerdict::kOutOfRange},
      {Replaced(good, "2026-12-18T09:00", "2026-02-30T09:00"), LineVerdict::kOutOfRange},
      {Without(good, ",\"percent\":100.00"), LineVerdict::kRecord},
      {Replaced(good, "\"diagnosis\":null", "\"diagnosis\":\"held by pid 12 (minicom)\""),
       LineVerdict::kRecord},
  };
  for (const Case& c : cases) {
    bool unknown = false;
    // The message shows at most 400 characters, since the case nested 20,000 deep would otherwise
    // flood the output.
    EXPECT_EQ(Verdict(c.line, nullptr, &unknown), c.verdict) << c.line.substr(0, 400);
    // The unknown-field flag is compared for accepted lines only; for a refused line this test
    // leaves its value open.
    if (c.verdict == LineVerdict::kRecord) {
      EXPECT_EQ(unknown, c.unknown) << c.line.substr(0, 400);
    }
  }
}

// The record's two sorts of line, written from its table and read back by it.
TEST(RecordLine, StartAndEndLinesOfOneUpload) {
  TestRecord t;
  t.port = 3;
  RecordLine start = LineOf(t);
  // With the event set the writer gives a start line: the text expected below has no ended,
  // seconds or outcome.
  start.event = std::string(kStartEvent);
  // The largest 64-bit unsigned value. Read through a double it would be rounded to 2^64, so it
  // shows that the serial is handled as a whole number.
  start.serial = 18446744073709551615u;
  start.board_sha256 = std::string(64, 'b');
  std::string text = WriteRecordLine(start);
  EXPECT_EQ(text,
            "{\"event\":\"start\",\"port\":3,\"node\":\"/dev/ttyM3\",\"device\":\"/dev/ttyUSB3\","
            "\"image\":\"/srv/fw/blink.hex\",\"image_sha256\":\"" +
                t.sha256 +
                "\",\"image_bytes\":2048,\"serial\":18446744073709551615,"
                "\"board_sha256\":\"" +
                std::string(64, 'b') +
                "\",\"started\":\"2026-12-18T09:00:00.000Z\",\"host\":\"line-a\"}\n");
  RecordLine read;
  std::string scratch;
  bool unknown = false;
  ASSERT_EQ(ParseRecordLine(text, read, scratch, unknown), LineVerdict::kStart);
  EXPECT_EQ(read.serial, start.serial);
  EXPECT_EQ(read.board_sha256, start.board_sha256);
  EXPECT_EQ(read.started_ms, t.started_ms);

  // A later station closes it: cut short, at the time it writes, with no duration.
  text = WriteRecordLine(EndedBefore(read, t.started_ms + 61234));
  EXPECT_NE(text.find("\"started\":\"2026-12-18T09:00:00.000Z\",\"ended\":"
                      "\"2026-12-18T09:01:01.234Z\",\"seconds\":null,\"outcome\":\"(skarn-station "
                      "ended before the upload did)\",\"ok\":false,\"percent\":null,"
                      "\"diagnosis\":null,\"host\":\"line-a\"}\n"),
            std::string::npos)
      << text;
  ASSERT_EQ(ParseRecordLine(text, read, scratch, unknown), LineVerdict::kRecord);
  EXPECT_TRUE(IsCutShort(read.outcome));
  // The nulls must come back as absent values, not as zeros, and the event left in these fields by
  // the start line must be gone.
  EXPECT_FALSE(read.seconds || read.percent || read.diagnosis || read.event);
  // The serial is carried from the start line over to the line that closes it.
  EXPECT_EQ(read.serial, start.serial);

  // What one line may leave out is not handed on to the next.
  ASSERT_EQ(ParseRecordLine(EndLine(t), read, scratch, unknown), LineVerdict::kRecord);
  EXPECT_FALSE(read.serial || read.board_sha256 || read.event);
  EXPECT_EQ(read.seconds, 601.8);
}

TEST(RecordLine, StartLinesThatAreSkipped) {
  std::string good = StartLine(TestRecord{});
  good.pop_back();
  // A start line and its verdict. The serial shows the difference between the two refusals: -1 is
  // a number outside the range, "7" in quotes is not a number at all.
  struct Case {
    std::string line;
    LineVerdict verdict;
  } cases[] = {
      {good, LineVerdict::kStart},
      {Without(good, ",\"host\":\"line-a\""), LineVerdict::kNotRecord},
      {Without(good, ",\"device\":\"/dev/ttyUSB0\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"start\"", "\"stop\""), LineVerdict::kNotRecord},
      {Replaced(good, "\"start\"", "null"), LineVerdict::kNotRecord},
      {Replaced(good, "\"image_bytes\":2048", "\"image_bytes\":2048,\"serial\":-1"),
       LineVerdict::kOutOfRange},
      {Replaced(good, "\"image_bytes\":2048", "\"image_bytes\":2048,\"serial\":\"7\""),
       LineVerdict::kNotRecord},
      {Replaced(good, "\"image_bytes\":2048", "\"image_bytes\":2048,\"board_sha256\":\"ab\""),
       LineVerdict::kNotRecord},
  };
  for (const Case& c : cases) EXPECT_EQ(Verdict(c.line), c.verdict) << c.line;
}

TEST(ReportRecord, IsoTimes) {
  struct Case {
    const char* text;
    // Milliseconds since the epoch, or nothing for a text that must be refused. An offset is taken
    // off to reach UTC: 04:30 at -0430 is 09:00, the same moment as 11:00 at +02:00. A text
    // without an offset counts as UTC, and digits past the third decimal are dropped.
    std::optional<int64_t> ms;
  } cases[] = {
      {"2026-12-18T09:00:00.120Z", 1797584400120},
      {"2026-12-18T09:00:00Z", 1797584400000},
      {"2026-12-18T09:00", 1797584400000},
      {"2026-12-18", 1797552000000},
      {"2026-12-18T11:00:00+02:00", 1797584400000},
      {"2026-12-18T04:30:00-0430", 1797584400000},
      {"2024-02-29", 1709164800000},
      {"2000-02-29", 951782400000},
      {"2100-02-29", std::nullopt},
      {"2026-1x-18", std::nullopt},
      {"2026-12-18 09:00:00Z", 1797584400000},
      {"2026-12-18t09:00z", 1797584400000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2026-12-18T09:00:00.1234567Z", 1797584400123},
      {"2025-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-18T24:00", std::nullopt},
      {"2026-12-18T09", std::nullopt},
      {"2026-12-18T09:00:00.Z", std::nullopt},
      {"18.12.2026", std::nullopt},
      {"2026-12-18T09:00:00Zjunk", std::nullopt},
      {"2026-12-18T09:00:00+01:", std::nullopt},
      {"2026-12-18T09:00:00+01:0", std::nullopt},
      {"2026-12-18T10:00:00+01", 1797584400000},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIsoTime(c.text), c.ms) << c.text;
  // The milliseconds are cut off, not rounded: .999 stays in the same second.
  EXPECT_EQ(FormatIsoTime(1797584400999), "2026-12-18T09:00:00Z");
  // Times before the epoch round down as well. Dividing -500 by 1000 in plain integer arithmetic
  // would give 0 and print the first second of 1970.
  EXPECT_EQ(FormatIsoTime(-500), "1969-12-31T23:59:59Z");
}

TEST(ReportTally, OutcomesTimesAndImages) {
  Tally tally;
  // Adds one upload. The device name carries the port and the start time, so the row's device
  // tells which record it was taken from.
  auto add = [&](int port, double seconds, const std::string& outcome, int64_t at,
                 const std::string& image = "/srv/fw/blink.hex") {
    RecordLine f;
    f.host = "line-a";
    f.port = port;
    f.seconds = seconds;
    f.outcome = outcome;
    f.ok = outcome == "Success!";
    f.started_ms = at;
    f.image = image;
    f.image_sha256 = std::string(64, 'a');
    f.device = "/dev/ttyUSB" + std::to_string(port) + "-" + std::to_string(at);
    AddRecord(tally, f);
  };
  // Port 1: 1..20 s and twice 0.5 s; by nearest rank the median is the 11th of 22 (9 s),
  // the 95th percentile the 21st (19 s).
  for (int i = 1; i <= 20; ++i) add(1, i, i % 5 ? "Success!" : "Upload Failed!", 1000 * (30 - i));
  add(1, 0.5, "(cut short by skarn-station)", 100000);
  // Added last for port 1 but started first, at 50 ms, so a tally that kept the last line's device
  // would be caught.
  add(1, 0.5, "Upload error!     ", 50);
  // The same digest under another path, on another port, and starting exactly on an hour's
  // boundary.
  add(2, 3, "Error opening device : /dev/ttyM2", 7200000, "/srv/fw/new.hex");
  Summary s = Summarise(tally);
  ASSERT_EQ(s.ports.size(), 2u);
  const PortRow& one = s.ports[0];
  EXPECT_EQ(one.port, 1);
  EXPECT_EQ(one.uploads, 22);
  EXPECT_EQ(one.ok, 16);
  // The four "Upload Failed!" and the one "Upload error!"; the upload cut short is counted apart
  // and is not among the failures.
  EXPECT_EQ(one.failed, 5);
  EXPECT_EQ(one.cut_short, 1);
  EXPECT_EQ(one.top_failure, "Upload Failed!");
  EXPECT_EQ(one.top_failure_count, 4);
  EXPECT_DOUBLE_EQ(*one.median_s, 9);
  // 95 percent of 22 is 20.9, which nearest rank takes up to 21. With the two 0.5 s uploads sorted
  // first, the 21st value is 19.
  EXPECT_DOUBLE_EQ(*one.p95_s, 19);
  EXPECT_EQ(one.device, "/dev/ttyUSB1-100000");  // the latest start, not the last line
  EXPECT_EQ(s.uploads, 23);
  EXPECT_EQ(s.failed, 6);
  // Images are grouped by digest, not by path: the two paths share one digest and make one row,
  // whose digest is shown by its first 12 characters.
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].digest, "aaaaaaaaaaaa");
  EXPECT_EQ(s.images[0].path, "/srv/fw/new.hex");  // the latest start, not the last line
  EXPECT_EQ(s.images[0].uploads, 23);
  // Hours with uploads: the first (0..100 s) and the third (7200 s).
  ASSERT_EQ(s.hours.size(), 2u);
  EXPECT_EQ(s.hours[0], std::make_pair(int64_t(0), 22L));
  EXPECT_EQ(s.hours[1], std::make_pair(int64_t(7200000), 1L));
}

TEST(ReportSvg, NamesFromTheRecordsStayWellFormedXml) {
  Tally tally;
  RecordLine f;
  f.host = "line<3> & \"x\"\x01\x85\xc3\xa9";  // markup, a control, a stray byte, an é
  f.image_sha256 = std::string(64, 'a');
  f.ok = true;
  AddRecord(tally, f);
  std::string svg = ReportSvg(Summarise(tally));
  // The ">" in front and the "</text>" behind pin down the whole text, so nothing may be added or
  // lost. The control character and the stray byte each become U+FFFD (EF BF BD), while the valid
  // pair C3 A9 passes through unchanged.
  EXPECT_NE(svg.find(">line&lt;3&gt; &amp; &quot;x&quot;\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9</text>"),
            std::string::npos)
      << svg;
  // Searches the whole drawing, not just the label: XML 1.0 does not allow this character anywhere
  // in a document.
  EXPECT_EQ(svg.find('\x01'), std::string::npos);
}

}  // namespace
