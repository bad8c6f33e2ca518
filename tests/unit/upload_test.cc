// The port argument.
#include <gtest/gtest.h>

#include <climits>

#include "upload/upload.h"

namespace {

TEST(ParsePort, ReadsLikePercentDAndSaturates) {
  struct Case {
    const char* text;
    int port;
  };
  // ParsePort caps the magnitude at 2147483648 inside its digit loop, so 26 digits cannot overflow
  // long long; negated, that cap is exactly INT_MIN, otherwise it drops to INT_MAX. In "- 5" the
  // blank stops reading before any digit.
  const Case cases[] = {
      {"2", 2},
      {"", 0},
      {"abc", 0},
      {"3x", 3},
      {" +7", 7},
      {"-1", -1},
      {"\t\n5", 5},
      {"007", 7},
      {"+", 0},
      {"-", 0},
      {"- 5", 0},
      {"+-3", 0},
      {"x3", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {" \t+2147483647x", INT_MAX},
      {"99999999999", INT_MAX},
      {"99999999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
