// Reading one record line: a flat JSON object whose fields are the ones the station writes.
#include <array>
#include <charconv>
#include <climits>
#include <cstring>

#include "report/report.h"

namespace {

// Days from 1970-01-01 to a civil date, for any year of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to begin in March, so January and February belong to the year before and a
  // leap day falls at the very end, where it shifts no later month.
  y -= m <= 2;
  // An era is the calendar's 400-year cycle of 146097 days. Subtracting 399 first makes the
  // division round down for negative years, which keeps yoe within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * k + 2) / 5 gives the days before month k counted from March: 31 for April (k = 1), 61
  // for May (k = 2). For 1970-01-01, k is 10 and doy 306; with era 4 and yoe 369, doe is 135080,
  // and 584388 + 135080 - 719468 is day 0.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Reads exactly n digits at text[i].
bool Digits(std::string_view text, size_t& i, int n, int& value) {
  // On failure i stays where it was, though value may already hold some of the digits.
  if (i + n > text.size()) return false;
  value = 0;
  for (int k = 0; k < n; ++k) {
    char c = text[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  i += n;
  return true;
}

// The fields a record holds. The last two are newer stations' (the percentage an upload
// reached, and why a port could not be opened); records without them are read alike.
enum Field {
  kPort,
  kNode,
  kDevice,
  kImage,
  kImageSha256,
  kImageBytes,
  kStarted,
  kEnded,
  kSeconds,
  kOutcome,
  kOk,
  kHost,
  // A line must have all the fields before this mark to be a record; those after it are optional.
  // It shares its value with kPercent, so the numbering has no hole.
  kRequiredFields,
  kPercent = kRequiredFields,
  kDiagnosis,
  kFields
};
// In the order of Field: FieldOf returns the index of a name as the field, so the two lists must
// change together.
constexpr std::string_view kFieldNames[kFields] = {
    "port",  "node",    "device",  "image", "image_sha256", "image_bytes", "started",
    "ended", "seconds", "outcome", "ok",    "host",         "percent",     "diagnosis"};

int FieldOf(std::string_view key) {
  for (int f = 0; f < kFields; ++f)
    if (kFieldNames[f] == key) return f;
  return -1;
}

// The bytes a JSON string holds as they are: not the quote, the backslash or a control.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up count as plain, so UTF-8 text passes through unchanged and its form is not
  // checked here.
  for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A JSON value as read: its kind and, for strings and numbers, its text.
enum class Kind { kString, kNumber, kTrue, kFalse, kNull };

// A cursor over one line. i never passes text.size(), which Word needs because substr throws
// beyond the end. String, Number and Hex4 may fail partway through, so after a failure the caller
// gives up the line or puts i back itself.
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

  static void AppendUtf8(std::string& out, uint32_t cp) {
    // cp is at most 0x10FFFF, the most a surrogate pair in String can give, so four bytes suffice.
    // U+00E9 takes two: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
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

  bool Hex4(uint32_t& value) {
    if (i + 4 > text.size()) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i++];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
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
      // The run stopped at the end, a control byte, a quote or a backslash. The first two make the
      // string invalid, since JSON wants controls escaped.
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
    // A leading zero ends the whole part, as JSON demands. In 012 the digits left over meet a
    // caller that wants a comma or a brace, and the line is refused.
    if (Take('0')) {
    } else if (i < text.size() && text[i] >= '1' && text[i] <= '9') {
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    } else {
      return false;
    }
    if (Take('.')) {
      size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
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
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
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
        // An object or an array ends up here too and fails in Number, which keeps records flat.
        kind = Kind::kNumber;
        return Number(number);
    }
  }
};

std::optional<long long> Integer(std::string_view number) {
  long long value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text must be used up, so 1.5 and 1e3 are no integers here; a number beyond long long
  // fails as well.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

bool IsHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<int64_t> ParseIsoTime(std::string_view text) {
  size_t i = 0;
  int year, month, day, hour = 0, minute = 0, second = 0, ms = 0;
  // Each separator is read after the check that i is inside the text, so the order of these tests
  // matters. A date alone is accepted and means midnight UTC.
  if (!Digits(text, i, 4, year) || i == text.size() || text[i++] != '-' ||
      !Digits(text, i, 2, month) || i == text.size() || text[i++] != '-' ||
      !Digits(text, i, 2, day))
    return std::nullopt;
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month's range is tested first because the month indexes kMonthDays.
  if (month < 1 || month > 12 || day < 1 ||
      day > kMonthDays[month - 1] + (month == 2 && IsLeap(year)))
    return std::nullopt;
  int64_t offset_minutes = 0;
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
        // Digits are weighted 100, 10, 1 and then 0, so those past the milliseconds are read but
        // dropped: .1239 gives 123.
        int scale = 100;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          ms += (text[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == digits) return std::nullopt;
      }
    }
    // Second 60, a leap second, is let through; in the sum below it becomes second 0 of the next
    // minute.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (i < text.size()) {
      if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
      } else if (text[i] == '+' || text[i] == '-') {
        int sign = text[i++] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!Digits(text, i, 2, oh)) return std::nullopt;
        if (i < text.size() && text[i] == ':') ++i;
        if (i < text.size() && !Digits(text, i, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
      }
    }
    if (i != text.size()) return std::nullopt;
  }
  // Local time is ahead of UTC by the offset, so the offset is taken off.
  // 2024-03-01T00:30:00.5+02:00 is on day 19783: 1709251200 + 1800 - 7200 = 1709245800 seconds,
  // which is 22:30 the day before, and 1709245800500 ms.
  int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                    offset_minutes * 60;
  return seconds * 1000 + ms;
}

std::string FormatIsoTime(int64_t ms) {
  // Both divisions round down, so times before 1970 keep a rest from 0 to 86399: -1 ms is second
  // -1, day -1 and rest 86399, shown as 1969-12-31T23:59:59Z. The milliseconds are dropped.
  int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  // The civil date of a day count.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The inverse of DaysFromCivil: the divisions take out the era's leap days so far, leaving 365
  // days to a year. Day 0 has doe 135080, and (135080 - 92 + 3 - 0) / 365 = 369, hence the
  // March-based year 1969.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m,
                d, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

// One pass over the line, with strings decoded straight into fields. Whatever the verdict, fields
// may be partly overwritten, and started_ms is set for kRecord alone, so use fields after that
// verdict only. Its strings carry over from call to call, which is why absent or null values are
// cleared below.
LineVerdict ParseRecordLine(std::string_view line, RecordFields& fields, std::string& scratch) {
  Reader r{line};
  bool seen[kFields] = {};
  bool unknown = false;
  bool wrong = false;  // a known field of the wrong kind
  // wrong and range are noted rather than returned at once, so the rest of the line is still read:
  // a line with port -1 that later breaks off is no record, not one out of range.
  bool range = false;
  std::optional<int64_t> started, ended;
  r.Blanks();
  if (!r.Take('{')) return LineVerdict::kNotRecord;
  r.Blanks();
  if (r.Take('}')) return LineVerdict::kNotRecord;
  while (true) {
    r.Blanks();
    if (!r.Take('"') || !r.String(scratch)) return LineVerdict::kNotRecord;
    int field = FieldOf(scratch);
    r.Blanks();
    if (!r.Take(':')) return LineVerdict::kNotRecord;
    r.Blanks();
    Kind kind;
    std::string_view number;
    // Strings that are kept go straight to fields. The rest land in scratch, overwriting the key,
    // which is why the key was looked up first; started and ended are read back from there.
    std::string* out = &scratch;
    switch (field) {
      case kHost:
        out = &fields.host;
        break;
      case kDevice:
        out = &fields.device;
        break;
      case kImage:
        out = &fields.image;
        break;
      case kImageSha256:
        out = &fields.image_sha256;
        break;
      case kOutcome:
        out = &fields.outcome;
        break;
      case kDiagnosis:
        out = &fields.diagnosis;
        break;
      default:
        break;
    }
    if (!r.Value(kind, *out, number)) return LineVerdict::kNotRecord;
    if (field < 0) {
      unknown = true;
    } else {
      // A known field given twice makes the line invalid; the later value does not win.
      if (seen[field]) return LineVerdict::kNotRecord;
      seen[field] = true;
      switch (field) {
        case kPort:
          if (kind != Kind::kNumber) {
            wrong = true;
          } else if (std::optional<long long> port = Integer(number)) {
            // -1 or 3000000000 is a port out of range, while 1.5 is a wrong field.
            if (*port < 0 || *port > INT_MAX)
              range = true;
            else
              fields.port = static_cast<int>(*port);
          } else {
            wrong = true;
          }
          break;
        case kImageBytes:
          wrong |= kind != Kind::kNumber || !Integer(number);
          break;
        case kSeconds:
          if (kind != Kind::kNumber) {
            wrong = true;
          } else {
            auto [end, error] =
                std::from_chars(number.data(), number.data() + number.size(), fields.seconds);
            if (error != std::errc()) wrong = true;
            range |= fields.seconds < 0;
          }
          break;
        case kStarted:
        case kEnded:
          if (kind != Kind::kString) {
            wrong = true;
          } else {
            std::optional<int64_t> t = ParseIsoTime(scratch);
            // A time that does not parse counts as out of range and leaves its optional empty.
            range |= !t;
            (field == kStarted ? started : ended) = t;
          }
          break;
        case kOk:
          wrong |= kind != Kind::kTrue && kind != Kind::kFalse;
          fields.ok = kind == Kind::kTrue;
          break;
        case kDevice:
          // Value writes no string for null, so the device of an earlier line would remain.
          if (kind == Kind::kNull) fields.device.clear();
          wrong |= kind != Kind::kString && kind != Kind::kNull;
          break;
        case kPercent:
          wrong |= kind != Kind::kNumber && kind != Kind::kNull;
          break;
        case kDiagnosis:
          if (kind == Kind::kNull) fields.diagnosis.clear();
          wrong |= kind != Kind::kString && kind != Kind::kNull;
          break;
        default:  // node, image, image_sha256, outcome, host
          wrong |= kind != Kind::kString;
          break;
      }
    }
    r.Blanks();
    if (r.Take('}')) break;
    if (!r.Take(',')) return LineVerdict::kNotRecord;
  }
  r.Blanks();
  if (r.i != line.size()) return LineVerdict::kNotRecord;
  // This verdict comes before the checks for missing and wrong fields, so it wins over them.
  if (unknown) return LineVerdict::kUnknownField;
  if (!seen[kDiagnosis]) fields.diagnosis.clear();
  for (int f = 0; f < kRequiredFields; ++f)
    if (!seen[f]) return LineVerdict::kNotRecord;
  if (wrong || !IsHexDigest(fields.image_sha256)) return LineVerdict::kNotRecord;
  // By now wrong has ruled out times that are not strings, and range is tested first to rule out
  // those that did not parse, so both optionals hold a value when compared. Equal times pass.
  if (range || *ended < *started) return LineVerdict::kOutOfRange;
  fields.started_ms = *started;
  return LineVerdict::kRecord;
}
