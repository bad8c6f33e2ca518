// The record's line: its fields written from the table and read back by it, and its times.
#include "record/record.h"
#include "io/text.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "io/io.h"

namespace record {

namespace {

// Reads exactly n digits at text[i].
bool Digits(std::string_view text, size_t& i, int n, int& value) {
  if (i + n > text.size()) return false;
  std::optional<uint64_t> digits = io::ParseDigits(text.substr(i, n));
  if (!digits) return false;
  value = static_cast<int>(*digits);
  i += n;
  return true;
}

// The civil date and time of day of a time, for the two forms the record and people read.
std::string FormatTime(int64_t ms, bool with_ms) {
  using namespace std::chrono;
  sys_time<milliseconds> time{milliseconds(ms)};
  // floor rounds towards the past, also before 1970, so the time of day is never negative: -1 ms
  // falls on 1969-12-31 at 23:59:59.999.
  sys_days midnight = floor<days>(time);
  year_month_day date{midnight};
  hh_mm_ss<milliseconds> of_day{time - midnight};
  char text[64];
  int n = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()), unsigned(date.month()),
      unsigned(date.day()), static_cast<int>(of_day.hours().count()),
      static_cast<int>(of_day.minutes().count()), static_cast<int>(of_day.seconds().count()));
  // The suffix is written at text + n, over the first call's terminator.
  if (with_ms)
    std::snprintf(text + n, sizeof text - n, ".%03dZ",
                  static_cast<int>(of_day.subseconds().count()));
  else
    std::snprintf(text + n, sizeof text - n, "Z");
  return text;
}

// The bytes a JSON string holds as they are: not the quote, the backslash or a control.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up count as plain, so UTF-8 in a string is copied through as it stands.
  for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A JSON value as read: its kind and, for strings and numbers, its text.
enum class Kind { kString, kNumber, kTrue, kFalse, kNull };

struct Reader {
  std::string_view text;
  size_t i = 0;

  void Blanks() {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
      ++i;
  }
  bool Take(char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  }

  // Four hex digits of either case, as \u takes them.
  bool Hex4(uint32_t& value) {
    // Without this test end would point past the text.
    if (i + 4 > text.size()) return false;
    const char* end = text.data() + i + 4;
    auto [stop, error] = std::from_chars(text.data() + i, end, value, 16);
    i += 4;
    // from_chars stops at the first character that is no hex digit, so stop must have reached end:
    // "12G4" converts 12 and is refused.
    return error == std::errc() && stop == end;
  }

  // A string at text[i] ('"' already seen), unescaped into out.
  bool String(std::string& out) {
    out.clear();
    while (true) {
      // The plain run up to the next quote or backslash in one piece.
      size_t stop = i;
      while (stop < text.size() && kPlain[static_cast<unsigned char>(text[stop])]) ++stop;
      out.append(text.substr(i, stop - i));
      i = stop;
      if (i == text.size() || static_cast<unsigned char>(text[i]) < 0x20) return false;
      if (text[i++] == '"') return true;
      if (i == text.size()) return false;
      char e = text[i++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i] == '\\' &&
              text[i + 1] == 'u') {
            size_t back = i;
            i += 2;
            uint32_t low;
            if (Hex4(low) && low >= 0xDC00 && low < 0xE000)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else
              i = back;
          }
          // QuoteJson writes a byte that is no part of well-formed UTF-8 as the code point
          // of its number, and nothing else so (a well-formed character is written as it
          // is): that code point is the byte again.
          if (cp >= 0x80 && cp <= 0xFF)
            out += char(cp);
          else
            AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // A number as JSON writes it; its text is left in number.
  bool Number(std::string_view& number) {
    size_t start = i;
    Take('-');
    // Nothing more is taken after a leading 0: "012" stops behind the 0, and the caller refuses
    // the line because no comma or closing bracket follows.
    if (Take('0')) {
    } else if (i < text.size() && text[i] >= '1' && text[i] <= '9') {
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    } else {
      return false;
    }
    if (Take('.')) {
      size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      // A point needs at least one digit after it, and so does an exponent below: "1." and "1e"
      // are refused.
      if (i == digits) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (!Take('+')) Take('-');
      size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i == digits) return false;
    }
    number = text.substr(start, i - start);
    return true;
  }

  bool Word(std::string_view word) {
    // Only the word's own length is compared; letters that run on, as in "trueish", fail at the
    // caller's test for a comma or a closing bracket.
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  // Any value, objects and arrays too, read over however deep they nest: without recursion,
  // the closing brackets still to come kept in a string. Strings go through scratch.
  bool Skip(std::string& scratch) {
    std::string closers;  // innermost last
    // An object's key and its colon, and the blanks around them.
    auto key = [&] {
      if (!Take('"') || !String(scratch)) return false;
      Blanks();
      if (!Take(':')) return false;
      Blanks();
      return true;
    };
    while (true) {
      if (i == text.size()) return false;
      char open = text[i];
      if (open == '{' || open == '[') {
        ++i;
        Blanks();
        char close = open == '{' ? '}' : ']';
        if (!Take(close)) {
          closers += close;
          if (open == '{' && !key()) return false;
          continue;  // its first value
        }
      } else {
        Kind kind;
        std::string_view number;
        if (!Value(kind, scratch, number)) return false;
      }
      // A value ended: close what ends after it, then on to the next value.
      while (true) {
        if (closers.empty()) return true;
        Blanks();
        if (Take(closers.back())) {
          closers.pop_back();
          continue;
        }
        if (!Take(',')) return false;
        Blanks();
        if (closers.back() == '}' && !key()) return false;
        break;
      }
    }
  }

  // A value that is not an object or an array; out gets a string's text.
  bool Value(Kind& kind, std::string& out, std::string_view& number) {
    if (i == text.size()) return false;
    switch (text[i]) {
      case '"':
        ++i;
        kind = Kind::kString;
        return String(out);
      case 't':
        kind = Kind::kTrue;
        return Word("true");
      case 'f':
        kind = Kind::kFalse;
        return Word("false");
      case 'n':
        kind = Kind::kNull;
        return Word("null");
      default:
        // Whatever starts no string or word is tried as a number, so an object or array given for
        // a known field fails there.
        kind = Kind::kNumber;
        return Number(number);
    }
  }
};

bool IsHexDigest(std::string_view text) {
  // 32 bytes as lower-case hex; upper-case digits are refused.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A JSON integer's text as a whole number from 0 to most; out of range past it or below 0.
enum class Whole { kOk, kNotWhole, kOutOfRange };
Whole ReadWhole(std::string_view number, uint64_t most, uint64_t& value) {
  if (number.find_first_of(".eE") != std::string_view::npos) return Whole::kNotWhole;
  if (number[0] == '-') return Whole::kOutOfRange;
  // Digits alone by now, as the number's grammar leaves them: too many for 64 bits if not read.
  std::optional<uint64_t> whole = io::ParseDigits(number);
  if (!whole) return Whole::kOutOfRange;
  value = *whole;
  return value > most ? Whole::kOutOfRange : Whole::kOk;
}

// The field named key; lines come in the table's order, so the one after the last is tried
// first.
int FieldOf(std::string_view key, size_t& next) {
  // For a line in table order this is one comparison a key. A key that is not in the table leaves
  // next alone, so the known key after it still hits at once.
  if (next < kRecordFieldCount && kRecordFields[next].name == key) return static_cast<int>(next++);
  for (size_t f = 0; f < kRecordFieldCount; ++f)
    if (kRecordFields[f].name == key) {
      // The guess goes on from the field found, so a line that leaves fields out falls back to the
      // search once for each gap.
      next = f + 1;
      return static_cast<int>(f);
    }
  return -1;
}

// The fields whose value one line must not hand on to the next: those a line may leave out.
constexpr std::array<bool, kRecordFieldCount> kLeftOut = [] {
  std::array<bool, kRecordFieldCount> out{};
  for (size_t f = 0; f < kRecordFieldCount; ++f)
    out[f] =
        kRecordFields[f].start != Carried::kRequired || kRecordFields[f].end != Carried::kRequired;
  return out;
}();

constexpr size_t kEventField = 0;
// ParseRecordLine tells a start line by this index, so moving the field in the table must fail the
// build.
static_assert(kRecordFields[kEventField].name == "event");

template <typename T>
void Reset(RecordLine& line, const RecordField& field) {
  // field.member can point to members of several types. Nothing happens unless it points to a
  // std::optional<T>, so callers may try one T after another on any field.
  if (auto m = std::get_if<std::optional<T> RecordLine::*>(&field.member)) (line.**m).reset();
}

}  // namespace

std::optional<int64_t> ParseIsoTime(std::string_view text, std::optional<int>* zone_minutes) {
  size_t i = 0;
  int year, month, day, hour = 0, minute = 0, second = 0, ms = 0;
  if (!Digits(text, i, 4, year) || i == text.size() || text[i++] != '-' ||
      !Digits(text, i, 2, month) || i == text.size() || text[i++] != '-' ||
      !Digits(text, i, 2, day))
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  int64_t offset_minutes = 0;
  bool zoned = false;
  if (i < text.size()) {
    if (text[i] != 'T' && text[i] != 't' && text[i] != ' ') return std::nullopt;
    ++i;
    if (!Digits(text, i, 2, hour) || i == text.size() || text[i++] != ':' ||
        !Digits(text, i, 2, minute))
      return std::nullopt;
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (!Digits(text, i, 2, second)) return std::nullopt;
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        size_t digits = i;
        int scale = 100;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          ms += (text[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == digits) return std::nullopt;
      }
    }
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (i < text.size()) {
      zoned = true;
      if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
      } else if (text[i] == '+' || text[i] == '-') {
        int sign = text[i++] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!Digits(text, i, 2, oh)) return std::nullopt;
        // "+02", "+0200" or "+02:00"; a colon takes its minutes.
        bool colon = i < text.size() && text[i] == ':';
        i += colon;
        if ((colon || i < text.size()) && !Digits(text, i, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
      }
    }
    if (i != text.size()) return std::nullopt;
  }
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // A zone can take the time out of the years written in four digits, where FormatTime
  // would write what this does not read.
  namespace c = std::chrono;
  constexpr int64_t kFirst = c::sys_days(c::year(0) / 1 / 1).time_since_epoch().count() * 86400;
  constexpr int64_t kPast = c::sys_days(c::year(10000) / 1 / 1).time_since_epoch().count() * 86400;
  if (seconds < kFirst || seconds >= kPast) return std::nullopt;
  if (zone_minutes && zoned) *zone_minutes = static_cast<int>(offset_minutes);
  return seconds * 1000 + ms;
}

std::string FormatRecordTime(int64_t ms) {
  return FormatTime(ms, true);
}

// The milliseconds are cut off, not rounded: 1999 gives second 01.
std::string FormatIsoTime(int64_t ms) {
  return FormatTime(ms, false);
}

std::string QuoteJson(std::string_view text) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      quoted += char(c);
    } else if (size_t length = c >= 0x80 ? io::Utf8Length(text, i) : 0) {
      quoted.append(text.substr(i, length));
      i += length - 1;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    }
  }
  return quoted + "\"";
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string WriteRecordLine(const RecordLine& line) {
  bool start = IsStart(line);
  std::string out;
  out.reserve(512);
  for (const RecordField& field : kRecordFields) {
    // The table decides what each of the two kinds of line carries; a field marked kNo is skipped
    // even when the line has a value for it.
    if ((start ? field.start : field.end) == Carried::kNo) continue;
    std::string value;
    char number[40];
    std::visit(
        [&](auto member) {
          const auto& v = line.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            value = QuoteJson(v);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (v) value = QuoteJson(*v);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            value = std::to_string(v);
          } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
            if (v) value = std::to_string(*v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // An int64_t member is always written as a time; a plain count has to be a uint64_t.
            value = QuoteJson(FormatRecordTime(v));
          } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            if (v) {
              std::snprintf(number, sizeof number, "%.*f", field.decimals, *v);
              value = number;
            }
          } else {
            value = v ? "true" : "false";
          }
        },
        field.member);
    // Empty means that the optional held nothing. A present but empty string is not caught here,
    // since QuoteJson has made it two quotes.
    if (value.empty()) {
      if (!field.nullable) continue;
      value = "null";
    }
    out += out.empty() ? "{\"" : ",\"";
    out += field.name;
    out += "\":";
    out += value;
  }
  return out + "}\n";
}

// Makes an end record for a run of which only the start line is there: what the start says is
// kept, and the results a run would have measured are cleared.
RecordLine EndedBefore(const RecordLine& start, int64_t ended_ms) {
  RecordLine end = start;
  // ParseRecordLine takes a line with this key for a start.
  end.event.reset();
  end.ended_ms = ended_ms;
  end.seconds.reset();
  end.outcome = kStationEndedOutcome;
  end.ok = false;
  end.percent.reset();
  end.diagnosis.reset();
  return end;
}

LineVerdict ParseRecordLine(std::string_view line, RecordLine& fields, std::string& scratch,
                            bool& unknown) {
  Reader r{line};
  bool seen[kRecordFieldCount] = {};
  size_t next_field = 0;
  unknown = false;
  bool wrong = false;  // a known field of the wrong kind
  bool range = false;
  for (size_t f = 0; f < kRecordFieldCount; ++f) {
    if (!kLeftOut[f]) continue;
    Reset<std::string>(fields, kRecordFields[f]);
    Reset<uint64_t>(fields, kRecordFields[f]);
    Reset<double>(fields, kRecordFields[f]);
  }
  r.Blanks();
  if (!r.Take('{')) return LineVerdict::kNotRecord;
  r.Blanks();
  if (r.Take('}')) return LineVerdict::kNotRecord;
  while (true) {
    r.Blanks();
    if (!r.Take('"') || !r.String(scratch)) return LineVerdict::kNotRecord;
    int f = FieldOf(scratch, next_field);
    r.Blanks();
    if (!r.Take(':')) return LineVerdict::kNotRecord;
    r.Blanks();
    const RecordField* field = f < 0 ? nullptr : &kRecordFields[f];
    // A string goes straight where it is kept.
    std::string* out = &scratch;
    if (field) {
      if (auto m = std::get_if<std::string RecordLine::*>(&field->member)) {
        out = &(fields.**m);
      } else if (auto o = std::get_if<std::optional<std::string> RecordLine::*>(&field->member)) {
        if (!(fields.**o)) (fields.**o).emplace();
        out = &*(fields.**o);
      }
    }
    Kind kind;
    std::string_view number;
    if (!field) {
      if (!r.Skip(scratch)) return LineVerdict::kNotRecord;
      unknown = true;
    } else {
      if (!r.Value(kind, *out, number)) return LineVerdict::kNotRecord;
      if (seen[f]) return LineVerdict::kNotRecord;
      seen[f] = true;
      if (kind == Kind::kNull) {
        wrong |= !field->nullable;
        Reset<std::string>(fields, *field);
        Reset<double>(fields, *field);
      } else {
        switch (field->kind) {
          case JsonKind::kString:
            wrong |= kind != Kind::kString;
            break;
          case JsonKind::kDigest:
            wrong |= kind != Kind::kString || !IsHexDigest(*out);
            break;
          case JsonKind::kTime:
            if (kind != Kind::kString) {
              wrong = true;
            } else if (std::optional<int64_t> t = ParseIsoTime(scratch)) {
              fields.*std::get<int64_t RecordLine::*>(field->member) = *t;
            } else {
              range = true;
            }
            break;
          case JsonKind::kInteger: {
            uint64_t value = 0;
            Whole whole =
                kind == Kind::kNumber ? ReadWhole(number, field->most, value) : Whole::kNotWhole;
            wrong |= whole == Whole::kNotWhole;
            range |= whole == Whole::kOutOfRange;
            if (auto m = std::get_if<uint64_t RecordLine::*>(&field->member))
              fields.** m = value;
            else
              fields.*std::get<std::optional<uint64_t> RecordLine::*>(field->member) = value;
            break;
          }
          case JsonKind::kNumber: {
            double value = 0;
            if (kind != Kind::kNumber) {
              wrong = true;
              break;
            }
            auto [end, error] =
                std::from_chars(number.data(), number.data() + number.size(), value);
            range |= error == std::errc::result_out_of_range || value < 0 ||
                     value > static_cast<double>(field->most);
            wrong |= error != std::errc() && error != std::errc::result_out_of_range;
            fields.*std::get<std::optional<double> RecordLine::*>(field->member) = value;
            break;
          }
          case JsonKind::kBool:
            wrong |= kind != Kind::kTrue && kind != Kind::kFalse;
            fields.*std::get<bool RecordLine::*>(field->member) = kind == Kind::kTrue;
            break;
        }
      }
    }
    r.Blanks();
    if (r.Take('}')) break;
    if (!r.Take(',')) return LineVerdict::kNotRecord;
  }
  r.Blanks();
  if (r.i != line.size()) return LineVerdict::kNotRecord;
  bool start = seen[kEventField];
  if (start && fields.event != kStartEvent) return LineVerdict::kNotRecord;
  for (size_t f = 0; f < kRecordFieldCount; ++f)
    if ((start ? kRecordFields[f].start : kRecordFields[f].end) == Carried::kRequired && !seen[f])
      return LineVerdict::kNotRecord;
  if (wrong) return LineVerdict::kNotRecord;
  // A wall clock stepped during the upload can leave ended before started: the record still
  // counts, by its seconds and its start.
  if (range) return LineVerdict::kOutOfRange;
  return start ? LineVerdict::kStart : LineVerdict::kRecord;
}

}  // namespace record
