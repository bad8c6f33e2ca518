// No memory for the image. The address sanitizer needs far more address space than any limit
// here, so this test is built only without the sanitizers.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cli/fixtures.h"

namespace {

// The image buffer is the one large allocation of a run: with the address space held to
// what a run of a tiny file needs, plus far less than a mebibyte, only a large file finds
// no memory for its image.
TEST(Load, NoMemoryForTheImage) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/prlimit";
  TempDir dir;
  std::string tiny = dir.Write("tiny.hex", ":");
  std::string large = dir.Write("large.hex", PaddedTo(1048576));
  auto run_limited = [](long kib, const std::string& file) {
    return ::Run({"/usr/bin/prlimit", "--as=" + std::to_string(kib * 1024), kSkarn, file, kNoPort});
  };
  // The least address space, to 64 KiB, in which the tiny file loads.
  long low = 1024, high = 256 * 1024;
  ASSERT_EQ(run_limited(high, tiny).out, kCleanRun);
  while (high - low > 64) {
    long mid = (low + high) / 2;
    (run_limited(mid, tiny).out == kCleanRun ? high : low) = mid;
  }
  RunResult r = run_limited(high + 256, large);
  EXPECT_EQ(r.out, "Insufficient Memory!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
