// The record scan as the operator sees it: the lines for a damaged file, the question that
// follows them, and the answer, which only an operator at a terminal is asked for.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cli/fixtures.h"

namespace {

struct ScanCase {
  const char* name;
  std::string hex;
  std::string lines;  // the scan's own lines; empty for a clean file
};

// Each damage is made in one record of the clean file, so the record numbers are known:
// 1 extended address, 2 and 3 and 4 data, 5 end of file.
const ScanCase kScanCases[] = {
    {"clean", kCleanHex, ""},
    {"checksum off by one in a middle record", Replace(kCleanHex, "4701EF", "4701EE"),
     "** Checksum error on line 3\n"},
    {"checksum wrong in the last record", Replace(kCleanHex, "01FF", "01FE"),
     "** Checksum error on line 5\n"},
    {"odd digit count before another record", Replace(kCleanHex, "7A1E\n", "7A1\n"),
     "** Error on line 2\n"},
    {"bad sum, then a record of one digit", Replace(kCleanHex, "7A1E\n", "7A1F\n:0\n"),
     "** Checksum error on line 2\n** Error on line 3\n"},
    {"lower-case digits are dropped", Replace(kCleanHex, "7A1E", "7a1e"),
     "** Checksum error on line 2\n"},
    {"two record marks in a row", Replace(kCleanHex, ":0300", "::0300"), "** Error on line 2\n"},
};

std::string Refused(const std::string& lines) {
  return kLoaded + lines + kQuestion + kExiting;
}

// Standard input is not a terminal here, so no answer is read and the port is never
// reached; the same holds for every way of writing the line ends.
TEST(Scan, ReportsRecordsByNumberWhateverTheLineEnds) {
  for (const ScanCase& c : kScanCases) {
    for (const LineForm& form : kLineForms) {
      SCOPED_TRACE(std::string(c.name) + ", " + form.name);
      TempDir dir;
      RunResult r = ::Run({kSkarn, dir.Write("fw.hex", form.apply(c.hex)), kNoPort});
      EXPECT_EQ(r.out, c.lines.empty() ? kCleanRun : Refused(c.lines));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
}

const ScanCase& kDamaged = kScanCases[1];

TEST(Scan, AnswerIsNotReadWhenStandardInputIsNoTerminal) {
  TempDir dir;
  std::string hex = dir.Write("fw.hex", kDamaged.hex);
  int answer = open(dir.Write("answer", "y\n").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(answer, 0);
  RunResult r = ::Run({kSkarn, hex, kNoPort}, InputFrom(answer));
  // The tool shares this open file, so any read it made would have moved the offset.
  EXPECT_EQ(lseek(answer, 0, SEEK_CUR), 0);
  close(answer);
  EXPECT_EQ(r.out, Refused(kDamaged.lines));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The operator's answer, typed ahead on the terminal. Going on skips only the line that
// would claim the checksums were good.
TEST(Scan, OperatorAtATerminalDecides) {
  const std::string go_on = kLoaded + kDamaged.lines + kQuestion + kProceed + kNoPortLine;
  const std::string stop = Refused(kDamaged.lines);
  const struct {
    const char* typed;
    std::string out;
  } cases[] = {
      {"y\n", go_on}, {"Y\n", go_on},  {"n\n", stop},
      {"\n", stop},   {"yes\n", stop}, {"\x04", stop},  // ^D: end of input
  };
  TempDir dir;
  std::string hex = dir.Write("fw.hex", kDamaged.hex);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.typed)));
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    std::string typed = c.typed;
    ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
    RunResult r = ::Run({kSkarn, hex, kNoPort}, InputFrom(terminal));
    close(terminal);
    close(master);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
