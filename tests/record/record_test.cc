// The record's line on its own: the round trip over generated lines, the quoting of bytes,
// and the reader's corners: escapes, numbers, and which verdict a line with two faults gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>

#include "record/record.h"
#include "tests/support/round_trip.h"

namespace {

using namespace record;
using namespace record_test;

struct Gen {
  std::mt19937_64 rng;
  uint64_t Below(uint64_t n) { return rng() % n; }
  bool Chance(int percent) { return Below(100) < uint64_t(percent); }
};

std::string Escape(Gen& g, uint32_t unit) {
  char text[8];
  std::snprintf(text, sizeof text, g.Chance(50) ? "\\u%04x" : "\\u%04X", unit);
  return text;
}

// One piece of a string: text gets it as a line holds it, bytes what it stands for.
void Piece(Gen& g, std::string& text, std::string& bytes) {
  switch (g.Below(9)) {
    case 0:
    case 1: {  // printable ASCII, as it is or escaped
      char c = char(0x20 + g.Below(0x5F));
      bool special = c == '"' || c == '\\';
      text += special ? std::string("\\") + c : g.Chance(10) ? Escape(g, c) : std::string(1, c);
      bytes += c;
      break;
    }
    case 2: {  // a control character
      static constexpr std::pair<char, char> kShort[] = {
          {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
      auto [c, e] = kShort[g.Below(5)];
      if (g.Chance(50)) {
        text += std::string("\\") + e;
      } else {
        c = char(g.Below(0x20));
        text += Escape(g, c);
      }
      bytes += c;
      break;
    }
    case 3:  // DEL
      text += g.Chance(50) ? "\x7f" : Escape(g, 0x7F);
      bytes += '\x7f';
      break;
    case 4:
    case 5: {  // a byte of 0x80-0xFF: as it is, or as the code point of its number
      char c = char(0x80 + g.Below(0x80));
      text += g.Chance(50) ? std::string(1, c) : Escape(g, uint8_t(c));
      bytes += c;
      break;
    }
    case 6: {  // a character past U+00FF: as UTF-8, or escaped (a surrogate pair above U+FFFF)
      uint32_t cp = g.Chance(50) ? 0x100 + g.Below(0xD800 - 0x100) : 0x10000 + g.Below(0x100000);
      std::string utf8;
      AppendUtf8(utf8, cp);
      if (g.Chance(50)) {
        text += utf8;
      } else if (cp < 0x10000) {
        text += Escape(g, cp);
      } else {
        text += Escape(g, 0xD800 + ((cp - 0x10000) >> 10)) + Escape(g, 0xDC00 + (cp & 0x3FF));
      }
      bytes += utf8;
      break;
    }
    case 7: {  // a lone surrogate, read as its three bytes
      uint32_t unit = g.Chance(50) ? 0xDC00 + g.Below(0x400) : 0xD800 + g.Below(0x400);
      text += Escape(g, unit);
      AppendUtf8(bytes, unit);
      if (unit < 0xDC00) {  // what follows a high one must not be a low one
        text += '-';
        bytes += '-';
      }
      break;
    }
    default:
      text += "\\/";
      bytes += '/';
      break;
  }
}

std::string GenString(Gen& g, std::string& bytes) {
  std::string text = "\"";
  bytes.clear();
  for (uint64_t n = g.Below(12); n > 0; --n) Piece(g, text, bytes);
  return text + "\"";
}

std::string Blank(Gen& g) {
  static const char* const kBlanks[] = {"", "", "", " ", "\t", " \r\n "};
  return kBlanks[g.Below(std::size(kBlanks))];
}

// A time within the years the record writes, in one of the forms ISO 8601 gives it.
std::string GenTime(Gen& g, int64_t& ms) {
  ms = int64_t(g.Below(4102444800000));  // 1970 to 2100
  switch (g.Below(3)) {
    case 0:
      return FormatRecordTime(ms);
    case 1:
      ms -= ms % 1000;
      return FormatIsoTime(ms);
    default: {  // the same moment in another zone
      int minutes = int(g.Below(24 * 60 * 2 - 1)) - (24 * 60 - 1);
      std::string local = FormatRecordTime(ms + int64_t(minutes) * 60000);
      char zone[8];
      int whole = std::abs(minutes);
      std::snprintf(zone, sizeof zone, g.Chance(50) ? "%c%02d:%02d" : "%c%02d%02d",
                    minutes < 0 ? '-' : '+', whole / 60, whole % 60);
      return local.substr(0, local.size() - 1) + zone;
    }
  }
}

std::string GenWhole(Gen& g, uint64_t most, uint64_t& value) {
  value = g.Chance(10) ? most : g.Chance(10) ? 0 : g.rng() % (most == UINT64_MAX ? most : most + 1);
  return std::to_string(value);
}

std::string GenNumber(Gen& g, uint64_t most, double& value) {
  std::string text = std::to_string(g.Below(std::min<uint64_t>(most, 1000000)));
  if (g.Chance(60)) {
    text += '.';
    for (uint64_t n = 1 + g.Below(5); n > 0; --n) text += char('0' + g.Below(10));
  }
  if (g.Chance(15)) text += g.Chance(50) ? "e0" : "E-1";
  std::from_chars(text.data(), text.data() + text.size(), value);
  return text;
}

// A line the reader must take, with the fields it must read from it.
std::string GenLine(Gen& g, RecordLine& expected) {
  expected = RecordLine{};
  bool start = g.Chance(40);
  if (start) expected.event = std::string(kStartEvent);
  std::vector<std::string> members;
  for (const RecordField& field : kRecordFields) {
    Carried carried = start ? field.start : field.end;
    if (carried == Carried::kNo || (carried == Carried::kOptional && g.Chance(30))) continue;
    std::string value;
    if (field.nullable && g.Chance(20)) {
      value = "null";
    } else {
      std::visit(
          [&](auto member) {
            auto& v = expected.*member;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string> ||
                          std::is_same_v<T, std::optional<std::string>>) {
              std::string bytes;
              if (field.name == "event") {
                value = "\"start\"";
                bytes = "start";
              } else if (field.kind == JsonKind::kDigest) {
                for (int k = 0; k < 64; ++k) bytes += "0123456789abcdef"[g.Below(16)];
                value = "\"" + bytes + "\"";
              } else {
                value = GenString(g, bytes);
              }
              v = bytes;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              value = "\"" + GenTime(g, v) + "\"";
            } else if constexpr (std::is_same_v<T, bool>) {
              v = g.Chance(50);
              value = v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::optional<double>>) {
              double number = 0;
              value = GenNumber(g, field.most, number);
              v = number;
            } else {
              uint64_t number = 0;
              value = GenWhole(g, field.most, number);
              v = number;
            }
          },
          field.member);
    }
    members.push_back(Blank(g) + "\"" + std::string(field.name) + "\"" + Blank(g) + ":" + Blank(g) +
                      value + Blank(g));
  }
  if (g.Chance(20))  // a newer station's field
    members.insert(members.begin() + g.Below(members.size() + 1),
                   "\"shift\":[1,{\"a\":null,\"b\":\"}\\u00d9\"}]");
  if (g.Chance(30)) std::shuffle(members.begin(), members.end(), g.rng);
  std::string line = Blank(g) + "{";
  for (size_t k = 0; k < members.size(); ++k) line += (k ? "," : "") + members[k];
  return line + "}" + Blank(g);
}

TEST(RecordRoundTrip, GeneratedLinesComeBackByteForByte) {
  Gen g{std::mt19937_64(20261218)};
  auto begun = std::chrono::steady_clock::now();
  constexpr int kLines = 4000;
  for (int n = 0; n < kLines; ++n) {
    RecordLine expected;
    std::string line = GenLine(g, expected);
    RecordLine read;
    std::string scratch;
    bool unknown = false;
    LineVerdict verdict = ParseRecordLine(line, read, scratch, unknown);
    ASSERT_EQ(verdict, expected.event ? LineVerdict::kStart : LineVerdict::kRecord) << line;
    ASSERT_EQ(WriteRecordLine(read), WriteRecordLine(expected)) << line;
    ASSERT_EQ(RoundTripFault(line), "") << line;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  begun);
  std::printf("%d generated lines in %lld ms\n", kLines, static_cast<long long>(ms.count()));
}

// A start line whose device holds a byte that is not UTF-8 names the same device after it is
// written and read again, as the end line a later station writes for it does.
TEST(RecordRoundTrip, AByteThatIsNotUtf8ComesBack) {
  RecordLine start = FullLine();
  start.device = "/de\xD9/pts/0";
  std::string line = WriteRecordLine(start);
  EXPECT_NE(line.find("\"device\":\"/de\\u00d9/pts/0\""), std::string::npos) << line;
  EXPECT_EQ(RoundTripFault(line), "");
  RecordLine read;
  std::string scratch;
  bool unknown = false;
  ASSERT_EQ(ParseRecordLine(line, read, scratch, unknown), LineVerdict::kStart);
  EXPECT_EQ(read.device, "/de\xD9/pts/0");
  std::string end = WriteRecordLine(EndedBefore(read, read.started_ms + 1));
  EXPECT_NE(end.find("\"device\":\"/de\\u00d9/pts/0\""), std::string::npos) << end;
}

TEST(RecordQuote, EveryByteStaysJsonAndComesBack) {
  struct Case {
    std::string bytes, quoted;
  } cases[] = {
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},   // controls and DEL
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},  // well-formed UTF-8
      {"\xC3", "\"\\u00c3\""},                                       // cut short
      {"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80",  // overlong, a surrogate, past U+10FFFF
       "\"\\u00c0\\u00af\\u00ed\\u00a0\\u0080\\u00f4\\u0090\\u0080\\u0080\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteJson(c.bytes), c.quoted);
    RecordLine line = FullLine();
    line.outcome = c.bytes;
    RecordLine read;
    std::string scratch;
    bool unknown = false;
    line.event.reset();
    ASSERT_EQ(ParseRecordLine(WriteRecordLine(line), read, scratch, unknown), LineVerdict::kRecord);
    EXPECT_EQ(read.outcome, c.bytes) << c.quoted;
  }
}

// An end line with its outcome, seconds or any other field's value replaced.
std::string EndWith(const std::string& from, const std::string& to) {
  RecordLine line = FullLine();
  line.event.reset();
  line.outcome = "X";
  line.seconds = 1.5;
  std::string text = WriteRecordLine(line);
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

LineVerdict VerdictOf(const std::string& line, RecordLine* read = nullptr) {
  RecordLine fields;
  std::string scratch;
  bool unknown = false;
  LineVerdict verdict = ParseRecordLine(line, fields, scratch, unknown);
  if (read) *read = fields;
  return verdict;
}

TEST(RecordReader, EscapesReadAsJsonHasThem) {
  struct Case {
    std::string escaped, bytes;
  } cases[] = {
      {"\\u00d9\\u00FF\\u0080", "\xD9\xFF\x80"},  // the station's bytes
      {"\\u0100\\u20ac", "\xC4\x80\xE2\x82\xAC"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},          // a surrogate pair
      {"\\udbff\\udfff", "\xF4\x8F\xBF\xBF"},          // the last code point
      {"\\udc00\\udc00", "\xED\xB0\x80\xED\xB0\x80"},  // low ones alone: never a pair
      {"\\ud800\\ud800", "\xED\xA0\x80\xED\xA0\x80"},  // high ones alone
      {"\\ud800x", "\xED\xA0\x80x"},
  };
  for (const Case& c : cases) {
    RecordLine read;
    ASSERT_EQ(VerdictOf(EndWith("\"X\"", "\"" + c.escaped + "\""), &read), LineVerdict::kRecord)
        << c.escaped;
    EXPECT_EQ(read.outcome, c.bytes) << c.escaped;
  }
  for (const char* bad : {"\\u12", "\\u12g4", "\\x41", "\\"})
    EXPECT_EQ(VerdictOf(EndWith("\"X\"", std::string("\"") + bad + "\"")), LineVerdict::kNotRecord)
        << bad;
}

TEST(RecordReader, NumbersOnlyAsJsonWritesThem) {
  // "seconds" is followed by another field; "x", a field this reader does not know, ends the line.
  for (const char* bad : {"1.", "1.e3", "1.E+3", ".5", "+1", "01", "1e", "1e+", "-", "0x1"}) {
    EXPECT_EQ(VerdictOf(EndWith("\"seconds\":1.500", std::string("\"seconds\":") + bad)),
              LineVerdict::kNotRecord)
        << bad;
    EXPECT_EQ(VerdictOf(EndWith("}\n", std::string(",\"x\":") + bad + "}")),
              LineVerdict::kNotRecord)
        << bad;
  }
  RecordLine read;
  for (const char* good : {"1.5", "15e-1", "0.15E+1", "1.50"}) {
    ASSERT_EQ(VerdictOf(EndWith("\"seconds\":1.500", std::string("\"seconds\":") + good), &read),
              LineVerdict::kRecord)
        << good;
    EXPECT_EQ(read.seconds, 1.5) << good;
  }
}

// A line with a field of the wrong kind is no record, whatever else is out of range in it:
// out of range is kept for the station's own lines from a clock or a counter gone wrong.
TEST(RecordReader, AWrongKindOutweighsOutOfRange) {
  std::string out_of_range = EndWith("\"port\":9", "\"port\":-1");
  ASSERT_EQ(VerdictOf(out_of_range), LineVerdict::kOutOfRange);
  struct Case {
    std::string from, to;
  } wrongs[] = {
      {"\"ok\":true", "\"ok\":1"},
      {"\"node\":\"/dev/ttyM9\"", "\"node\":9"},
      {"\"image_bytes\":77", "\"image_bytes\":7.5"},
      {"\"host\":\"old-host\"", "\"host\":null"},
  };
  for (const Case& c : wrongs) {
    std::string line = out_of_range;
    line.replace(line.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(VerdictOf(line), LineVerdict::kNotRecord) << c.to;
  }
}

// The times a record can hold are the years it writes in four digits: a zone that takes a
// time past either end is out of range, not written back as a time no reader takes.
TEST(RecordReader, TimesStayWithinTheYearsWritten) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200000}, {"0000-01-01T00:30+00:30", -62167219200000},
      {"0000-01-01T00:00+00:01", std::nullopt},  {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"9999-12-31T23:59-00:01", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseIsoTime(c.text), c.ms) << c.text;
    std::string line =
        EndWith("\"ended\":\"", std::string("\"ended\":\"") + c.text + "\",\"x\":\"");
    EXPECT_EQ(VerdictOf(line), c.ms ? LineVerdict::kRecord : LineVerdict::kOutOfRange) << c.text;
    EXPECT_EQ(RoundTripFault(line), "");
  }
}

}  // namespace
