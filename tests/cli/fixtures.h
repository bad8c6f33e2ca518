// What the end-to-end tests share: the files and lines they use.
// Starting the tool and waiting for it is tests/support/process.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/lines.h"
#include "tests/support/process.h"

inline const std::string kExamples = SKARN_EXAMPLES;

// A port whose node no machine has, so a run that reaches the port ends with one known line.
inline const std::string kNoPort = "2147483647";
inline const std::string kNoPortLine = OpenError("/dev/ttyM2147483647");

// What a clean file prints when the port does not exist.
inline const std::string kCleanRun = kHead + kNoPortLine;

// Five records with correct checksums, LF line ends, ending with the end-of-file record.
inline const std::string kCleanHex =
    ":020000040000FA\n"
    ":0300300002337A1E\n"
    ":080100002146013601214701EF\n"
    ":0801080036007EFE09D2190148\n"
    ":00000001FF\n";

// Replaces every occurrence of `from` in text.
inline std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The same records written with other line ends and blanks; every form must load the same.
struct LineForm {
  const char* name;
  std::string (*apply)(const std::string& lf_text);
};

inline const std::vector<LineForm> kLineForms = {
    {"LF", [](const std::string& t) { return t; }},
    {"CR LF", [](const std::string& t) { return Replace(t, "\n", "\r\n"); }},
    {"one line", [](const std::string& t) { return Replace(t, "\n", ""); }},
    {"blank lines and blanks", [](const std::string& t) { return Replace(t, "\n", " \t\r\n\n"); }},
};

// Options for Run with `in` as standard input: a pipe or a terminal.
inline RunOptions InputFrom(int in) {
  RunOptions options;
  options.stdin_fd = in;
  return options;
}

// A clean file padded with line ends to size bytes.
inline std::string PaddedTo(size_t size) {
  return kCleanHex + std::string(size - kCleanHex.size(), '\n');
}
