// Text from outside (skarn's output, a path, a record's field) made safe to show on a
// terminal, for every program of the tree.
//
//   Utf8Length  the length of the well-formed UTF-8 sequence at a byte, or 0; CodePoint its
//               character.
//   Printable   bytes as a terminal may be given them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace io {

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

// The code point of the well-formed UTF-8 sequence of n bytes at text[i].
uint32_t CodePoint(std::string_view text, size_t i, size_t n);
// A character a terminal does not show as itself (a C1 control, a mark that turns the text's
// direction around (U+061C among them), a line or paragraph separator, the byte-order mark,
// U+FFFE and U+FFFF): Printable escapes it, the report's picture replaces it.
bool Unshown(uint32_t code_point);

enum class Utf8 {
  kEscaped,  // every byte past ASCII as \xHH: one byte shown is one column
  kShown,    // well-formed UTF-8 as it is, where the terminal shows the character
};

// Printable ASCII as it is and the backslash as \\; a control character or any other byte
// as \xHH; with Utf8::kShown a well-formed UTF-8 character as it is, unless a terminal does
// not show it as itself (Unshown): that one as \uHHHH. Nothing shown can move
// the cursor or change the terminal, and what is shown reads back to the bytes.
std::string Printable(std::string_view bytes, Utf8 utf8);

}  // namespace io
