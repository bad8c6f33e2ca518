// A board that never answers: 257 attempts of two seconds each, behind the label "slow".
#include <gtest/gtest.h>

#include "tests/board/harness.h"

namespace {

TEST(BoardSlow, SilentBoardIsGivenUpAfter257Attempts) {
  SKIP_WITHOUT_BOARDS();
  SkarnLaunch launch;
  // Every attempt waits out the reply wait; the rest is time to spare on a loaded machine.
  launch.limit = 257 * kReplyWait + 3 * kHang;
  BoardRun r = UploadThroughSim(":00000001FF\n", {"--silent-sync", "all"}, "0", launch);
  std::string timeouts;
  for (int i = 0; i < 257; ++i) timeouts += kTimeOut;
  EXPECT_EQ(r.run.out, kHead + timeouts + kNoSync);
  EXPECT_EQ(r.received, std::string(257, ':'));
}

}  // namespace
