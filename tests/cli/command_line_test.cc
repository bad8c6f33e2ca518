// The command line: the argument count, the file argument that cannot be read as a file,
// and the port argument.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/cli/fixtures.h"

namespace {

// A FIFO that no one writes to: opening it for reading blocks, so a run that so much as
// opens it hangs instead of printing.
TEST(CommandLine, WrongArgumentCountPrintsUsageWithoutTouchingTheFile) {
  TempDir dir;
  std::string fifo = dir.path() + "/fw.hex";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const std::vector<std::vector<std::string>> argvs = {
      {kSkarn},
      {kSkarn, fifo},
      {kSkarn, fifo, kNoPort, "extra"},
  };
  for (const auto& argv : argvs) {
    SCOPED_TRACE(argv.size() - 1);
    RunResult r = ::Run(argv);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(CommandLine, FileThatCannotBeOpenedIsReportedOnStandardErrorOnly) {
  TempDir dir;
  const std::vector<std::string> paths = {
      dir.path() + "/no such file.hex",
      dir.path(),  // a directory opens, but is no file to load
      "",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    RunResult r = ::Run({kSkarn, path, kNoPort});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot open " + path + ".\n");
    EXPECT_EQ(r.status, 0);
  }
}

// How the port argument is read is the unit tests' table; this shows it reaching the node's
// name in the real tool. A number out of range saturates instead of wrapping round to some
// other port.
TEST(CommandLine, PortArgumentNamesTheNode) {
  const std::string node = "/dev/ttyM-2147483648";
  // Only a node that no machine has gives a known last line; a real port would be opened.
  if (std::filesystem::exists(node)) GTEST_SKIP() << node << " exists here";
  TempDir dir;
  std::string hex = dir.Write("fw.hex", kCleanHex);
  RunResult r = ::Run({kSkarn, hex, "-99999999999"});
  EXPECT_EQ(r.out, kHead + OpenError(node));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
