// Bytes made safe to show on a terminal.
#include "io/text.h"

#include <cstdint>
#include <cstdio>

namespace io {

uint32_t CodePoint(std::string_view text, size_t i, size_t n) {
  uint32_t cp = static_cast<unsigned char>(text[i]) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

// The C1 controls are among them as a terminal may take one as the start of an escape.
bool Unshown(uint32_t cp) {
  return cp <= 0x9F || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

std::string Printable(std::string_view bytes, Utf8 utf8) {
  std::string out;
  out.reserve(bytes.size());
  char escape[16];
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = bytes[i];
    size_t n = utf8 == Utf8::kShown && c >= 0x80 ? Utf8Length(bytes, i) : 0;
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else if (n == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else if (uint32_t cp = CodePoint(bytes, i, n); Unshown(cp)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out += escape;
      i += n - 1;
    } else {
      out.append(bytes.substr(i, n));
      i += n - 1;
    }
  }
  return out;
}

}  // namespace io
