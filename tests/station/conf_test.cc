// A station's configuration file, read through ParseArguments as --config gives it: the
// lines become the options the command line would give, so the option table checks them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "station/args/args.h"
#include "station/args/conf.h"
#include "tests/station/stamps.h"
#include "tests/support/process.h"

namespace {

using namespace station;

// The result of one ParseArguments call: `options` is empty when the arguments were refused, and
// `why` then holds the message.
struct Parsed {
  std::optional<Options> options;
  std::string why;
};

// Parses `before`, then `--config conf`, then `after`, as one command line. With a list on each
// side, a clash between the file and the command line can be tried with the option standing before
// or after the file.
Parsed ParseWith(const std::string& conf, const std::vector<std::string>& before,
                 const std::vector<std::string>& after = {}) {
  std::vector<std::string> args = before;
  args.push_back("--config");
  args.push_back(conf);
  args.insert(args.end(), after.begin(), after.end());
  Parsed parsed;
  parsed.options = ParseArguments(args, parsed.why);
  return parsed;
}

TEST(StationConf, LinesBecomeTheOptions) {
  TempDir dir;
  // The lines include a comment, a blank line, tabs and spaces around `=`, a CRLF ending and a
  // last line without a newline. The image value starts with a dash and contains a space, yet must
  // arrive as one value and not be read as an option.
  const std::string conf = dir.Write("line1.conf",
                                     "# line 1\n"
                                     "\n"
                                     "image = -fw 1.hex\n"
                                     "ports=0-2\t5 \n"
                                     "  watch\t= yes\r\n"
                                     "record = /var/lib/skarn-station/line1.jsonl\n"
                                     "metrics = m.prom\n"
                                     "serials = line1.serials\n"
                                     "serial-range = 1000-1999\n"
                                     "serial-at = 0x0801F000\n"
                                     "serial-bytes = 2\n"
                                     "serial-big-endian = yes");
  Parsed p = ParseWith(conf, {"--skarn", "/x/skarn"});
  ASSERT_TRUE(p.options) << p.why;
  const Options& o = *p.options;
  EXPECT_EQ(o.image, "-fw 1.hex");
  // `0-2\t5 ` is split at the tab into a range and a single port, and the trailing space adds
  // nothing: 0, 1, 2, then 5.
  EXPECT_EQ(o.ports, (std::vector<int>{0, 1, 2, 5}));
  EXPECT_TRUE(o.watch);
  EXPECT_EQ(o.record, "/var/lib/skarn-station/line1.jsonl");
  EXPECT_EQ(o.metrics, "m.prom");
  EXPECT_EQ(o.skarn, "/x/skarn");
  EXPECT_EQ(o.config, conf);
  EXPECT_EQ(o.serial.file, "line1.serials");
  EXPECT_EQ(o.serial.range, (SerialRange{1000, 1999}));
  EXPECT_EQ(o.serial.address, 0x0801F000u);
  EXPECT_EQ(o.serial.bytes, 2);
  EXPECT_TRUE(o.serial.big_endian);

  // An option without a value may be turned off; the image and ports may come from the
  // command line instead.
  std::string off = dir.Write("off.conf", "watch = no\nrecord = r.jsonl\n");
  p = ParseWith(off, {}, {"fw.hex", "3"});
  ASSERT_TRUE(p.options) << p.why;
  EXPECT_FALSE(p.options->watch);
  EXPECT_EQ(p.options->image, "fw.hex");
  EXPECT_EQ(p.options->ports, std::vector<int>{3});
  p = ParseWith(dir.Write("joined.conf", "image = fw.hex\nports = 4\n"), {}, {});
  ASSERT_TRUE(p.options) << p.why;
  EXPECT_EQ(p.options->ports, std::vector<int>{4});
}

// Every refusal names the file and the line, and nothing starts.
TEST(StationConf, RefusalsNameTheLine) {
  TempDir dir;
  // A positional word on the command line shuts out the file's `image` and `ports` alike: with
  // `ports = 0` in the file, `-- b.hex` alone is enough for a refusal. Keys are matched by exact
  // case, so `Record` is unknown.
  struct Case {
    std::string text;
    std::vector<std::string> before, after;  // the command line around --config FILE
    std::string why;                         // after "FILE line "
  } cases[] = {
      {"image = fw.hex\nOPTONS = --serials s\n", {}, {}, "2: unknown key 'OPTONS'"},
      {"serial = s\n", {}, {}, "1: unknown key 'serial'"},
      {"Record = r\n", {}, {}, "1: unknown key 'Record'"},
      {"help = yes\n", {}, {}, "1: unknown key 'help'"},
      {"version = yes\n", {}, {}, "1: unknown key 'version'"},
      {"config = other.conf\n", {}, {}, "1: unknown key 'config'"},
      {"ports = 0\nimage = a.hex\n# again\nports = 1\n",
       {},
       {},
       "4: 'ports' is given twice (first on line 1)"},
      {"watch = yes\nwatch = no\n", {}, {}, "2: 'watch' is given twice (first on line 1)"},
      {"record = a\n", {"--record", "b"}, {}, "1: 'record' is given on the command line as well"},
      {"record = a\n", {"--record=b"}, {}, "1: 'record' is given on the command line as well"},
      {"watch = yes\n", {}, {"--watch"}, "1: 'watch' is given on the command line as well"},
      {"image = a.hex\n", {}, {"b.hex", "0"}, "1: 'image' is given on the command line as well"},
      {"ports = 0\n", {}, {"--", "b.hex"}, "1: 'ports' is given on the command line as well"},
      {"image fw.hex\n", {}, {}, "1: not a 'key = value' line"},
      {"= fw.hex\n", {}, {}, "1: unknown key ''"},
      {"record =\n", {}, {}, "1: 'record' has no value"},
      {"ports = \t\n", {}, {}, "1: 'ports' has no value"},
      {"watch = true\n", {}, {}, "1: 'watch' is yes or no, not 'true'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string conf = dir.Write("c.conf", c.text);
    Parsed p = ParseWith(conf, c.before, c.after);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.why, conf + " line " + c.why);
  }
  // A command-line option's value is not taken for the image: the file may give it.
  Parsed p = ParseWith(dir.Write("ok.conf", "image = a.hex\nports = 0\n"), {"--record", "b.hex"});
  EXPECT_TRUE(p.options) << p.why;
  // A value the option table refuses is refused as on the command line.
  p = ParseWith(dir.Write("range.conf", "image = a.hex\nports = 0-x\n"), {});
  EXPECT_FALSE(p.options);
  // No file and line stand in front here, unlike in the table above, because the message is about
  // the port word and not about the form of the line.
  EXPECT_EQ(p.why, "not a port or a range of ports: '0-x'");
}

TEST(StationConf, FileThatCannotBeRead) {
  TempDir dir;
  const std::string missing = dir.path() + "/lin1.conf";
  // Two characters, 65536 of `x` and a newline make 65539 bytes, three over the limit. The content
  // is a single comment line, so only the size can cause the refusal.
  const std::string big = dir.Write("big.conf", "# " + std::string(64 * 1024, 'x') + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--config", missing},
       "cannot read the configuration file " + missing + ": No such file or directory"},
      {{"--config=" + missing},
       "cannot read the configuration file " + missing + ": No such file or directory"},
      {{"--config", dir.path()},
       "cannot read the configuration file " + dir.path() + ": not a regular file"},
      {{"--config", big}, "cannot read the configuration file " + big + ": larger than 64 KiB"},
      {{"--config", big, "--config", missing}, "--config given twice"},
      {{"--config="}, "--config needs a value, not an empty one"},
      {{"fw.hex", "0", "--config"}, "--config needs a value"},
  };
  // Where `--config` appears twice, the repetition is what gets reported, although the first file
  // is too large and the second is missing, and each has its own message when given alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string why;
    EXPECT_FALSE(ParseArguments(c.args, why));
    EXPECT_EQ(why, c.why);
  }
  // After "--", "--config" is a port like any word there, and no file is read.
  std::string why;
  EXPECT_FALSE(ParseArguments({"fw.hex", "--", "--config", missing}, why));
  EXPECT_EQ(why, "not a port or a range of ports: '--config'");
}

// Splits on newlines and passes the lines through Untimed before they are compared. A last line
// without a newline is kept too, since getline still returns it.
std::vector<std::string> OutputLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return Untimed(lines);
}

// The real station started by its configuration alone, as the unit starts it: a misspelt
// key stops it before anything starts; a good file's first lines name what it gives.
TEST(StationConf, TheStationStartsFromItsFile) {
  TempDir dir;
  const std::string station = STATION_PATH;
  std::string fw = dir.Write(
      "fw.hex", ":020000040000FA\n:0300300002337A1E\n:080100002146013601214701EF\n:00000001FF\n");
  std::string record = dir.path() + "/line1.jsonl", serials = dir.path() + "/line1.serials";
  std::string lines = "image = " + fw + "\nports = 2147483647\nrecord = " + record +
                      "\nserials = " + serials + "\nserial-range = 1000-1999\n";
  std::string misspelt = dir.Write("misspelt.conf", lines + "serial-adress = 0x100\n");
  RunResult r = ::Run({station, "--config", misspelt});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("skarn-station: " + misspelt + " line 6: unknown key 'serial-adress'\n"))
      << r.err;
  struct stat st;
  EXPECT_NE(stat(record.c_str(), &st), 0) << "a refused file made the record";
  EXPECT_NE(stat(serials.c_str(), &st), 0) << "a refused file made the numbers file";

  // Neither `serial-bytes` nor `serial-big-endian` is set, so the text expected below shows the
  // defaults: 4 bytes, least significant first.
  std::string good = dir.Write("line1.conf", lines + "serial-at = 0x100\n");
  r = ::Run({station, "--config", good});
  EXPECT_EQ(r.status, 1) << r.err;  // no board on that port
  std::vector<std::string> out = OutputLines(r.out);
  ASSERT_GE(out.size(), 2u) << r.out;
  EXPECT_TRUE(out[0].starts_with("skarn-station: image " + fw + ", ")) << out[0];
  EXPECT_TRUE(out[0].ends_with("; ports 2147483647")) << out[0];
  EXPECT_EQ(out[1], "skarn-station: record " + record + "; no metrics; serial numbers " + serials +
                        ", 1000-1999 at 0x100 (4 bytes, least significant first)");
  EXPECT_EQ(stat(record.c_str(), &st), 0) << "no record";

  // The same image and port without the file: the second line now reports no record and no serial
  // numbers, so those settings came from the configuration.
  r = ::Run({station, fw, "2147483647"});
  out = OutputLines(r.out);
  ASSERT_GE(out.size(), 2u) << r.out << r.err;
  EXPECT_EQ(out[1], "skarn-station: no record; no metrics; no serial numbers");
}

}  // namespace
