// No amplification: a record file's report takes memory by its sockets, never by the length
// of a name times the number of rows. The address sanitizer needs far more address space than
// the limit here, so this test is built only without the sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/report/output.h"

namespace {

TEST(ReportMemory, AHugeHostAmongShortOnesUnderAnAddressSpaceLimit) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/prlimit";
  TempDir dir;
  // One record with a 65,000-character host among 20,000 short ones: about 7 MB. Padding
  // every row to the long name made 1.3 GB of text.
  std::string huge(65000, 'h');
  std::string records = dir.Write("uploads.jsonl", HostsAndALine({huge}, 20000));
  std::string svg = dir.path() + "/shift.svg";
  RunResult r =
      Report({"--svg", svg, records}, {}, {"/usr/bin/prlimit", "--as=" + std::to_string(96 << 20)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\n  " + std::string(report::kNameColumn - 3, 'h') + "...     0        1 "),
            std::string::npos);
  EXPECT_NE(
      r.out.find("\n  line-a" + std::string(report::kNameColumn - 6, ' ') + "    15     1250 "),
      std::string::npos);
  EXPECT_LT(r.out.size(), 4000u);
  EXPECT_LT(ReadFile(svg).size(), 40000u);
}

TEST(ReportMemory, ManyDistinctHostsUnderAnAddressSpaceLimit) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/prlimit";
  TempDir dir;
  std::vector<std::string> hosts;
  for (int i = 0; i < 100000; ++i) hosts.push_back("host-" + std::to_string(i));
  std::string records = dir.Write("uploads.jsonl", HostsAndALine(hosts, 0));
  std::string svg = dir.path() + "/hosts.svg";
  RunResult r = Report({"--svg", svg, records}, {},
                       {"/usr/bin/prlimit", "--as=" + std::to_string(256 << 20)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  host-99999  "), std::string::npos);
  EXPECT_NE(r.out.find("total: 100000 uploads, 100000 ok"), std::string::npos);
  std::string drawing = ReadFile(svg);
  EXPECT_LT(drawing.size(), 100000u);
  EXPECT_NE(drawing.find(">Drawn: 15 of 100000 hosts, those with a socket that stands out"),
            std::string::npos);
}

}  // namespace
