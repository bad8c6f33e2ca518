// The picture, for its tests: its numbers found in its text, its XML checked by xmllint,
// and its pixels as a real renderer draws it (PNG by rsvg-convert, read back through
// pngtopnm).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

// Each match of the pattern's first group.
inline std::vector<std::string> All(const std::string& svg, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[1]);
  return found;
}

struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> At(int x, int y) const {
    size_t i = 3 * (size_t(y) * size_t(width) + size_t(x));
    return {uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
  }
};

inline std::optional<Picture> ReadPpm(const std::string& bytes) {
  Picture p;
  int max = 0, used = 0;
  if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &max, &used) != 3 ||
      max != 255)
    return std::nullopt;
  p.rgb = bytes.substr(size_t(used) + 1);
  if (p.rgb.size() != size_t(p.width) * size_t(p.height) * 3) return std::nullopt;
  return p;
}

inline bool Near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 8) return false;
  return true;
}

// Why xmllint or the renderer's tools cannot run, or empty when they can.
inline std::string ToolsMissing() {
  for (const char* tool : {"/usr/bin/xmllint", "/usr/bin/rsvg-convert", "/usr/bin/pngtopnm"})
    if (access(tool, X_OK) != 0)
      return std::string(tool) +
             " is not installed (libxml2-utils, librsvg2-bin, netpbm in tools/packages)";
  return "";
}

// What xmllint says of the file at `svg`: empty when it is well-formed XML.
inline std::string XmlFaults(const std::string& svg) {
  RunResult lint = ::Run({"/usr/bin/xmllint", "--noout", svg});
  return lint.status == 0 ? lint.err : "status " + std::to_string(lint.status) + ": " + lint.err;
}

// The SVG file at `svg` drawn at its own size into `png`, and its pixels; nothing, with why,
// when either tool fails.
inline std::optional<Picture> Rendered(const std::string& svg, const std::string& png,
                                       std::string& why) {
  RunResult drawn = ::Run({"/usr/bin/rsvg-convert", "-o", png, svg});
  if (drawn.status != 0) {
    why = "rsvg-convert: " + drawn.err;
    return std::nullopt;
  }
  RunOptions from_png;
  int fd = open(png.c_str(), O_RDONLY);
  from_png.stdin_fd = fd;
  RunResult ppm = ::Run({"/usr/bin/pngtopnm"}, from_png);
  close(fd);
  std::optional<Picture> p = ppm.status == 0 ? ReadPpm(ppm.out) : std::nullopt;
  if (!p) why = "pngtopnm: " + ppm.err;
  return p;
}
