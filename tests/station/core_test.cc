// The station's core without processes: arguments, skarn's output, the digest and the
// record. The view and the plain lines are tried in rows_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "station/args/args.h"
#include "station/image/image.h"
#include "station/image/sha256.h"
#include "station/loop/run.h"
#include "station/loop/spawn.h"
#include "station/loop/watch.h"
#include "station/records/record.h"
#include "station/records/recordfile.h"
#include "station/rows/row.h"
#include "station/screen/view.h"
#include "tests/support/lines.h"
#include "tests/support/process.h"

using namespace station;

namespace {

// Lets a test leave out the message. When `error` is given, it is overwritten with whatever
// ParseArguments left in `why`, whether the arguments were accepted or not.
std::optional<Options> Parse(const std::vector<std::string>& args, std::string* error = nullptr) {
  std::string why;
  std::optional<Options> options = ParseArguments(args, why);
  if (error) *error = why;
  return options;
}

TEST(StationArguments, PortsRangesAndOptions) {
  // Options may stand between positional words. The first positional word is the image and the
  // rest are ports, kept in the order given and not sorted: `3`, `0-2`, `10` become 3, 0, 1, 2,
  // 10.
  std::optional<Options> o =
      Parse({"--record", "r.jsonl", "fw.hex", "3", "--watch", "0-2", "--skarn", "/x/skarn", "10"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->image, "fw.hex");
  EXPECT_EQ(o->ports, (std::vector<int>{3, 0, 1, 2, 10}));
  EXPECT_EQ(o->record, "r.jsonl");
  EXPECT_EQ(o->skarn, "/x/skarn");
  EXPECT_TRUE(o->watch);

  o = Parse({"fw.hex", "--metrics=m.prom", "1"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->metrics, "m.prom");
  EXPECT_EQ(o->ports, std::vector<int>{1});

  // After `--`, a word with leading dashes is an ordinary one, here the image. `7-7` is a valid
  // range of one port, whereas `5-2` is refused below as empty.
  o = Parse({"--", "--odd.hex", "7-7"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->image, "--odd.hex");
  EXPECT_EQ(o->ports, std::vector<int>{7});
}

TEST(StationArguments, RefusedBeforeAnythingStarts) {
  // Two of the large numbers would become port 3 if they wrapped: 4294967299 is 2^32 + 3, and
  // 18446744073709551619 is 2^64 + 3. Ranges are inclusive and the limit adds up all the words:
  // `0-256` is 257 ports, and `0-199` with `200-300` is 200 + 101 = 301. The message names the
  // word that went over.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "no image and no port given"},
      {{"fw.hex"}, "no port given"},
      {{"fw.hex", "1", "0-3"}, "port 1 given twice"},
      {{"fw.hex", "0-3", "2-5"}, "port 2 given twice"},
      {{"fw.hex", "5-2"}, "empty range of ports: '5-2'"},
      {{"fw.hex", "3x"}, "not a port or a range of ports: '3x'"},
      {{"fw.hex", "1-"}, "not a port or a range of ports: '1-'"},
      {{"fw.hex", "1-2-3"}, "not a port or a range of ports: '1-2-3'"},
      // Commas between what are no ports: not told as a list of ports.
      {{"fw.hex", "a,b"}, "not a port or a range of ports: 'a,b'"},
      // Past the largest int, or more than 10 digits: never wrapped onto a real port.
      {{"fw.hex", "99999999999"}, "not a port or a range of ports: '99999999999'"},
      {{"fw.hex", "2147483648"}, "not a port or a range of ports: '2147483648'"},
      {{"fw.hex", "4294967299"}, "not a port or a range of ports: '4294967299'"},
      {{"fw.hex", "00000000003"}, "not a port or a range of ports: '00000000003'"},
      {{"fw.hex", "0-2147483648"}, "not a port or a range of ports: '0-2147483648'"},
      {{"fw.hex", "18446744073709551619"},
       "not a port or a range of ports: '18446744073709551619'"},
      // More ports than one station drives, counted before any is added.
      {{"fw.hex", "0-256"}, "more than 256 ports given ('0-256'): one station drives at most 256"},
      {{"fw.hex", "0-2147483647"},
       "more than 256 ports given ('0-2147483647'): one station drives at most 256"},
      {{"fw.hex", "0-199", "200-300"},
       "more than 256 ports given ('200-300'): one station drives at most 256"},
      {{"fw.hex", "0-255", "256"},
       "more than 256 ports given ('256'): one station drives at most 256"},
      {{"fw.hex", "-1"}, "-1 is no port"},
      {{"fw.hex", "1", "--record"}, "--record needs a value"},
      {{"--verbose", "fw.hex", "1"}, "unknown option '--verbose'"},
      {{"--watch=1", "fw.hex", "1"}, "--watch takes no value"},
      // A word an option took that was meant as the image or a port is named.
      {{"--record", "blink.hex", "0-3"},
       "no port given: 'blink.hex' was taken as the record file (--record FILE) and '0-3' as "
       "the image"},
      {{"fw.hex", "--metrics", "3"},
       "no port given: '3' was taken as the metrics file (--metrics FILE) and 'fw.hex' as the "
       "image"},
      {{"--watch", "0-3"}, "no port given: '0-3' was taken as the image"},
      {{"--record", "r.jsonl", "fw.hex"}, "no port given"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(StationArguments, PortsUpToTheLimit) {
  // One port and the 255 of `0-254` make exactly kMaxPorts. The limit is on how many ports are
  // given, not on their numbers, so the largest int is accepted.
  std::optional<Options> o = Parse({"fw.hex", "2147483647", "0-254"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ports.size(), kMaxPorts);
  EXPECT_EQ(o->ports.front(), 2147483647);
  EXPECT_EQ(o->ports.back(), 254);
  // Ten digits pass even with leading zeros; the same number written with eleven is refused in the
  // table above.
  EXPECT_EQ(Parse({"fw.hex", "0000000003"})->ports, std::vector<int>{3});
}

TEST(Sha256, KnownDigests) {
  // Gives the bytes 0, 1, 2 and so on up to n - 1. No value repeats at the lengths used here, so
  // the hash also depends on each byte being in its place.
  auto counting = [](int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += char(i);
    return bytes;
  };
  // SHA-256 pads with a byte 0x80, zeros and an 8-byte length up to whole blocks of 64. So 55 + 1
  // + 8 = 64 fits one block, 56 needs a second, and 119 + 9 = 128 fills two exactly. A million
  // bytes are 15625 whole blocks, so their padding takes a block of its own.
  struct Case {
    std::string bytes;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // The padding's edges: the length still fits the last block, just not, a whole block.
      {counting(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {counting(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {counting(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
      {counting(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {counting(119), "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.bytes), c.digest) << c.bytes.size();
}

// skarn's whole output for one run, fed in pieces of every size: the same phase, progress
// and outcome however the pipe splits it.
struct Transcript {
  std::string output;
  Phase phase;
  // Empty until skarn has synchronised, then 0 until the first progress line.
  std::optional<double> percent;
  // Compared byte for byte, so the trailing spaces of `Upload error!     ` belong to it. Empty
  // while no outcome has been printed.
  std::string outcome;
};

// Success sets the percentage to 100 even where the last progress line said 83.33, while a failure
// leaves the last value seen. Where a timeout is followed by a final message, the final message is
// the outcome.
const Transcript kTranscripts[] = {
    {kHead, Phase::kSynchronising, std::nullopt, ""},
    {kHead + kSynced + Progress(std::vector<std::string>{"16.67", "33.33"}), Phase::kUploading,
     33.33, ""},
    {kHead + kSynced + Progress(std::vector<std::string>{"16.67", "83.33"}) + kSuccess,
     Phase::kUploading, 100, "Success!"},
    {kHead + kSynced + Progress("16.67") + kTimeOut + kFailed, Phase::kUploading, 16.67,
     "Upload Failed!"},
    {kHead + kSynced + kUploadError, Phase::kUploading, 0, "Upload error!     "},
    {kHead + kTimeOut + kTimeOut + kNoSync, Phase::kSynchronising, std::nullopt,
     "Failed to Synchronize communication, Aborting!"},
    {kHead + OpenError("/dev/ttyM4"), Phase::kSynchronising, std::nullopt,
     "Error opening device : /dev/ttyM4"},
    {kHead + kSynced + ReadError(0), Phase::kUploading, 0, "Reading lenght is 0 should be 1"},
    // A percentage with more after it is no progress line: the line is kept as it came.
    {kHead + kSynced + Progress("16.67") + "25.00x Complete.\n", Phase::kUploading, 16.67,
     "25.00x Complete."},
    {"Cannot open fw.hex.\n", Phase::kChecking, std::nullopt, "Cannot open fw.hex."},
    {kLoaded + "** Checksum error on line 2\n" + kQuestion + kExiting, Phase::kChecking,
     std::nullopt, "Exiting..."},
};

TEST(SkarnOutput, PhaseProgressAndOutcomeWhereverThePipeSplits) {
  for (const Transcript& t : kTranscripts) {
    // Sizes run 1, 3, 7, 15 and so on while they do not exceed the output's length, each with a
    // fresh Output. Size 1 cuts between all neighbouring bytes; the larger ones cut lines at
    // varying places.
    for (size_t piece = 1; piece <= t.output.size(); piece = piece * 2 + 1) {
      Output output;
      for (size_t i = 0; i < t.output.size(); i += piece)
        FeedOutput(output, std::string_view(t.output).substr(i, piece));
      FinishOutput(output);
      EXPECT_EQ(output.phase, t.phase) << t.output;
      EXPECT_EQ(output.percent, t.percent) << t.output;
      EXPECT_EQ(output.outcome, t.outcome) << t.output;
    }
  }
}

TEST(SkarnOutput, AnOutcomeWithoutLineEndCountsAtTheEnd) {
  Output output;
  // Without a newline, more of this line could still arrive, so the outcome stays empty.
  // FinishOutput marks the end of the output, and the rest then counts as a line.
  FeedOutput(output, kHead + "Error opening device : /dev/ttyM1");
  EXPECT_EQ(output.outcome, "");
  FinishOutput(output);
  EXPECT_EQ(output.outcome, "Error opening device : /dev/ttyM1");
}

TEST(SkarnOutput, MarkersWhenSkarnPrintedNoOutcome) {
  Output silent;
  FeedOutput(silent, kHead + kSynced + Progress("8.00"));
  Output done;
  FeedOutput(done, kHead + kSynced + kSuccess);
  // The first value in braces tells an exit (true) from an end by signal, the second is the exit
  // status or signal number, and the third says that the station stopped skarn itself. When the
  // third is set, the signal is not named in the text.
  EXPECT_EQ(FinalOutcome(silent, {false, SIGTERM, true}), "(cut short by skarn-station)");
  EXPECT_EQ(FinalOutcome(silent, {false, SIGKILL, false}), "(skarn ended by signal SIGKILL)");
  EXPECT_EQ(FinalOutcome(silent, {true, 127, false}),
            "(skarn ended without an outcome, exit status 127)");
  // The outcome printed before the end stands: the board got the whole image.
  EXPECT_EQ(FinalOutcome(done, {false, SIGTERM, true}), "Success!");
}

WallTime At(long long ms) {
  return WallTime(std::chrono::milliseconds(ms));
}

// A row's upload from started_ms to ended_ms, on both clocks.
Row Upload(int port, std::string outcome, long long started_ms, long long ended_ms) {
  Row row;
  row.port = port;
  row.node = "/dev/ttyM" + std::to_string(port);
  row.outcome = std::move(outcome);
  // Derived once, here: a test that changes `outcome` afterwards has to set `ok` as well.
  row.ok = row.outcome == "Success!";
  row.started_wall = At(started_ms);
  row.ended_wall = At(ended_ms);
  // `started` keeps its default, and the steady end lies as far after it as the wall times are
  // apart. Both clocks thus agree on the duration until a test changes one of them.
  row.ended = row.started + std::chrono::milliseconds(ended_ms - started_ms);
  return row;
}

TEST(Record, OneLineOfJsonWithEveryField) {
  Image image{"fw.hex", std::string(64, 'a'), 120, "fw.hex"};
  // The times are 12500 - 123 = 12377 ms apart, hence 12.377 seconds in the line. The percentage
  // gets two decimals, 37.5 becoming 37.50, and the outcome keeps its trailing spaces.
  Row record = Upload(3, "Upload error!     ", 1766088000123, 1766088012500);
  record.device = "/dev/ttyUSB3";
  record.percent = 37.5;
  EXPECT_EQ(RecordJson(record, image, "bench-7"),
            "{\"port\":3,\"node\":\"/dev/ttyM3\",\"device\":\"/dev/ttyUSB3\",\"image\":\"fw.hex\","
            "\"image_sha256\":\"" +
                std::string(64, 'a') +
                "\",\"image_bytes\":120,\"started\":\"2025-12-18T20:00:00.123Z\","
                "\"ended\":\"2025-12-18T20:00:12.500Z\",\"seconds\":12.377,"
                "\"outcome\":\"Upload error!     \",\"ok\":false,\"percent\":37.50,"
                "\"diagnosis\":null,\"host\":\"bench-7\"}\n");

  // A missing device is written as an unquoted null, not left out, so the line keeps the same set
  // of fields.
  record.device.reset();
  record.outcome = "Success!";
  record.ok = true;
  record.percent = 100;
  std::string line = RecordJson(record, image, "h");
  EXPECT_NE(line.find("\"device\":null,"), std::string::npos);
  EXPECT_NE(line.find("\"ok\":true,\"percent\":100.00,"), std::string::npos);

  record.outcome = "Error opening device : /dev/ttyM3";
  record.ok = false;
  record.percent = 0;
  record.diagnosis = "held by pid 42 (minicom)";
  line = RecordJson(record, image, "h");
  EXPECT_NE(line.find("\"outcome\":\"Error opening device : /dev/ttyM3\",\"ok\":false,"
                      "\"percent\":0.00,\"diagnosis\":\"held by pid 42 (minicom)\","),
            std::string::npos)
      << line;
}

// The line written as an upload starts carries what its end line will, and no end.
TEST(Record, StartLineBeforeTheUpload) {
  Image image{"fw.hex", std::string(64, 'a'), 120, "fw.hex"};
  // The outcome is empty and the end equals the start, but neither appears in the start line. Its
  // `event` field tells it from an end line, which has none.
  Row record = Upload(3, "", 1766088000123, 1766088000123);
  EXPECT_EQ(RecordStartJson(record, image, "bench-7"),
            "{\"event\":\"start\",\"port\":3,\"node\":\"/dev/ttyM3\",\"device\":null,"
            "\"image\":\"fw.hex\",\"image_sha256\":\"" +
                std::string(64, 'a') +
                "\",\"image_bytes\":120,\"started\":\"2025-12-18T20:00:00.123Z\","
                "\"host\":\"bench-7\"}\n");
  // The duration from the steady clock, over the wall times.
  record.ended_wall = At(1766088012500);
  // The wall times are now 12.377 seconds apart and the steady ones 4.250. The steady value must
  // win, so that a system clock set during an upload does not distort the duration.
  record.ended = record.started + std::chrono::milliseconds(4250);
  EXPECT_NE(RecordJson(record, image, "h").find(",\"seconds\":4.250,"), std::string::npos);
}

TEST(Record, PathsOfAnyBytesStayValidJson) {
  // The quote, backslash, newline and byte 01 must be escaped in JSON, while the valid pair c3 a9
  // passes unchanged. The byte ff, and e2 82 cut short by the dot, are not UTF-8 and are escaped
  // one byte at a time.
  Image image{"a\"b\\c\n\x01\xc3\xa9\xff\xe2\x82.hex", "", 0, ""};
  std::string line = RecordJson(Row{}, image, "");
  EXPECT_NE(line.find("\"image\":\"a\\\"b\\\\c\\u000a\\u0001\xc3\xa9\\u00ff\\u00e2\\u0082.hex\""),
            std::string::npos)
      << line;
  // Read back as JSON, a byte that is not UTF-8 is the code point of its number.
  EXPECT_EQ(nlohmann::json::parse(line)["image"],
            "a\"b\\c\n\x01\xc3\xa9\xc3\xbf\xc3\xa2\xc2\x82.hex");
}

// Outcomes are skarn's bytes, whatever they are: what is not well-formed UTF-8 (a lone
// surrogate, a sequence cut short at the very end) is written as code points, so the line
// stays valid JSON.
TEST(Record, InvalidUtf8InAnyStringStaysValidJson) {
  Image image{"fw.hex", "", 0, ""};
  // ed a0 80 would encode U+D800 and ed bf bf U+DFFF, the first and last surrogates, so their
  // bytes are escaped singly. Three bytes of a four-byte sequence are escaped too, while the
  // complete sequence stays as it is.
  struct Case {
    std::string outcome;
    std::string quoted;
  } cases[] = {
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
      {"\xed\xbf\xbf!", "\\u00ed\\u00bf\\u00bf!"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},  // U+D7FF, just below the surrogates
      {"Success\xe2\x82", "Success\\u00e2\\u0082"},
      {"x\xf0\x9f\x98", "x\\u00f0\\u009f\\u0098"},
      {"\xc3", "\\u00c3"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x1b[2J\r", "\\u001b[2J\\u000d"},
  };
  for (const Case& c : cases) {
    Row record;
    record.outcome = c.outcome;
    // The same bytes serve as outcome, diagnosis and, in the call below, host, so each case covers
    // three fields.
    record.diagnosis = c.outcome;
    std::string line = RecordJson(record, image, c.outcome);
    std::string quoted = "\"" + c.quoted + "\"";
    EXPECT_NE(line.find("\"outcome\":" + quoted + ","), std::string::npos) << line;
    EXPECT_NE(line.find("\"diagnosis\":" + quoted + ","), std::string::npos) << line;
    EXPECT_NE(line.find("\"host\":" + quoted + "}\n"), std::string::npos) << line;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(Record, TwoWritersNeverTearALine) {
  TempDir dir;
  std::string path = dir.path() + "/records";
  // Lines longer than a pipe's or a page's atomic size, of two kinds.
  auto line_of = [](char c, int i) { return std::string(5000 + i * 37, c) + "\n"; };
  constexpr int kLines = 100;
  std::vector<pid_t> writers;
  for (char c : {'x', 'y'}) {
    pid_t pid = fork();
    if (pid == 0) {
      // Opened in the child, after the fork, so the writers share no file offset and O_APPEND
      // places each write at the current end. O_CREAT lets whichever child comes first make the
      // file.
      int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      for (int i = 0; i < kLines; ++i)
        if (std::string why; !AppendRecord(fd, line_of(c, i), why)) _exit(1);
      // The child is a copy of the test process. _exit ends it without running exit handlers, the
      // destructor of `dir` or the tests that follow.
      _exit(0);
    }
    writers.push_back(pid);
  }
  // Both writers must be done before the file is read. Status 0 also means that none of their
  // AppendRecord calls failed.
  for (pid_t pid : writers) EXPECT_EQ(WaitFor(pid), 0);
  std::set<std::string> expected;
  for (char c : {'x', 'y'})
    for (int i = 0; i < kLines; ++i) expected.insert(line_of(c, i));
  std::istringstream in(ReadFile(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(expected.count(line + "\n"), 1u) << "torn line of " << line.size();
    ++count;
  }
  // Looking lines up in the set would not notice lost ones; the count does.
  EXPECT_EQ(count, 2 * kLines);
}

TEST(Time, IsoWithMilliseconds) {
  EXPECT_EQ(IsoTime(At(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(IsoTime(At(1766088000123)), "2025-12-18T20:00:00.123Z");
}

// Fourteen hours east of UTC, and across the date line, in a form that needs no zone data.
TEST(Time, UtcWhateverTheZone) {
  // The value is copied because setenv may invalidate what getenv returned. Later `was` is only
  // tested for null, which tells an unset TZ from an empty one.
  const char* was = std::getenv("TZ");
  std::string saved = was ? was : "";
  // In a POSIX TZ string a negative offset lies east of UTC, so 20:00 UTC is 10:00 the next day
  // here. localtime_r need not read TZ itself, hence the tzset.
  setenv("TZ", "XYZ-14", 1);
  tzset();
  std::time_t t = 1766088000;
  std::tm local{};
  localtime_r(&t, &local);
  EXPECT_EQ(local.tm_hour, 10);  // the zone took effect
  EXPECT_EQ(IsoTime(At(1766088000123)), "2025-12-18T20:00:00.123Z");
  EXPECT_EQ(IsoTime(At(1766102399999)), "2025-12-18T23:59:59.999Z");
  Row record = Upload(0, "", 1766088000123, 1766102399999);
  std::string line = RecordJson(record, Image{}, "");
  EXPECT_NE(
      line.find("\"started\":\"2025-12-18T20:00:00.123Z\",\"ended\":\"2025-12-18T23:59:59.999Z\""),
      std::string::npos)
      << line;
  // Restores the zone for later tests in this process. The checks above are EXPECTs, which carry
  // on after a failure; an ASSERT there would return before this point.
  if (was)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
