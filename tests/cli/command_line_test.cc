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

// The port argument is read like "%d", but a number out of range saturates instead of
// wrapping round to some other port.
struct PortCase {
  std::string name;
  std::string arg;
  std::string node;
};

void PrintTo(const PortCase& c, std::ostream* os) {
  *os << '"' << c.arg << '"';
}

class PortArgument : public testing::TestWithParam<PortCase> {};

TEST_P(PortArgument, NamesTheNode) {
  const PortCase& c = GetParam();
  // Only nodes that no machine has give a known last line; a real port would be opened.
  if (std::filesystem::exists(c.node)) GTEST_SKIP() << c.node << " exists here";
  TempDir dir;
  std::string hex = dir.Write("fw.hex", kCleanHex);
  RunResult r = ::Run({kSkarn, hex, c.arg});
  EXPECT_EQ(r.out, kHead + OpenError(c.node));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, PortArgument,
    testing::Values(PortCase{"Overflow", "99999999999", "/dev/ttyM2147483647"},
                    PortCase{"JustPastMax", "2147483648", "/dev/ttyM2147483647"},
                    PortCase{"NegativeOverflow", "-99999999999", "/dev/ttyM-2147483648"},
                    PortCase{"Min", "-2147483648", "/dev/ttyM-2147483648"},
                    PortCase{"MinusOne", "-1", "/dev/ttyM-1"},
                    PortCase{"BlanksSignAndTrailer", " \t+2147483647x", "/dev/ttyM2147483647"},
                    PortCase{"DigitThenLetter", "3x", "/dev/ttyM3"},
                    PortCase{"Letters", "abc", "/dev/ttyM0"}, PortCase{"Empty", "", "/dev/ttyM0"}),
    [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

}  // namespace
