// The report's numbers and its output without files: the yield, the failures by kind, the
// upload times in fixed memory, the text as a terminal may show it, and the picture's bars.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "report/report.h"
#include "report/svg.h"
#include "report/table.h"
#include "tests/report/picture.h"
#include "tests/report/records.h"

using namespace record;
using namespace report;

namespace {

struct Upload {
  int port = 0;
  std::string outcome = "Success!";
  double seconds = 600;
  std::string diagnosis;
  std::string host = "line-a";
  int64_t started_ms = 1797584400000;  // 2026-12-18T09:00:00Z
};

Tally TallyOf(const std::vector<Upload>& uploads) {
  Tally tally;
  for (const Upload& u : uploads) {
    RecordLine f;
    f.host = u.host;
    f.port = u.port;
    f.outcome = u.outcome;
    f.ok = u.outcome == "Success!";
    f.seconds = u.seconds;
    f.diagnosis = u.diagnosis;
    f.started_ms = u.started_ms;
    f.image = "/srv/fw/blink.hex";
    f.image_sha256 = std::string(64, 'a');
    AddRecord(tally, f);
  }
  return tally;
}

Upload On(int port, std::string outcome = "Success!") {
  Upload u;
  u.port = port;
  u.outcome = std::move(outcome);
  return u;
}

std::vector<Upload> Repeat(int n, Upload u) {
  return std::vector<Upload>(static_cast<size_t>(n), u);
}
std::vector<Upload> operator+(std::vector<Upload> a, const std::vector<Upload>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kCutShort(kCutShortOutcome);

// The row of a port in the printed report.
std::string RowOf(const std::string& text, int port) {
  std::smatch m;
  std::regex row("\n[ !] line-a +" + std::to_string(port) + "  [^\n]*\n");
  return std::regex_search(text, m, row) ? m.str().substr(1) : "";
}

TEST(ReportYield, CutShortUploadsAreNeitherOkNorFailed) {
  Upload ok, failed, cut;
  failed.outcome = "Upload Failed!";
  cut.outcome = kCutShort;
  auto on = [](int port, Upload u) {
    u.port = port;
    return u;
  };
  // Port 0: 3 ok and 1 cut short. Port 1: a stopped batch, only cut short. Port 2: 1 ok,
  // 1 failed, 2 cut short.
  Summary s = [&] {
    Tally t = TallyOf(Repeat(3, on(0, ok)) + Repeat(1, on(0, cut)) + Repeat(2, on(1, cut)) +
                      Repeat(1, on(2, ok)) + Repeat(1, on(2, failed)) + Repeat(2, on(2, cut)));
    return Summarise(t);
  }();
  std::string text = ReportText(s);
  EXPECT_NE(RowOf(text, 0).find(" 0          1  100.0%"), std::string::npos) << text;
  EXPECT_NE(RowOf(text, 1).find(" 0          2       -"), std::string::npos) << text;
  EXPECT_NE(RowOf(text, 2).find(" 1          2   50.0%"), std::string::npos) << text;
  EXPECT_NE(text.find("aaaaaaaaaaaa       10   80.0%"), std::string::npos) << text;
  EXPECT_NE(text.find("total: 10 uploads, 4 ok, 1 failed, 5 cut short, yield 80.0%"),
            std::string::npos)
      << text;
  EXPECT_EQ(YieldOf(0, 0), std::nullopt);

  // The picture's bar is the same yield: port 2's at half of the axis, which runs from 0.
  std::string svg = ReportSvg(s);
  EXPECT_NE(svg.find("height=\"85.00\" fill=\"#4c78a8\""), std::string::npos) << svg;
  // Port 1's socket has no bar, only a "-".
  EXPECT_NE(svg.find(">-</text>"), std::string::npos);
}

TEST(ReportFailures, OpenErrorsGroupByWhatStandsInTheWay) {
  const std::string open = "Error opening device : /dev/ttyM3";
  Upload held1, held2, denied1, denied2, missing, plain, other;
  held1.outcome = held2.outcome = denied1.outcome = denied2.outcome = missing.outcome =
      plain.outcome = open;
  held1.diagnosis = "held by pid 4242 (minicom)";
  held2.diagnosis = "held by pid 977 (screen)";
  denied1.diagnosis = "permission denied (group dialout grants it)";
  denied2.diagnosis = "permission denied (mode 0600)";
  missing.diagnosis = "node missing";
  other.outcome = "Upload Failed!";
  other.diagnosis = "node missing";  // only an open error is told apart by it
  // A node missing or held by another program: the board got nothing, which is no failure.
  struct Case {
    std::vector<Upload> uploads;
    std::string top;
    long count;
    long not_started;
  } cases[] = {
      {Repeat(2, held1) + Repeat(2, held2) + Repeat(3, denied1), open + " (permission denied)", 3,
       4},
      {Repeat(2, denied1) + Repeat(2, denied2) + Repeat(3, missing), open + " (permission denied)",
       4, 3},
      {Repeat(2, missing) + Repeat(1, held1) + Repeat(1, plain), open, 1, 3},
      {Repeat(2, other) + Repeat(1, missing), "Upload Failed!", 2, 1},
      // A tie goes to the outcome first in byte order, whatever the order of the records.
      {Repeat(2, other) + Repeat(2, plain), open, 2, 0},
      {Repeat(2, plain) + Repeat(2, other), open, 2, 0},
  };
  for (const Case& c : cases) {
    Tally t = TallyOf(c.uploads);
    Summary s = Summarise(t);
    ASSERT_EQ(s.ports.size(), 1u);
    EXPECT_EQ(s.ports[0].top_failure, c.top);
    EXPECT_EQ(s.ports[0].top_failure_count, c.count) << c.top;
    EXPECT_EQ(s.not_started, c.not_started) << c.top;
    EXPECT_EQ(s.ports[0].failed + s.ports[0].ok, s.ports[0].uploads) << c.top;
  }
}

// A record of boards that all got nothing holds no upload: no socket, no yield, nothing named,
// and its times are still the record's.
TEST(ReportFailures, ARecordOfBoardsNotStartedHoldsNoUpload) {
  std::vector<Upload> uploads;
  for (int port = 0; port < 4; ++port)
    for (int k = 0; k < 30; ++k) {
      Upload u;
      u.port = port;
      u.outcome = port == 3 ? "(serial numbers 1-9 used up)"
                            : "(not started: another program has the port open)";
      u.diagnosis = port == 3 ? "" : "held by pid 717 (cat)";
      u.started_ms += k * 1000;
      uploads.push_back(u);
    }
  Tally t = TallyOf(uploads);
  Summary s = Summarise(t);
  EXPECT_TRUE(s.ports.empty());
  EXPECT_EQ(s.uploads, 0);
  EXPECT_EQ(s.not_started, 120);
  EXPECT_EQ(s.first_ms, 1797584400000);
  EXPECT_EQ(s.last_ms, 1797584400000 + 29000);
}

TEST(ReportFailures, OutcomesHeldInBoundedMemory) {
  // A port with thousands of different outcomes, some of them huge: a bounded number of
  // keys, each bounded, and the common one still on top.
  std::vector<Upload> uploads = Repeat(100, On(0, "Upload Failed!"));
  for (int i = 0; i < 5000; ++i)
    uploads.push_back(On(0, std::to_string(i) + std::string(i % 2 ? 10 : 60000, 'x')));
  Tally t = TallyOf(uploads);
  const PortTally& port = t.ports.begin()->second;
  EXPECT_LE(port.failures.size(), kMostOutcomes + 1);
  for (const auto& [outcome, count] : port.failures) EXPECT_LE(outcome.size(), kLongestOutcome);
  EXPECT_EQ(port.failures.at(std::string(kOtherOutcomes)), 5000 - long(kMostOutcomes) + 1);
  Summary s = Summarise(t);
  EXPECT_EQ(s.ports[0].top_failure, std::string(kOtherOutcomes));  // 4937 others
  EXPECT_EQ(FailureKey(std::string(200, 'y'), "").size(), kLongestOutcome);
  EXPECT_EQ(FailureKey(std::string(200, 'y'), "").substr(kLongestOutcome - 4), "y...");
  // Not cut inside a character.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  std::string key = FailureKey(accents, "");
  EXPECT_EQ(key.substr(key.size() - 5), "\xc3\xa9...");
}

// The nearest-rank percentile of the times themselves.
double Exact(std::vector<double> times, double fraction) {
  std::sort(times.begin(), times.end());
  size_t rank = static_cast<size_t>(std::ceil(fraction * double(times.size())));
  return times[std::clamp<size_t>(rank, 1, times.size()) - 1];
}

TEST(ReportTimes, PercentilesWithinTheStatedErrorOfTheExactOnes) {
  Lcg rng(7);
  auto uniform = [&](double from, double to) {
    return from + (to - from) * rng.Next(1000000) / 1e6;
  };
  struct Case {
    const char* name;
    std::function<double()> draw;
  } cases[] = {
      {"successes, 600 to 605 s", [&] { return uniform(600, 605); }},
      {"failures anywhere, 4 ms to 10 min",
       [&] { return std::exp(uniform(std::log(0.004), std::log(600))); }},
      {"busy ports and full uploads",
       [&] { return rng.Chance(300) ? uniform(0.002, 0.02) : uniform(590, 640); }},
      {"all alike", [] { return 601.8; }},
      {"a heavy tail", [&] { return 600 / std::pow(uniform(0.001, 1), 1.5); }},
      {"under a millisecond and over", [&] { return uniform(0, 0.004); }},
      {"whole milliseconds", [&] { return double(1 + rng.Next(30)) / 1000; }},
  };
  for (size_t n : {kExactTimes, size_t(5000)}) {
    for (const Case& c : cases) {
      TimeSketch sketch;
      std::vector<double> times;
      for (size_t i = 0; i < n; ++i) {
        times.push_back(c.draw());
        AddTime(sketch, times.back());
      }
      for (double fraction : {0.01, 0.05, 0.5, 0.95, 0.99, 1.0}) {
        double exact = Exact(times, fraction), got = *TimeQuantile(sketch, fraction);
        // Within the relative error; under the floor, within the floor.
        double allowed = n <= kExactTimes ? 0
                                          : std::max(exact * kTimeError * (1 + 1e-9),
                                                     exact < kTimeFloor ? kTimeFloor : 0.0);
        EXPECT_NEAR(got, exact, allowed) << c.name << ", " << n << " times, at " << fraction;
        // Never outside the times seen: all alike, it is that time.
        EXPECT_GE(got, *std::min_element(times.begin(), times.end())) << c.name;
        EXPECT_LE(got, *std::max_element(times.begin(), times.end())) << c.name;
      }
      // Memory by the spread of the times, not their number.
      EXPECT_LE(
          sketch.counts.size(),
          size_t(std::log(std::max(*std::max_element(times.begin(), times.end()), kTimeFloor) /
                          std::max(*std::min_element(times.begin(), times.end()), kTimeFloor)) /
                 std::log((1 + kTimeError) / (1 - kTimeError))) +
              2)
          << c.name;
    }
  }
  EXPECT_EQ(TimeQuantile(TimeSketch{}, 0.5), std::nullopt);
  // The median the last of the times under the floor: the shortest, not a bucket's value.
  TimeSketch split;
  for (int i = 0; i < 100; ++i) AddTime(split, i < 50 ? 0.0005 : 1.0);
  EXPECT_EQ(TimeQuantile(split, 0.5), 0.0005);
  EXPECT_NEAR(*TimeQuantile(split, 0.51), 1.0, kTimeError);
}

TEST(ReportTimes, AMillionUploadsOnAPortInTheSameMemoryAsAThousand) {
  TimeSketch small, large;
  Lcg rng(3);
  for (int i = 0; i < 1000000; ++i) {
    double t = 600 + rng.Next(5000) / 1000.0;
    AddTime(large, t);
    if (i < 1000) AddTime(small, t);
  }
  EXPECT_EQ(large.total, 1000000u);
  EXPECT_LE(large.counts.size(), small.counts.size() + 2);
  EXPECT_LE(large.counts.size(), 10u);  // 600 to 605 s: under 1 % apart
}

// A report of one port per host, the given hosts.
Summary HostsSummary(const std::vector<std::string>& hosts) {
  std::vector<Upload> uploads;
  for (const std::string& h : hosts) {
    Upload u;
    u.host = h;
    uploads.push_back(u);
  }
  Tally t = TallyOf(uploads);
  return Summarise(t);
}

TEST(ReportText, EveryByteATerminalWouldTakeAsAnEscapeIsShownEscaped) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"a\x9b"
       "31m",
       "a\\x9b31m"},  // a lone CSI byte
      {"a\xc2\x9b"
       "31m",
       "a\\u009b31m"},  // the C1 control, well-formed
      {"a\x1b[2J", "a\\x1b[2J"},
      {"a\x7f", "a\\x7f"},
      {"a\x01\x0a\x0d", "a\\x01\\x0a\\x0d"},
      {"a\\x1b", "a\\\\x1b"},                          // a backslash of the name's own
      {"a\xc0\x80", "a\\xc0\\x80"},                    // an overlong NUL
      {"a\xed\xa0\x80", "a\\xed\\xa0\\x80"},           // a surrogate
      {"a\xe2\x82", "a\\xe2\\x82"},                    // cut short
      {"a\xf4\x90\x80\x80", "a\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"a\xe2\x80\xae"
       "b",
       "a\\u202eb"},  // turns the text around
      {"a\xe2\x80\xa8", "a\\u2028"},
      {"a\xd8\x9c"
       "b",
       "a\\u061cb"},  // the Arabic letter mark
      {"a\xef\xbf\xbe\xef\xbf\xbf", "a\\ufffe\\uffff"},
      {"r\xc3\xa9seau-\xe6\x97\xa5\xf0\x9f\x94\xa5", "r\xc3\xa9seau-\xe6\x97\xa5\xf0\x9f\x94\xa5"},
  };
  for (const Case& c : cases) {
    std::string text = ReportText(HostsSummary({c.name}));
    EXPECT_NE(text.find("\n  " + c.shown + " "), std::string::npos) << c.shown << "\n" << text;
    for (unsigned char b : text) EXPECT_TRUE(b >= 0x20 || b == '\n') << c.shown;
  }
  // The outcome, the device and the path are shown the same way.
  Upload u;
  u.outcome = "Upload\x9b failed";
  Tally t = TallyOf({u});
  t.images.begin()->second.path = "/srv/\x9b.hex";
  std::string text = ReportText(Summarise(t));
  EXPECT_NE(text.find("1 Upload\\x9b failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/srv/\\x9b.hex\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x9b'), std::string::npos);
}

TEST(ReportText, ALongHostIsCutAndMarkedAndTheColumnsStayNarrow) {
  std::string huge(65000, 'h');
  std::string text = ReportText(HostsSummary({"line-a", huge, "\xc3\xa9" + std::string(30, 'e')}));
  std::string head = "  host" + std::string(kNameColumn - 4, ' ') + "  port";
  EXPECT_NE(text.find("\n" + head), std::string::npos) << text;
  EXPECT_NE(text.find("\n  " + std::string(kNameColumn - 3, 'h') + "...     0 "),
            std::string::npos);
  // Cut by characters, not bytes.
  EXPECT_NE(text.find("\n  \xc3\xa9" + std::string(kNameColumn - 4, 'e') + "...     0 "),
            std::string::npos);
  EXPECT_NE(text.find("\n  line-a" + std::string(kNameColumn - 6, ' ') + "     0 "),
            std::string::npos)
      << text;
  EXPECT_LT(text.size(), 2000u);
  // An escape the cut would fall in is left out whole.
  for (auto [before, escaped] : {std::pair{20, "\x9b"}, {20, "\\"}, {17, "\xe2\x80\xae"}}) {
    std::string cut = ReportText(HostsSummary({std::string(before, 'h') + escaped + "zzzz"}));
    EXPECT_NE(cut.find("\n  " + std::string(before, 'h') + "..." + std::string(21 - before, ' ') +
                       "     0 "),
              std::string::npos)
        << escaped << "\n"
        << cut;
  }
  // Short names of more bytes than characters: the column as wide as the characters.
  const std::string seven = "\xe6\x97\xa5\xe6\x9c\xac\xe6\x97\xa5\xe6\x9c\xac-\xc3\xa9\xc3\xa9";
  std::string wide = ReportText(HostsSummary({"line-a", seven}));
  EXPECT_NE(wide.find("\n  host     port  uploads"), std::string::npos) << wide;
  EXPECT_NE(wide.find("\n  " + seven + "     0 "), std::string::npos) << wide;
  EXPECT_NE(wide.find("\n  line-a      0 "), std::string::npos) << wide;
}

TEST(ReportTimes, MinusZeroSecondsAreZero) {
  Upload u;
  u.seconds = -0.0;
  std::string text = ReportText(Summarise(*std::make_unique<Tally>(TallyOf({u}))));
  EXPECT_NE(RowOf(text, 0).find("    0.00     0.00"), std::string::npos) << text;
  EXPECT_EQ(text.find("-0.00"), std::string::npos) << text;
}

TEST(ReportText, StreamedAndAWriteThatFailsIsTold) {
  Summary s = HostsSummary({"line-a"});
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_FALSE(WriteReportText(s, full));
  std::fclose(full);
}

// A stream whose write number `failing` fails and every other goes through, as a disk that
// fills and is freed again would: each of them is told, the last one too.
struct OneFailingWrite {
  int failing;
  int writes = 0;
};

std::FILE* FailingAt(OneFailingWrite& cookie) {
  cookie_io_functions_t io{};
  io.write = [](void* c, const char*, size_t size) -> ssize_t {
    auto* w = static_cast<OneFailingWrite*>(c);
    // Nothing written is a failure the stream tells; -1 it would not tell on an unbuffered
    // stream.
    return w->writes++ == w->failing ? 0 : static_cast<ssize_t>(size);
  };
  std::FILE* file = fopencookie(&cookie, "w", io);
  if (file) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

TEST(ReportText, EveryWriteThatFailsIsTold) {
  Upload failed;
  failed.outcome = "Upload Failed!";
  Tally t = TallyOf({Upload{}, failed, On(1)});
  Summary by_socket = Summarise(t);
  Tally grouped_tally = TallyOf({});
  grouped_tally.by = {Grouping::kImage, Grouping::kDay};
  for (const Upload& u : {Upload{}, failed}) {
    RecordLine f;
    f.host = u.host, f.outcome = u.outcome, f.ok = u.outcome == "Success!", f.seconds = 1;
    f.image_sha256 = std::string(64, 'a');
    AddRecord(grouped_tally, f);
  }
  Summary grouped = Summarise(grouped_tally);
  struct Writer {
    const char* name;
    bool (*write)(const Summary&, std::FILE*);
  } writers[] = {{"text", WriteReportText}, {"csv", WriteTableCsv}, {"json", WriteTableJson}};
  for (const Summary* s : {&by_socket, &grouped}) {
    for (const Writer& w : writers) {
      OneFailingWrite all{-1};
      std::FILE* counting = FailingAt(all);
      ASSERT_TRUE(counting);
      EXPECT_TRUE(w.write(*s, counting)) << w.name;
      std::fclose(counting);
      ASSERT_GE(all.writes, 1) << w.name;
      for (int n = 0; n < all.writes; ++n) {
        OneFailingWrite one{n};
        std::FILE* file = FailingAt(one);
        EXPECT_FALSE(w.write(*s, file)) << w.name << ": write " << n << " of " << all.writes;
        std::fclose(file);
      }
    }
  }
}

TEST(ReportSvg, TheYieldAxisStartsBelowTheLowestYieldAndSaysSo) {
  // Two sockets at 97 % and 100 %: the axis runs from 96 %, and the bars differ by far more
  // than the 3 % of a 0 to 100 axis.
  Upload failed;
  failed.outcome = "Upload Failed!";
  Upload one;
  one.port = 1;
  Tally t = TallyOf(Repeat(97, Upload{}) + Repeat(3, failed) + Repeat(100, one));
  std::string svg = ReportSvg(Summarise(t));
  std::vector<std::string> heights = All(svg, "height=\"([0-9.]+)\" fill=\"#4c78a8\"");
  ASSERT_GE(heights.size(), 3u) << svg;
  // After the legend's: 170 px from 96 % to 100 %; 97 % is a quarter of it, 100 % all of it.
  EXPECT_EQ(heights[1], "42.50");
  EXPECT_EQ(heights[2], "170.00");
  EXPECT_NE(svg.find(">yield (axis from 96%, not 0)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">97.0%</text>"), std::string::npos);
  // From 0 when the lowest is low anyway.
  Tally low = TallyOf(Repeat(10, failed) + Repeat(10, Upload{}) + Repeat(5, one));
  svg = ReportSvg(Summarise(low));
  EXPECT_NE(svg.find(">yield</text>"), std::string::npos);
  EXPECT_NE(svg.find(">0%</text>"), std::string::npos);
}

TEST(ReportSvg, ManyHostsStaySmallAndTheOnesThatStandOutAreDrawnWithTheirPorts) {
  // 5000 hosts of one port, and one host of 16 ports with port 13 failing half its uploads:
  // drawn, though more than the panels' room have a lower yield.
  std::vector<std::string> hosts;
  std::vector<Upload> uploads;
  for (int h = 0; h < 5000; ++h) {
    Upload u;
    u.host = "host-" + std::to_string(h) + std::string(h == 77 ? 65000 : 0, 'x');
    // 200 of them lower than the one that stands out, with too few uploads to test.
    if (h % 25 == 0) u.outcome = "Upload Failed!";
    uploads.push_back(u);
  }
  Lcg rng(5);
  for (int round = 0; round < 60; ++round) {
    for (int port = 0; port < 16; ++port) {
      Upload u;
      u.host = "line-a";
      u.port = port;
      if (rng.Chance(port == 13 ? 500 : 10)) u.outcome = "Upload Failed!";
      uploads.push_back(u);
    }
  }
  Tally t = TallyOf(uploads);
  Summary s = Summarise(t);
  ASSERT_TRUE(std::any_of(s.ports.begin(), s.ports.end(),
                          [](const PortRow& r) { return r.standout && r.port == 13; }));
  std::string svg = ReportSvg(s);
  EXPECT_LT(svg.size(), 120000u);
  // line-a's 16, a bar for each of 14 other hosts, one for the rest, the hours' two and the
  // legends' four.
  size_t bars = All(svg, "(height)=\"[0-9.]+\" fill=\"#(?:4c78a8|d62728|9e9e9e)\"").size();
  EXPECT_EQ(bars, 16 + 14 + 1 + 6u);
  // The one that stands out: red, its port number under it in red, and the "!".
  EXPECT_NE(svg.find("font-weight=\"bold\" fill=\"#d62728\">13</text>"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#d62728\">!</text>"), std::string::npos);
  // What was folded, said.
  EXPECT_NE(svg.find(">+4986</text>"), std::string::npos);
  EXPECT_NE(svg.find(">the other 4986 hosts, 4986 sockets, as one bar</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Drawn: 15 of 5001 hosts, those with a socket that stands out and the lowest "
                     "yields; the other 4986 are the last panel, their yield together.</text>"),
            std::string::npos);
}

TEST(ReportSvg, EachHostNamedUnderItsOwnRun) {
  Upload b;
  b.host = "line-b";
  Tally t = TallyOf({Upload{}, On(1), b});
  std::string svg = ReportSvg(Summarise(t));
  EXPECT_EQ(All(svg, ">(line-a)</text>").size(), 1u) << svg;
  EXPECT_EQ(All(svg, ">(line-b)</text>").size(), 1u) << svg;
  // Empty: said, and no bar.
  std::string empty = ReportSvg(Summary{});
  EXPECT_EQ(All(empty, ">(no uploads)</text>").size(), 2u) << empty;
  EXPECT_EQ(empty.find("nan"), std::string::npos);
  EXPECT_EQ(empty.find("inf"), std::string::npos);
}

TEST(ReportSvg, HoursUnderTheirBarsWithTheFailuresInRed) {
  // 09:00 to 12:59 UTC: 30 uploads an hour, 0, 3, 6, 9 of them failed.
  std::vector<Upload> uploads;
  for (int hour = 0; hour < 4; ++hour) {
    for (int i = 0; i < 30; ++i) {
      Upload u;
      u.started_ms += hour * kHourMs + i * 60000;
      if (i < 3 * hour) u.outcome = "Upload Failed!";
      uploads.push_back(u);
    }
  }
  Tally t = TallyOf(uploads);
  Summary s = Summarise(t);
  std::string svg = ReportSvg(s);
  EXPECT_EQ(All(svg, "y=\"544.0\" text-anchor=\"middle\" font-size=\"11\">([0-9:]+)</text>"),
            (std::vector<std::string>{"09", "10", "11", "12"}))
      << svg;
  EXPECT_NE(svg.find(">2026-12-18</text>"), std::string::npos);
  EXPECT_NE(svg.find(">hour the uploads started (UTC)</text>"), std::string::npos);
  // On a 0 to 50 axis of 160 px: 30 uploads are 96 px, 3 failures 9.6 px.
  std::vector<std::string> red =
      All(svg, "y=\"5[0-9.]+\" width=\"[0-9.]+\" height=\"([0-9.]+)\" fill=\"#d62728\"");
  EXPECT_EQ(red, (std::vector<std::string>{"9.60", "19.20", "28.80"})) << svg;
  // In another zone, the hours move.
  std::string zoned = ReportSvg(s, 90);
  EXPECT_EQ(All(zoned, "y=\"544.0\" text-anchor=\"middle\" font-size=\"11\">([0-9:]+)</text>"),
            (std::vector<std::string>{"10:30", "11:30", "12:30", "13:30"}));
  EXPECT_NE(zoned.find("(UTC+01:30)</text>"), std::string::npos);
  // Where the shift runs past midnight, the new day's first hour has its date too.
  std::string night = ReportSvg(s, 13 * 60 + 30);
  EXPECT_EQ(All(night, "y=\"544.0\" text-anchor=\"middle\" font-size=\"11\">([0-9:]+)</text>"),
            (std::vector<std::string>{"22:30", "23:30", "00:30", "01:30"}));
  EXPECT_EQ(All(night, "y=\"558.0\" text-anchor=\"middle\" font-size=\"11\">([0-9-]+)</text>"),
            (std::vector<std::string>{"2026-12-18", "2026-12-19"}))
      << night;
}

TEST(ReportSvg, OverManyDaysABarIsTheMeanOfItsHours) {
  // 480 hours of 10 uploads each: two hours to a bar, each bar 10 (a mean, not a sum of 20).
  std::vector<Upload> uploads;
  for (int hour = 0; hour < 480; ++hour) {
    Upload u;
    u.started_ms += hour * kHourMs;
    for (int i = 0; i < 10; ++i) uploads.push_back(u);
  }
  Tally t = TallyOf(uploads);
  std::string svg = ReportSvg(Summarise(t));
  EXPECT_NE(svg.find(">Uploads per hour, the mean of each 2 hours</text>"), std::string::npos);
  EXPECT_NE(svg.find("end\" font-size=\"11\">10</text>"), std::string::npos) << "the axis's top";
  EXPECT_EQ(svg.find("end\" font-size=\"11\">20</text>"), std::string::npos);
}

}  // namespace

namespace {

TEST(ReportTally, HoursBeforeTheEpochCountDownward) {
  Upload before, after;
  before.started_ms = -500;  // 1969-12-31T23:59:59.5Z
  after.started_ms = 0;
  Tally t = TallyOf({before, after});
  Summary s = Summarise(t);
  EXPECT_EQ(s.hours, (std::vector<std::pair<int64_t, long>>{{-kHourMs, 1}, {0, 1}}));
}

TEST(ReportText, PValuesAndTheTimesAskedAsPrinted) {
  Summary s;
  PortRow row;
  row.host = "line-a";
  row.port = 3;
  row.failed = 30, row.ok = 70;
  socket_test::Standout t;
  t.failed = 30, t.tried = 100, t.rest_failed = 10, t.rest_tried = 1000, t.ports_tested = 16;
  struct Case {
    double log10_p;
    const char* shown;
  } cases[] = {
      {std::log10(9.96e-8), "p = 1e-07,"},  // rounds up to the next power
      {std::log10(2.6e-13), "p = 2.6e-13,"},
      {-400.3, "p = 5e-401,"},  // below the smallest double
      {std::log10(0.0004), "p = 0.0004,"},
  };
  for (const Case& c : cases) {
    t.log10_p = c.log10_p;
    row.standout = t;
    s.ports = {row};
    EXPECT_NE(ReportText(s).find(c.shown), std::string::npos) << c.shown << "\n" << ReportText(s);
  }
  s.outside_times = 1;
  EXPECT_NE(ReportText(s).find("; 1 record outside the times asked\n"), std::string::npos);
  s.outside_times = 7;
  EXPECT_NE(ReportText(s).find("; 7 records outside the times asked\n"), std::string::npos);
}

}  // namespace
