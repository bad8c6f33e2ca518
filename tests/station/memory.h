// The memory a HEX text fills, read by the tests on their own: one record a line (CR LF or
// LF, lines that do not begin with ':' skipped), data records placed by the extended segment
// and extended linear address records, up to the end-of-file record. A record whose checksum
// is wrong fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

inline std::map<uint64_t, int> DecodeMemory(const std::string& text) {
  std::map<uint64_t, int> memory;
  uint64_t base = 0;
  bool linear = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != ':') continue;
    std::vector<int> bytes;
    for (size_t i = 1; i + 1 < line.size(); i += 2)
      bytes.push_back(std::stoi(line.substr(i, 2), nullptr, 16));
    int sum = 0;
    for (int b : bytes) sum += b;
    EXPECT_EQ(sum & 0xFF, 0) << "checksum of " << line;
    EXPECT_EQ(bytes.size(), bytes.empty() ? 0 : size_t(bytes[0]) + 5) << line;
    if (bytes.size() < 5) continue;
    uint64_t offset = uint64_t(bytes[1]) << 8 | bytes[2];
    int type = bytes[3];
    if (type == 1) break;
    if (type == 2 || type == 4) {
      linear = type == 4;
      base = (uint64_t(bytes[4]) << 8 | bytes[5]) << (linear ? 16 : 4);
    }
    if (type != 0) continue;
    for (size_t i = 0; i < size_t(bytes[0]); ++i)
      memory[base + (linear ? offset + i : (offset + i) & 0xFFFF)] = bytes[4 + i];
  }
  return memory;
}
