// The real skarn-report's output on hostile record files: the picture parses as XML whatever
// the names hold, and the text holds nothing a terminal would take as a control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "io/text.h"
#include "tests/report/output.h"
#include "tests/report/picture.h"

using namespace record;

namespace {

// Names holding what neither XML nor a terminal may take as it is: the two non-characters,
// C0 and C1 controls, a lone CSI byte (not UTF-8: the record gives the byte back), a turn-around
// mark, a name fine as it is, and markup (the last, so its image path is the one shown).
std::string HostileShift() {
  std::string text;
  const std::string names[] = {"line\xef\xbf\xbe-\xef\xbf\xbf",
                               "line\x01\x1b[2J",
                               "line\x9b"
                               "31m",
                               "line-\xe2\x80\xae"
                               "a",
                               "r\xc3\xa9seau-\xe6\x97\xa5",
                               "line\xc2\x85<&>\""};
  TestRecord t;
  for (const std::string& name : names) {
    for (int port = 0; port < 3; ++port) {
      t.host = name;
      t.port = port;
      t.image = "/srv/" + name + ".hex";
      t.outcome = port == 2 ? "Upload\x1b[31m Failed!\xc2\x9b" : "Success!";
      t.started_ms += 3600000 / 4;
      text += EndLine(t);
    }
  }
  return text;
}

TEST(ReportOutput, ThePictureParsesWhateverTheNamesHold) {
  if (std::string why = ToolsMissing(); !why.empty()) {
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  TempDir dir;
  std::string svg = dir.path() + "/shift.svg";
  RunResult r = Report({"--svg", svg, dir.Write("uploads.jsonl", HostileShift())});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("total: 18 uploads, 12 ok, 6 failed"), std::string::npos) << r.out;
  EXPECT_EQ(XmlFaults(svg), "");
  std::string why;
  EXPECT_TRUE(Rendered(svg, dir.path() + "/shift.png", why)) << why;
  // Replaced, not dropped: a name keeps its length.
  EXPECT_NE(ReadFile(svg).find(">line\xef\xbf\xbd-\xef\xbf\xbd</text>"), std::string::npos);
}

TEST(ReportOutput, TheTextHoldsOnlyPrintableUtf8) {
  TempDir dir;
  RunResult r = Report({dir.Write("uploads.jsonl", HostileShift())});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = out[i];
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) continue;
    size_t n = io::Utf8Length(out, i);
    ASSERT_GT(n, 0u) << "byte " << i << ": " << out;
    EXPECT_FALSE(c == 0xC2 && static_cast<unsigned char>(out[i + 1]) < 0xA0) << "a C1 control";
    EXPECT_NE(out.substr(i, 3), "\xe2\x80\xae") << "a turn-around mark";
    i += n - 1;
  }
  EXPECT_NE(out.find("\n  line\\x01\\x1b[2J "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  line\\x9b31m "), std::string::npos) << out;
  EXPECT_NE(out.find("1 Upload\\x1b[31m Failed!\\u009b\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/srv/line\\u0085<&>\".hex\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  r\xc3\xa9seau-\xe6\x97\xa5 "), std::string::npos) << out;
}

}  // namespace
