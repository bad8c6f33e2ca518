// What the station writes into a record line and the report reads back, in one place for
// both: the outcome of an upload the station cut short, and which bytes of a string are
// well-formed UTF-8 (the rest, as in paths, are escaped byte by byte).
#pragma once

#include <cstddef>
#include <string_view>

// The outcome of an upload the station ended before skarn told one of its own.
inline constexpr std::string_view kCutShortOutcome = "(cut short by skarn-station)";

// Length of the well-formed UTF-8 sequence of two to four bytes at text[i], or 0.
inline size_t Utf8Length(std::string_view text, size_t i) {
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
