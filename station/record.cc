// The record: one JSON object per line for every upload that ends.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "station/station.h"

std::string IsoTime(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  unsigned char c = text[i];
  size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c >= 0xF5 || length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  unsigned char d = text[i + 1];
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
      (c == 0xF4 && d >= 0x90))
    return 0;
  return length;
}

// A JSON string. Paths are bytes, not text: a byte that is not part of well-formed UTF-8
// is written as the code point of the same number, so the line stays valid JSON.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      quoted += char(c);
    } else if (size_t length = c >= 0x80 ? Utf8Length(text, i) : 0) {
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

}  // namespace

std::string RecordJson(const Record& record, const Image& image, const std::string& host) {
  double seconds = std::chrono::duration<double>(record.ended - record.started).count();
  char number[32];
  std::snprintf(number, sizeof number, "%.3f", seconds);
  std::string line = "{\"port\":" + std::to_string(record.port);
  line += ",\"node\":" + Quote(record.node);
  line += ",\"device\":" + (record.device ? Quote(*record.device) : std::string("null"));
  line += ",\"image\":" + Quote(image.path);
  line += ",\"image_sha256\":" + Quote(image.sha256);
  line += ",\"image_bytes\":" + std::to_string(image.bytes);
  line += ",\"started\":" + Quote(IsoTime(record.started));
  line += ",\"ended\":" + Quote(IsoTime(record.ended));
  line += ",\"seconds\":" + std::string(number);
  line += ",\"outcome\":" + Quote(record.outcome);
  line += ",\"ok\":" + std::string(record.outcome == kSuccessLine ? "true" : "false");
  line += ",\"host\":" + Quote(host);
  return line + "}\n";
}

// One write: with O_APPEND the kernel puts the whole line at the end of the file at once, so
// stations sharing a file never interleave inside a line. A short write (a full disk) leaves
// a torn line; it is reported, never completed by a second write that could land elsewhere.
bool AppendRecord(int fd, const std::string& line) {
  ssize_t written;
  do {
    written = write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return false;
  if (static_cast<size_t>(written) != line.size()) {
    errno = ENOSPC;
    return false;
  }
  return fdatasync(fd) == 0;
}
