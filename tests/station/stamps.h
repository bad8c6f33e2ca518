// The station's plain lines start with a UTC time stamp; the tests compare what follows it.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

// The lines without their time stamps, each checked to have one.
inline std::vector<std::string> Untimed(const std::vector<std::string>& lines) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::vector<std::string> rest;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    rest.push_back(std::regex_replace(line, stamp, ""));
  }
  return rest;
}
