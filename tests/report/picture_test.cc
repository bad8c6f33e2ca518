// The picture of a site: a panel a host, every socket its own bar up to the bound and what is
// folded past it said, the port numbers under the bars, the hosts' names told apart, the
// names' characters as the text shows them, the yield axis's foot; and a site of three
// lines of 40 sockets as a real renderer draws it.
#include <gtest/gtest.h>

#include <regex>

#include "report/svg.h"
#include "tests/report/output.h"
#include "tests/report/picture.h"

using namespace record;
using namespace report;

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";
const std::string kBlue = "#4c78a8", kRed = "#d62728", kGrey = "#9e9e9e";

// A host's socket: `ok` of 100 uploads ended ok, the others failed.
PortRow Socket(const std::string& host, int port, long ok = 100, bool standout = false) {
  PortRow row;
  row.host = host;
  row.port = port;
  row.uploads = 100, row.ok = ok, row.failed = 100 - ok;
  if (standout) row.standout = socket_test::Standout{};
  return row;
}

// Hosts of `sockets` sockets each, the first `standouts` of each standing out.
Summary Site(const std::vector<std::string>& hosts, int sockets, int standouts = 0) {
  Summary s;
  for (const std::string& host : hosts)
    for (int port = 0; port < sockets; ++port)
      s.ports.push_back(Socket(host, port, port < standouts ? 60 : 100, port < standouts));
  return s;
}

std::vector<std::string> Hosts(const std::string& stem, int n) {
  std::vector<std::string> hosts;
  for (int i = 0; i < n; ++i)
    hosts.push_back(stem + std::string(1, char('a' + i % 26)) + (i < 26 ? "" : std::to_string(i)));
  return hosts;
}

// The bars of a colour; the legend's of blue and of red left out (with no hours, the hours'
// plot has none).
size_t Bars(const std::string& svg, const std::string& colour) {
  size_t n = All(svg, "(height)=\"[0-9.]+\" fill=\"" + colour + "\"").size();
  return colour == kGrey ? n : n - 1;
}

// The hosts' name lines, under their panels.
std::vector<std::string> NameLines(const std::string& svg) {
  return All(svg, "<text x=\"70.0\" y=\"[0-9.]+\" text-anchor=\"start\" font-size=\"11\">([^<]*)<");
}

// The port numbers written at height y, and where.
std::vector<std::pair<double, std::string>> NumbersAt(const std::string& svg, double y) {
  std::vector<std::pair<double, std::string>> found;
  char pattern[128];
  std::snprintf(pattern, sizeof pattern,
                "<text x=\"([0-9.]+)\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"11\"[^>]*>"
                "([0-9]+)</text>",
                y);
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it)
    found.push_back({std::stod((*it)[1]), (*it)[2]});
  return found;
}

TEST(Picture, EverySocketItsOwnBarUpToTheBoundAndWhatIsFoldedSaid) {
  struct Case {
    const char* what;
    Summary site;
    size_t blue, red, grey;
    std::vector<std::string> said;  // each in the picture
    std::string unsaid;             // not
  };
  std::vector<Case> cases = {
      {"three lines of 40", Site(Hosts("line-", 3), 40), 120, 0, 0, {}, ">+"},
      {"a host at the bound", Site({"line-a"}, int(kMostSocketsPerHost)), 256, 0, 0, {}, ">+"},
      {"a host past it",
       Site({"line-a"}, int(kMostSocketsPerHost) + 1),
       255,
       0,
       1,
       {">+2</text>", "(255 of 257 sockets drawn, the other 2 the grey bar)",
        ">Past 256 sockets on a host, those that stand out and the lowest yields are drawn; "},
       "could not be drawn"},
      {"more standouts on a host than its bars",
       Site({"line-a"}, 300, 260),
       0,
       255,
       1,
       {">+45</text>", ">5 sockets that stand out could not be drawn (see the report).</text>"},
       ""},
      {"hosts at the bound", Site(Hosts("line-", int(kMostHostPanels)), 1), 16, 0, 0, {}, "Drawn"},
      {"hosts past it, two sockets each",
       Site(Hosts("line-", int(kMostHostPanels) + 2), 2, 1),
       15,
       15,
       1,
       {">the other 3 hosts, 6 sockets, as one bar</text>"},
       ""},
      {"hosts past it, each with a socket that stands out",
       Site(Hosts("line-", int(kMostHostPanels) + 2), 1, 1),
       0,
       15,
       1,
       {">+3</text>", ">the other 3 hosts, 3 sockets, as one bar</text>",
        ">Drawn: 15 of 18 hosts, those with a socket that stands out and the lowest yields; the "
        "other 3 are the last panel, their yield together.</text>",
        ">3 sockets that stand out could not be drawn (see the report).</text>"},
       ""},
  };
  for (Case& c : cases) {
    std::string svg = ReportSvg(c.site);
    EXPECT_EQ(Bars(svg, kBlue), c.blue) << c.what;
    EXPECT_EQ(Bars(svg, kRed), c.red) << c.what;
    EXPECT_EQ(Bars(svg, kGrey), c.grey) << c.what;
    for (const std::string& said : c.said) EXPECT_NE(svg.find(said), std::string::npos) << said;
    if (!c.unsaid.empty()) {
      EXPECT_EQ(svg.find(c.unsaid), std::string::npos) << c.what;
    }
  }
  // Past the bound, the lowest yields are drawn and the rest folded: ports 3 and 201 at 50 %
  // of an axis from 0, 85 of its 170 px.
  Summary past = Site({"line-a"}, int(kMostSocketsPerHost) + 1);
  for (size_t port : {3, 201}) past.ports[port] = Socket("line-a", int(port), 50);
  std::string svg = ReportSvg(past);
  EXPECT_EQ(All(svg, "(height)=\"85.00\" fill=\"#4c78a8\"").size(), 2u) << svg;
  // A socket with nothing ended comes after every yield: it is folded, not drawn.
  past.ports[7].ok = past.ports[7].failed = 0;
  EXPECT_EQ(ReportSvg(past).find(">-</text>"), std::string::npos);
  // A long name beside what was folded is cut to leave the remark its room.
  std::string svg_long = ReportSvg(Site({std::string(180, 'p')}, int(kMostSocketsPerHost) + 1));
  std::vector<std::string> names = NameLines(svg_long);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("(255 of 257 sockets drawn, the other 2 the grey bar)"),
            std::string::npos);
  // The plot runs from x 70 to 20 short of the picture's width, 6.5 px a character.
  std::vector<std::string> width = All(svg_long, "<svg [^>]*width=\"([0-9]+)\"");
  ASSERT_EQ(width.size(), 1u);
  EXPECT_LE(Width(names[0]), size_t((std::stod(width[0]) - 90) / 6.5)) << names[0];
}

TEST(Picture, PortNumbersUnderEveryBarOrEveryFifthAndThoseThatStandOutAlways) {
  // 40 sockets: a number under every bar, in order, each panel's.
  std::string svg = ReportSvg(Site(Hosts("line-", 3), 40));
  for (double foot : {180.0, 374.0, 568.0}) {
    std::vector<std::pair<double, std::string>> numbers = NumbersAt(svg, foot + 15);
    ASSERT_EQ(numbers.size(), 40u) << foot << svg;
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i].second, std::to_string(i));
  }
  // 256 sockets, ports 17, 18 and 19 standing out, and 20, a fifth: every fifth evenly on
  // the first row, 20 among them in red; the three between on rows of their own.
  Summary many = Site({"line-a"}, 256);
  for (int port : {17, 18, 19, 20}) many.ports[size_t(port)].standout = socket_test::Standout{};
  svg = ReportSvg(many);
  std::vector<std::pair<double, std::string>> first = NumbersAt(svg, 245);
  ASSERT_EQ(first.size(), 52u) << svg;
  double spacing = first[1].first - first[0].first;
  EXPECT_GE(spacing, 3 * 7 + 4.0);  // a three-digit number, 7 px a digit as drawn, and a gap
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].second, std::to_string(5 * i));
    if (i > 0) {
      EXPECT_NEAR(first[i].first - first[i - 1].first, spacing, 0.11) << i;
    }
  }
  EXPECT_NE(svg.find("fill=\"#d62728\">20</text>"), std::string::npos);
  for (auto [port, y] : {std::pair{17, 257.0}, {18, 269.0}, {19, 281.0}}) {
    std::vector<std::pair<double, std::string>> row = NumbersAt(svg, y);
    ASSERT_EQ(row.size(), 1u) << port;
    EXPECT_EQ(row[0].second, std::to_string(port));
  }
  // The name under the rows.
  EXPECT_NE(svg.find("y=\"302.0\" text-anchor=\"start\" font-size=\"11\">line-a</text>"),
            std::string::npos);
}

TEST(Picture, HostsNamedAlikeAreToldApart) {
  const std::string same(150, 'p'), end(150, 'q');
  struct Case {
    const char* what;
    std::vector<std::string> hosts;
    std::vector<std::string> parts;  // what each name line shows of its host's name
  };
  std::vector<Case> cases = {
      {"a shared beginning, whole", Hosts("flash-station-", 8), Hosts("flash-station-", 8)},
      {"a long shared beginning", Hosts("Fertigungslinie-Werk-Sued-Halle-", 12),
       Hosts("Fertigungslinie-Werk-Sued-Halle-", 12)},
      {"too long to show whole, alike but for the end",
       {same + "-a", same + "-b", same + "-c"},
       {"p-a", "p-b", "p-c"}},
      {"alike but for the beginning", {"a-" + end, "b-" + end}, {"a-q", "b-q"}},
      {"alike but for the middle", {same + "-a-" + end, same + "-b-" + end}, {"p-a-q", "p-b-q"}},
      {"alike but for a part near the beginning: shown from there",
       {same.substr(100) + "-a-" + end, same.substr(100) + "-b-" + end},
       {same.substr(100) + "-a-q", same.substr(100) + "-b-q"}},
      {"one the other's beginning", {same, same + "2"}, {"pp", "p2"}},
  };
  for (const Case& c : cases) {
    Summary s;
    for (const std::string& host : c.hosts) s.ports.push_back(Socket(host, 0));
    std::string svg = ReportSvg(s);
    std::vector<std::string> names = NameLines(svg);
    ASSERT_EQ(names.size(), c.hosts.size()) << c.what;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_NE(names[i].find(c.parts[i]), std::string::npos) << c.what << ": " << names[i];
      EXPECT_LE(Width(names[i]), 109u) << c.what;  // the panel's 710 px at 6.5 px a character
      for (size_t j = 0; j < i; ++j) EXPECT_NE(names[i], names[j]) << c.what;
    }
    if (c.parts == c.hosts) {
      EXPECT_EQ(names, c.hosts) << c.what;
    }
  }
}

TEST(Picture, CharactersTheTextEscapesAreReplaced) {
  // Each in a host's name, between "line" and "x": replaced as the name's one character.
  for (std::string_view odd :
       {"\xc2\x85", "\xc2\x9b", "\x7f", "\x01", "\xe2\x80\xae", "\xe2\x80\xad", "\xe2\x81\xa6",
        "\xe2\x81\xa9", "\xe2\x80\x8f", "\xe2\x80\xa8", "\xef\xbb\xbf", "\xef\xbf\xbe", "\xff"}) {
    Summary s;
    s.ports.push_back(Socket("line" + std::string(odd) + "x", 0));
    std::vector<std::string> names = NameLines(ReportSvg(s));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "line" + std::string(kReplacement) + "x") << Printable(odd);
  }
  // What a terminal shows as itself stays.
  Summary s;
  s.ports.push_back(Socket("r\xc3\xa9seau-\xe6\x97\xa5", 0));
  EXPECT_EQ(NameLines(ReportSvg(s)), std::vector<std::string>{"r\xc3\xa9seau-\xe6\x97\xa5"});
}

TEST(Picture, TheYieldAxisStartsAtZeroWhenItsFootWouldBeNear) {
  // The lowest yield, and where the axis starts (empty: 0).
  for (auto [lowest, from] : std::vector<std::pair<long, std::string>>{
           {0, ""}, {45, ""}, {55, "40%"}, {70, "60%"}, {97, "96%"}}) {
    Summary s;
    s.ports = {Socket("line-a", 0, lowest), Socket("line-a", 1)};
    std::string svg = ReportSvg(s);
    std::string title = from.empty() ? ">yield</text>" : ">yield (axis from " + from + ", not 0)<";
    EXPECT_NE(svg.find(title), std::string::npos) << lowest << svg;
    EXPECT_EQ(svg.find("<polyline") == std::string::npos, from.empty()) << lowest;
  }
}

// Three lines of 40 sockets, 30 uploads each, line-b's port 17 failing half of them.
std::string ThreeLines() {
  std::string text;
  Lcg rng(7);
  TestRecord t;
  for (int round = 0; round < 30; ++round) {
    for (const char* host : {"line-a", "line-b", "line-c"}) {
      for (int port = 0; port < 40; ++port) {
        t.host = host;
        t.port = port;
        t.started_ms += 1000;
        bool bad = t.host == "line-b" && port == 17;
        t.outcome = rng.Chance(bad ? 500 : 10) ? "Upload Failed!" : "Success!";
        text += EndLine(t);
      }
    }
  }
  return text;
}

TEST(Picture, ThreeLinesOfFortyInARealRenderer) {
  if (std::string why = ToolsMissing(); !why.empty()) {
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  TempDir dir;
  std::string svg = dir.path() + "/site.svg";
  RunResult r = Report({"--svg", svg, dir.Write("site.jsonl", ThreeLines())});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("line-b port 17 (/dev/ttyUSB17): "), std::string::npos) << r.out;
  EXPECT_EQ(XmlFaults(svg), "");
  std::string drawing = ReadFile(svg);
  EXPECT_EQ(NameLines(drawing), (std::vector<std::string>{"line-a", "line-b", "line-c"}));
  std::string why;
  std::optional<Picture> p = Rendered(svg, dir.path() + "/site.png", why);
  ASSERT_TRUE(p) << why;
  EXPECT_EQ(p->width, 800);
  // Each panel's foot, the axis line the bars stand on: three, then the hours' plot.
  std::vector<std::string> feet =
      All(drawing,
          "<line x1=\"70.0\" y1=\"([0-9.]+)\" x2=\"780.0\" y2=\"[0-9.]+\" "
          "stroke=\"#333333\"/>");
  ASSERT_EQ(feet.size(), 4u) << drawing;
  const std::array<int, 3> blue{0x4c, 0x78, 0xa8}, red{0xd6, 0x27, 0x28}, grey{0x9e, 0x9e, 0x9e};
  for (size_t panel = 0; panel < 3; ++panel) {
    // Just over the foot, across the plot: 40 bars, one after another, none grey; line-b's
    // 18th red.
    int y = int(std::stod(feet[panel])) - 3;
    std::vector<bool> reds;
    bool in_bar = false;
    for (int x = 70; x < 780; ++x) {
      std::array<int, 3> at = p->At(x, y);
      EXPECT_FALSE(Near(at, grey)) << panel << " at " << x;
      bool bar = Near(at, blue) || Near(at, red);
      if (bar && !in_bar) reds.push_back(Near(at, red));
      in_bar = bar;
    }
    std::vector<bool> want(40, false);
    if (panel == 1) want[17] = true;
    EXPECT_EQ(reds, want) << "panel " << panel;
  }
}

}  // namespace
