/*
 * Derives variants of HEX text for the tests: other line ends, replaced substrings and padding to
 * a given size.
 */
#include "tests/cli/fixtures.h"

const std::vector<LineForm> kLineForms = {
    {"LF", [](const std::string& t) { return t; }},
    {"CR LF", [](const std::string& t) { return Replace(t, "\n", "\r\n"); }},
    {"one line", [](const std::string& t) { return Replace(t, "\n", ""); }},
    {"blank lines and blanks", [](const std::string& t) { return Replace(t, "\n", " \t\r\n\n"); }},
};

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// size must be at least kCleanHex.size(); a smaller one wraps the unsigned subtraction to a huge
// count.
std::string PaddedTo(size_t size) {
  return kCleanHex + std::string(size - kCleanHex.size(), '\n');
}
