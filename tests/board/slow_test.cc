// A board that never answers: 257 attempts of two seconds each, behind the label "slow".
#include <gtest/gtest.h>

#include "tests/board/harness.h"

namespace {

TEST(BoardSlow, SilentBoardIsGivenUpAfter257Attempts) {
  SKIP_WITHOUT_BOARDS();
  BoardRun r = UploadThroughSim(":00000001FF\n", {"--silent-sync", "all"}, "0", 700);
  std::string timeouts;
  for (int i = 0; i < 257; ++i) timeouts += kTimeOut;
  EXPECT_EQ(r.run.out, kHead + timeouts + kNoSync);
  EXPECT_EQ(r.received, std::string(257, ':'));
}

}  // namespace
