// The real skarn-report on record files: its text byte for byte, the lines it skips, the
// files it cannot read, gzip files, the time range, the socket test on a whole line's
// records, and its picture drawn by a real SVG renderer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "tests/board/harness.h"
#include "tests/report/output.h"
#include "tests/report/picture.h"
#include "tests/report/records.h"
#include "tests/station/fixtures.h"
#include "tests/support/options.h"

using namespace record;

namespace {

std::string Lines(const std::vector<TestRecord>& records) {
  std::string text;
  for (const TestRecord& r : records) text += EndLine(r);
  return text;
}

// A morning on two hosts: line-a's port 1 fails once, port 2's upload was cut short (its
// station ended during it, and the next one closed its start line); line-b's only port was
// busy. Three lines are not records the report can count; start lines are not uploads; a
// newer station's record, with a field this report does not know, is read.
std::string Morning() {
  std::vector<TestRecord> r(8);
  int64_t t = r[0].started_ms;
  r[0].port = 0, r[0].started_ms = t, r[0].seconds = 600.2;
  r[1].port = 0, r[1].started_ms = t + 700000, r[1].seconds = 601.8;
  r[2].port = 0, r[2].started_ms = t + 1400000, r[2].seconds = 603.0, r[2].newer = false;
  r[3].port = 1, r[3].started_ms = t + 1000, r[3].seconds = 602.5;
  r[4].port = 1, r[4].started_ms = t + 701000, r[4].seconds = 250.4,
  r[4].outcome = "Upload Failed!";
  r[5].port = 2, r[5].started_ms = t + 2000, r[5].seconds = 120.0;
  r[5].outcome = "(cut short by skarn-station)";
  r[6].host = "line-b", r[6].port = 0, r[6].started_ms = t + 3600000, r[6].seconds = 0.004;
  r[6].outcome = "Error opening device : /dev/ttyM0";
  r[7].host = "line-b", r[7].port = 0, r[7].started_ms = t + 3700000, r[7].seconds = 0.01;
  r[7].image = "/srv/fw/blink-2.hex";
  r[7].sha256 = "0123456789ab" + r[7].sha256.substr(12);
  std::string torn = EndLine(r[0]).substr(0, 77) + "\n";
  std::string unknown = EndLine(r[0]);
  unknown.insert(1, "\"shift\":\"night\",");
  std::string negative = EndLine(r[0]);
  negative.replace(negative.find("\"seconds\":600.200"), 17, "\"seconds\":-1");
  std::string ended = WriteRecordLine(EndedBefore(LineOf(r[5]), r[5].started_ms + 5000));
  return StartLine(r[0]) + Lines({r[0], r[1], r[3]}) + torn + StartLine(r[4]) + Lines({r[4]}) +
         StartLine(r[5]) + ended + Lines({r[2]}) + "skarn-station: image fw.hex\n" + unknown +
         Lines({r[6]}) + negative + Lines({r[7]});
}

const std::string kMorningReport =
    "skarn-report: 9 uploads, started from 2026-12-18T09:00:00Z to 2026-12-18T10:01:40Z\n"
    "\n"
    "Sockets\n"
    "  host    port  uploads       ok   failed  cut short   yield  median s    p95 s  most "
    "frequent failure\n"
    "  line-a     0        4        4        0          0  100.0%    600.20   603.00\n"
    "  line-a     1        2        1        1          0   50.0%    250.40   602.50  1 Upload "
    "Failed!\n"
    "  line-a     2        1        0        0          1       -         -        -\n"
    "  line-b     0        2        1        1          0   50.0%      0.00     0.01  1 Error "
    "opening device : /dev/ttyM0\n"
    "\n"
    "Images\n"
    "sha256        uploads   yield  path last seen\n"
    "5eb80b1d33fc        8   71.4%  /srv/fw/blink.hex\n"
    "0123456789ab        1  100.0%  /srv/fw/blink-2.hex\n"
    "\n"
    "Sockets that stand out\n"
    "none\n"
    "\n"
    "total: 9 uploads, 6 ok, 2 failed, 1 cut short, yield 75.0%; 3 lines skipped (2 not "
    "records, 1 out of range); 1 record with an unknown field, read without it\n";

TEST(Report, AMorningByteForByte) {
  TempDir dir;
  RunResult r = Report({dir.Write("uploads.jsonl", Morning())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kMorningReport);
}

// The morning's table for a spreadsheet and for JSON readers, and grouped otherwise: the
// percentiles the text does not show, the days in the zone asked, text a spreadsheet would
// run or a terminal obey kept as text.
TEST(Report, TheTableAsCsvAndJsonAndByOtherGroups) {
  TempDir dir;
  std::string morning = dir.Write("uploads.jsonl", Morning());
  TestRecord hostile;
  hostile.host = "=HYPERLINK(\"x\"),\x1b[2J";
  std::string odd = dir.Write("odd.jsonl", EndLine(hostile));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--format", "csv", morning},
       "host,port,uploads,ok,failed,cut_short,yield,median_s,p95_s,p99_s,top_failure,top_failure_"
       "count,device,stands_out,p\n"
       "line-a,0,4,4,0,0,1.0000,600.200,603.000,603.000,,0,/dev/ttyUSB0,false,\n"
       "line-a,1,2,1,1,0,0.5000,250.400,602.500,602.500,Upload Failed!,1,/dev/ttyUSB1,false,\n"
       "line-a,2,1,0,0,1,,,,,,0,/dev/ttyUSB2,false,\n"
       "line-b,0,2,1,1,0,0.5000,0.004,0.010,0.010,Error opening device : "
       "/dev/ttyM0,1,/dev/ttyUSB0,false,\n"},
      {{"--format", "json", morning},
       "{\"host\":\"line-a\",\"port\":0,\"uploads\":4,\"ok\":4,\"failed\":0,\"cut_short\":0,"
       "\"yield\":1.0000,\"median_s\":600.200,\"p95_s\":603.000,\"p99_s\":603.000,\"top_failure\":"
       "null,\"top_failure_count\":0,\"device\":\"/dev/ttyUSB0\",\"stands_out\":false,\"p\":null}\n"
       "{\"host\":\"line-a\",\"port\":1,\"uploads\":2,\"ok\":1,\"failed\":1,\"cut_short\":0,"
       "\"yield\":0.5000,\"median_s\":250.400,\"p95_s\":602.500,\"p99_s\":602.500,\"top_failure\":"
       "\"Upload "
       "Failed!\",\"top_failure_count\":1,\"device\":\"/dev/"
       "ttyUSB1\",\"stands_out\":false,\"p\":null}\n"
       "{\"host\":\"line-a\",\"port\":2,\"uploads\":1,\"ok\":0,\"failed\":0,\"cut_short\":1,"
       "\"yield\":null,\"median_s\":null,\"p95_s\":null,\"p99_s\":null,\"top_failure\":null,\"top_"
       "failure_count\":0,\"device\":\"/dev/ttyUSB2\",\"stands_out\":false,\"p\":null}\n"
       "{\"host\":\"line-b\",\"port\":0,\"uploads\":2,\"ok\":1,\"failed\":1,\"cut_short\":0,"
       "\"yield\":0.5000,\"median_s\":0.004,\"p95_s\":0.010,\"p99_s\":0.010,\"top_failure\":"
       "\"Error opening device : "
       "/dev/ttyM0\",\"top_failure_count\":1,\"device\":\"/dev/"
       "ttyUSB0\",\"stands_out\":false,\"p\":null}\n"},
      // 10:00Z is the next day at +14:00.
      {{"--by", "day,image", "--format", "csv", "--until", "2026-12-20T00:00+14:00", morning},
       "day,sha256,image,uploads,ok,failed,cut_short,yield,median_s,p95_s,p99_s,top_failure,top_"
       "failure_count\n"
       "2026-12-18,5eb80b1d33fc,/srv/fw/blink.hex,7,5,1,1,0.8333,600.200,603.000,603.000,Upload "
       "Failed!,1\n"
       "2026-12-19,0123456789ab,/srv/fw/blink-2.hex,1,1,0,0,1.0000,0.010,0.010,0.010,,0\n"
       "2026-12-19,5eb80b1d33fc,/srv/fw/blink.hex,1,0,1,0,0.0000,0.004,0.004,0.004,Error opening "
       "device : /dev/ttyM0,1\n"},
      {{"--by", "device,socket", "--format", "json", morning},
       "{\"device\":\"/dev/"
       "ttyUSB0\",\"host\":\"line-a\",\"port\":0,\"uploads\":4,\"ok\":4,\"failed\":0,\"cut_short\":"
       "0,\"yield\":1.0000,\"median_s\":600.200,\"p95_s\":603.000,\"p99_s\":603.000,\"top_"
       "failure\":null,\"top_failure_count\":0}\n"
       "{\"device\":\"/dev/"
       "ttyUSB0\",\"host\":\"line-b\",\"port\":0,\"uploads\":2,\"ok\":1,\"failed\":1,\"cut_short\":"
       "0,\"yield\":0.5000,\"median_s\":0.004,\"p95_s\":0.010,\"p99_s\":0.010,\"top_failure\":"
       "\"Error opening device : /dev/ttyM0\",\"top_failure_count\":1}\n"
       "{\"device\":\"/dev/"
       "ttyUSB1\",\"host\":\"line-a\",\"port\":1,\"uploads\":2,\"ok\":1,\"failed\":1,\"cut_short\":"
       "0,\"yield\":0.5000,\"median_s\":250.400,\"p95_s\":602.500,\"p99_s\":602.500,\"top_"
       "failure\":\"Upload Failed!\",\"top_failure_count\":1}\n"
       "{\"device\":\"/dev/"
       "ttyUSB2\",\"host\":\"line-a\",\"port\":2,\"uploads\":1,\"ok\":0,\"failed\":0,\"cut_short\":"
       "1,\"yield\":null,\"median_s\":null,\"p95_s\":null,\"p99_s\":null,\"top_failure\":null,"
       "\"top_failure_count\":0}\n"},
      {{"--by", "image", morning},
       "skarn-report: 9 uploads, started from 2026-12-18T09:00:00Z to 2026-12-18T10:01:40Z\n"
       "\n"
       "Uploads by image\n"
       "  sha256        image                uploads       ok   failed  cut short   yield  median "
       "s    p95 s    p99 s  most frequent failure\n"
       "  0123456789ab  /srv/fw/blink-2.hex        1        1        0          0  100.0%      "
       "0.01     0.01     0.01\n"
       "  5eb80b1d33fc  /srv/fw/blink.hex          8        5        2          1   71.4%    "
       "600.20   603.00   603.00  1 Error opening device : /dev/ttyM0\n" +
           // The rest as by socket.
           kMorningReport.substr(kMorningReport.find("\n\nImages\n") + 1)},
      {{"--format", "csv", odd},
       "host,port,uploads,ok,failed,cut_short,yield,median_s,p95_s,p99_s,top_failure,top_failure_"
       "count,device,stands_out,p\n"
       "\"'=HYPERLINK(\"\"x\"\"),\\x1b[2J\",0,1,1,0,0,1.0000,601.800,601.800,601.800,,0,/dev/"
       "ttyUSB0,false,\n"},
      {{"--format", "json", odd},
       "{\"host\":\"=HYPERLINK(\\\"x\\\"),\\\\x1b[2J\",\"port\":0,\"uploads\":1,\"ok\":1,"
       "\"failed\":0,\"cut_short\":0,\"yield\":1.0000,\"median_s\":601.800,\"p95_s\":601.800,\"p99_"
       "s\":601.800,\"top_failure\":null,\"top_failure_count\":0,\"device\":\"/dev/"
       "ttyUSB0\",\"stands_out\":false,\"p\":null}\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Report(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    if (std::find(c.args.begin(), c.args.end(), "json") == c.args.end()) continue;
    std::istringstream rows(r.out);
    for (std::string row; std::getline(rows, row);) EXPECT_TRUE(nlohmann::json::accept(row)) << row;
  }
}

TEST(Report, EmptyInputIsAReportOfZero) {
  TempDir dir;
  RunResult r = Report({dir.Write("empty.jsonl", "")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "skarn-report: 0 uploads\n\nSockets\n"
            "  host  port  uploads       ok   failed  cut short   yield  median s    p95 s  most "
            "frequent failure\n\nImages\nsha256        uploads   yield  path last seen\n\n"
            "Sockets that stand out\nnone\n\n"
            "total: 0 uploads, 0 ok, 0 failed, 0 cut short, yield -; 0 lines skipped\n");
}

TEST(Report, FilesItCannotReadAndCommandLinesItRefuses) {
  TempDir dir;
  std::string good = dir.Write("good.jsonl", Morning());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{good, dir.path() + "/none.jsonl"},
       "skarn-report: cannot read " + dir.path() + "/none.jsonl: No such file or directory\n"},
      {{dir.path()}, "skarn-report: cannot read " + dir.path() + ": Is a directory\n"},
      {{}, "skarn-report: no record file given ('-' reads standard input)\n"},
      {{"--since", "yesterday", good},
       "skarn-report: --since takes an ISO 8601 time, such as 2026-12-18T06:00:00Z, not "
       "'yesterday'\n"},
      {{good, "--until"}, "skarn-report: --until needs a value\n"},
      {{"--verbose", good}, "skarn-report: unknown option '--verbose'\n"},
      // What a terminal would obey is shown escaped.
      {{"--since", "\x1b[2J", good},
       "skarn-report: --since takes an ISO 8601 time, such as 2026-12-18T06:00:00Z, not "
       "'\\x1b[2J'\n"},
      {{good, dir.path() + "/\x1b]0;owned\x07.jsonl"},
       "skarn-report: cannot read " + dir.path() +
           "/\\x1b]0;owned\\x07.jsonl: No such file or directory\n"},
      {{"--format", "xml", good}, "skarn-report: --format takes text, csv or json, not 'xml'\n"},
      {{"--by", "day,,image", good},
       "skarn-report: --by takes socket, image, day or device, or several of them apart by "
       "commas, not 'day,,image'\n"},
      {{"--by", "day,day", good}, "skarn-report: --by names day twice in 'day,day'\n"},
      {{"--until", "2026-12-19", good, "--until", "2026-12-18"},
       "skarn-report: --until given twice\n"},
      {{"--serial", "5", "--by", "day", good},
       "skarn-report: --serial lists one number's uploads and --by is for the report's table: "
       "give one\n"},
      {{"--svg", good},
       "skarn-report: no record file given ('-' reads standard input); " + good +
           " was taken as the picture's file (--svg FILE)\n"},
      {{"--svg", dir.path() + "/no/such/dir/r.svg", good},
       "skarn-report: cannot write " + dir.path() +
           "/no/such/dir/r.svg: No such file or "
           "directory\n"},
  };
  const std::string usage =
      "usage: skarn-report [--since TIME] [--until TIME] [--format FMT] [--by GROUPS] [--svg "
      "FILE | --serial N] RECORD...\n"
      "Try 'skarn-report --help'.\n";
  for (const Case& c : cases) {
    RunResult r = Report(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    bool usage_error = c.err.find("cannot") == std::string::npos;
    EXPECT_EQ(r.err, c.err + (usage_error ? usage : ""));
  }
  if (geteuid() != 0) {
    std::string locked = dir.Write("locked.jsonl", "");
    chmod(locked.c_str(), 0);
    RunResult r = Report({locked});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "skarn-report: cannot read " + locked + ": Permission denied\n");
  }
}

// Standard output appended to a record file being read (>>), by its name or as standard
// input: refused before a byte is read or written, whatever the format.
TEST(Report, NeverWritesIntoARecordFile) {
  TempDir dir;
  std::string good = dir.Write("good.jsonl", Morning());
  for (const auto& args : {std::vector<std::string>{good}, {"--format", "json", "-"}}) {
    int out = open(good.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    int in = open(good.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    RunOptions options;
    options.stdout_fd = out;
    options.stdin_fd = in;
    RunResult r = Report(args, options);
    close(out);
    close(in);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "skarn-report: will not write the report to standard output: it is " +
                         (args.back() == "-" ? std::string("standard input") : good) +
                         ", a record file read\n");
    EXPECT_EQ(ReadFile(good), Morning());
  }
}

TEST(Report, StandardInputAndGzipReadLikeTheFile) {
  TempDir dir;
  std::string text = Morning();
  std::string half = text.substr(0, text.size() / 2);
  size_t cut = half.rfind('\n') + 1;
  std::string first = dir.Write("a.jsonl", text.substr(0, cut));
  std::string second = dir.Write("b.jsonl", text.substr(cut));
  RunOptions in;
  in.stdin_data = text.substr(cut);
  RunResult piped = Report({first, "-"}, in);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, kMorningReport);

  ASSERT_EQ(::Run({"/bin/gzip", "-n", second}).status, 0);
  RunResult gz = Report({first, second + ".gz"});
  EXPECT_EQ(gz.status, 0) << gz.err;
  EXPECT_EQ(gz.out, kMorningReport);
}

// The help's options and the manual page's are the same rows; every refusal ends with the
// help's usage line.
TEST(Report, TheHelpAndTheManualPageListTheSameOptions) {
  RunResult help = Report({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  std::vector<std::string> listed = HelpOptions(help.out);
  EXPECT_EQ(listed, PageOptions(ReadFile(REPORT_PAGE)));
  EXPECT_GE(listed.size(), 4u) << help.out;
  for (const char* part : {"UTC unless a zone is given", "\nExit status: 0 ", "man skarn-report"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  std::string usage = help.out.substr(0, help.out.find('\n') + 1);
  EXPECT_EQ(usage,
            "usage: skarn-report [--since TIME] [--until TIME] [--format FMT] [--by GROUPS] "
            "[--svg FILE | --serial N] RECORD...\n");
  // Past the usage line, the help fits an 80-column terminal.
  std::istringstream lines(help.out.substr(usage.size()));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  RunResult refused = Report({"--svg"});
  EXPECT_EQ(refused.err,
            "skarn-report: --svg needs a value\n" + usage + "Try 'skarn-report --help'.\n");
}

// The picture's hours in the zone --since was given in.
TEST(Report, ThePicturesHoursInTheZoneAsked) {
  TempDir dir;
  std::string records = dir.Write("uploads.jsonl", Morning());
  for (auto [since, zone] :
       {std::pair{"2026-12-18T10:00+01:00", "UTC+01:00"}, {"2026-12-18T09:00", "UTC"}}) {
    std::string svg = dir.path() + "/shift.svg";
    RunResult r = Report({"--since", since, "--svg", svg, records});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadFile(svg).find(zone), std::string::npos) << zone;
  }
  EXPECT_EQ(ReadFile(dir.path() + "/shift.svg").find("UTC+"), std::string::npos);
}

// Rotated files as log rotation leaves them: members one after another, zeros or other bytes
// after the last, or a file cut inside a member.
TEST(Report, GzipFilesOfSeveralMembersAndWhatFollowsThem) {
  TempDir dir;
  std::string text = Morning();
  size_t cut = text.rfind('\n', text.size() / 2) + 1;
  auto packed = [&](const std::string& name, const std::string& part) {
    std::string path = dir.Write(name, part);
    EXPECT_EQ(::Run({"/bin/gzip", "-n", path}).status, 0);
    return ReadFile(path + ".gz");
  };
  std::string first = packed("a", text.substr(0, cut)), second = packed("b", text.substr(cut));
  const std::string whole = "\ntotal: 9 uploads, 6 ok, 2 failed, 1 cut short, yield 75.0%; 3 lines";
  struct Case {
    std::string bytes;
    int status;
    std::string err;  // after the file's name
    std::string total;
  } cases[] = {
      {first + second, 0, "", whole},
      {first + second + std::string(4096, '\0'), 0,
       ": 4096 bytes of zeros after the gzip data, ignored\n", whole},
      {first + second + "rotated\n", 0,
       ": 8 bytes after the gzip data that are not gzip, ignored\n", whole},
      {first + second + std::string(2, '\0') + "junk\n", 0,
       ": 7 bytes after the gzip data that are not gzip, ignored\n", whole},
      // The first byte of a gzip signature, not the second: not a member either.
      {first + second +
           "\x1f"
           "junk\n",
       0, ": 6 bytes after the gzip data that are not gzip, ignored\n", whole},
      // The second member's header only: the first member's 7 lines are counted.
      {first + second.substr(0, 10), 2,
       " is cut short inside a gzip member; the 7 lines before it are counted\n",
       "\ntotal: 4 uploads, 3 ok, 1 failed, 0 cut short"},
      {first + "\x1f\x8b" + std::string(30, 'x'), 2, " holds damaged gzip data",
       "\ntotal: 4 uploads, 3 ok, 1 failed, 0 cut short"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write("uploads.jsonl.gz", c.bytes);
    RunResult r = Report({path});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Told once, the file named; zlib's own words for the damage follow.
    std::string told = c.err.empty() ? "" : "skarn-report: " + path + c.err;
    EXPECT_EQ(r.err.substr(0, told.size()), told) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err.empty() ? 0 : 1) << r.err;
    EXPECT_NE(r.out.find(c.total), std::string::npos) << r.out;
    // Standard input is read alike.
    RunOptions in;
    in.stdin_data = c.bytes;
    RunResult piped = Report({"-"}, in);
    EXPECT_EQ(piped.status, c.status);
    EXPECT_EQ(piped.out, r.out);
  }
}

// --svg with its name left out takes the live record as the picture's name: it and every
// other file that is not a picture the report drew stay as they are.
TEST(Report, ThePictureNeverGoesOverAnInput) {
  TempDir dir;
  const std::string records = Morning();
  std::string live = dir.Write("uploads.jsonl", records);
  std::string older = dir.Write("uploads.jsonl.1", records);
  std::string notes = dir.Write("notes.txt", "shift notes\n");
  std::string linked = dir.path() + "/linked.jsonl";
  ASSERT_EQ(link(live.c_str(), linked.c_str()), 0);
  mkdir((dir.path() + "/folder").c_str(), 0755);
  auto refusal = [&](const std::string& target, const std::string& why) {
    return "skarn-report: will not draw the picture at " + target + ": " + why + "\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--svg", live, older}, refusal(live, "it exists and is not a picture skarn-report drew")},
      {{"--svg", older, older}, refusal(older, "it is " + older + ", a record file read")},
      {{"--svg", linked, live}, refusal(linked, "it is " + live + ", a record file read")},
      {{"--svg", notes, older}, refusal(notes, "it exists and is not a picture skarn-report drew")},
      {{"--svg", dir.path() + "/folder", older},
       refusal(dir.path() + "/folder", "it is a directory")},
  };
  for (const Case& c : cases) {
    RunResult r = Report(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Standard input read from the target.
  RunOptions in;
  in.stdin_fd = open(live.c_str(), O_RDONLY);
  RunResult piped = Report({"--svg", live, "-"}, in);
  close(in.stdin_fd);
  EXPECT_EQ(piped.err, refusal(live, "it is standard input, a record file read"));
  EXPECT_EQ(ReadFile(live), records);
  EXPECT_EQ(ReadFile(older), records);
  EXPECT_EQ(ReadFile(notes), "shift notes\n");

  // A link at the target is replaced, never followed; a picture the report drew is
  // replaced by the next; nothing else is left in the folder.
  std::string svg = dir.path() + "/shift.svg";
  ASSERT_EQ(symlink(live.c_str(), svg.c_str()), 0);
  for (int run = 0; run < 2; ++run) {
    RunResult r = Report({"--svg", svg, older});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(svg.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(svg).rfind("<?xml", 0), 0u);
  }
  EXPECT_EQ(ReadFile(live), records);
  EXPECT_EQ(::Run({"/bin/ls", "-A", dir.path()}).out,
            "folder\nlinked.jsonl\nnotes.txt\nshift.svg\nuploads.jsonl\nuploads.jsonl.1\n");
}

// A report or a picture that could not be written whole is never taken for written: on a
// full disk (/dev/full) or past the file-size limit the status is 2, the picture already
// there stays, and no half-written file is left.
TEST(Report, OutputThatCannotBeWrittenIsAFailure) {
  TempDir dir;
  std::string records = dir.Write("uploads.jsonl", Morning());
  for (const std::string& asked : {records, std::string("--help")}) {
    RunResult full = ::Run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", kReport, asked});
    EXPECT_EQ(full.status, 2) << asked << ": " << full.err;
  }

  std::string svg = dir.path() + "/shift.svg";
  ASSERT_EQ(Report({"--svg", svg, records}).status, 0);
  std::string picture = ReadFile(svg);
  ASSERT_GT(picture.size(), 2048u);
  // A limit of 2 KiB: the text fits, the picture does not. SIGXFSZ ignored, so the write
  // fails instead of ending the program.
  RunResult limited = ::Run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$@\"", "sh",
                             kReport, "--svg", svg, records});
  EXPECT_EQ(limited.status, 2);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err, "skarn-report: cannot write " + svg + ": File too large\n");
  EXPECT_EQ(ReadFile(svg), picture);
  EXPECT_EQ(::Run({"/bin/ls", "-A", dir.path()}).out, "shift.svg\nuploads.jsonl\n");
}

// skarn-report blink.hex: not a record file, not a report of nothing. Among record files, it
// is named and set aside: the others' report is printed, and the exit status says it.
TEST(Report, AFileWithNoRecordIsNamedAndSetAside) {
  TempDir dir;
  std::string hex =
      dir.Write("blink.hex", ":100000000C9434000C943E000C943E000C943E0082\r\n:00000001FF\r\n");
  std::string good = dir.Write("uploads.jsonl", Morning());
  const std::string named = "skarn-report: " + hex +
                            " holds no record: none of its 2 lines is one (the first begins "
                            "\":100000000C9434000C943E000C943E000C943E0\")\n";
  for (const auto& args : {std::vector<std::string>{good, hex}, {hex, good}}) {
    RunResult r = Report(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kMorningReport);  // its lines are not among those skipped
    EXPECT_EQ(r.err, named);
  }
  RunResult alone = Report({hex});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, named);
  // A file of start lines only is a record file: its uploads are still running.
  RunResult started = Report({dir.Write("started.jsonl", StartLine(TestRecord{}))});
  EXPECT_EQ(started.status, 0) << started.err;
}

// What a real disk leaves: a byte-order mark an editor put first, the zeros a crash leaves
// where a file's end had not been written (after a torn line, or between two lines, longer
// than any line), and the same file given twice.
TEST(Report, WhatADamagedDiskLeavesCostsNoGoodRecord) {
  TempDir dir;
  std::string text = Morning();
  size_t at = text.find('\n', text.size() / 2) + 1;
  std::string zeros(70000, '\0');
  std::string one_more_torn = kMorningReport;
  one_more_torn.replace(one_more_torn.find("3 lines skipped (2 not"), 22, "4 lines skipped (3 not");
  struct Case {
    std::string name, bytes, out;
  } cases[] = {
      {"bom.jsonl", "\xEF\xBB\xBF" + text, kMorningReport},
      {"zeros.jsonl", text.substr(0, at) + zeros + text.substr(at), kMorningReport},
      {"torn.jsonl", text.substr(0, at) + "{\"port\":3,\"no" + zeros + text.substr(at),
       one_more_torn},
      {"lead.jsonl", std::string(4096, '\0') + text + std::string(100, '\0'), kMorningReport},
  };
  for (const Case& c : cases) {
    RunResult r = Report({dir.Write(c.name, c.bytes)});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  // Compressed, the mark and the zeros are the same.
  std::string packed =
      dir.Write("bom-zeros.jsonl", "\xEF\xBB\xBF" + text.substr(0, at) + zeros + text.substr(at));
  ASSERT_EQ(::Run({"/bin/gzip", "-n", packed}).status, 0);
  RunResult gz = Report({packed + ".gz"});
  EXPECT_EQ(gz.status, 0) << gz.err;
  EXPECT_EQ(gz.out, kMorningReport);

  std::string good = dir.Write("uploads.jsonl", text);
  std::string other = dir.path() + "/again.jsonl";
  ASSERT_EQ(link(good.c_str(), other.c_str()), 0);
  RunOptions in;
  in.stdin_fd = open(good.c_str(), O_RDONLY | O_CLOEXEC);
  RunResult twice = Report({good, dir.path() + "/./uploads.jsonl", other, "-"}, in);
  close(in.stdin_fd);
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out, kMorningReport);
  EXPECT_EQ(twice.err, "skarn-report: " + dir.path() + "/./uploads.jsonl is the same file as " +
                           good + ": read once\nskarn-report: " + other + " is the same file as " +
                           good + ": read once\nskarn-report: standard input is the same file as " +
                           good + ": read once\n");
}

TEST(Report, LinesAcrossReadBlocksAndOverlongLines) {
  TempDir dir;
  // More than one 1 MiB read block of records, lines crossing its edges; a line of 3 MiB
  // in the middle, and a torn last line without its line end.
  std::string head, tail;
  TestRecord t;
  for (int i = 0; i < 4000; ++i) (i < 2000 ? head : tail) += EndLine(t);
  std::string text = head + std::string(3 << 20, 'x') + "\n" + tail + EndLine(t).substr(0, 50);
  RunResult r = Report({dir.Write("big.jsonl", text)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\ntotal: 4000 uploads, 4000 ok, 0 failed, 0 cut short, yield 100.0%; 2 "
                       "lines skipped (2 not records)\n"),
            std::string::npos)
      << r.out.substr(r.out.size() - 200);

  // A record padded past 64 KiB by a field of its own, its halves (each under 64 KiB) in two
  // read blocks: still too long to be a record. The first read takes 2 bytes, to tell gzip,
  // then 1 MiB a read.
  const size_t edge = 2 + (1 << 20);
  std::string record = EndLine(t);
  std::string padded = record;
  padded.insert(1, "\"pad\":\"" + std::string(100000, 'p') + "\",");
  std::string before;
  while (before.size() + record.size() < edge - 50000) before += record;
  before += std::string(edge - 50000 - before.size() - 1, 'x') + "\n";
  long records = long(before.size() / record.size());
  RunResult split = Report({dir.Write("split.jsonl", before + padded + record)});
  EXPECT_EQ(split.status, 0) << split.err;
  EXPECT_NE(split.out.find("\ntotal: " + std::to_string(records + 1) + " uploads, " +
                           std::to_string(records + 1) +
                           " ok, 0 failed, 0 cut short, yield 100.0%; 2 lines skipped (2 not "
                           "records)\n"),
            std::string::npos)
      << split.out.substr(split.out.size() - 200);
}

// A start line outside the times asked is not an upload of theirs: --serial does not find it,
// and the numbers' tally does not count it as not ended.
TEST(Report, StartLinesOutsideTheTimesAsked) {
  TempDir dir;
  auto numbered = [](int64_t started_ms, uint64_t serial, bool start) {
    TestRecord t;
    t.started_ms = started_ms;
    record::RecordLine line = LineOf(t);
    line.serial = serial;
    line.board_sha256 = std::string(64, 'b');
    if (start) line.event = std::string(record::kStartEvent);
    return record::WriteRecordLine(line);
  };
  int64_t nine = *record::ParseIsoTime("2026-12-18T09:00Z");
  std::string file = dir.Write("uploads.jsonl", numbered(nine - 3600000, 7, true) +
                                                    numbered(nine + 60000, 8, true) +
                                                    numbered(nine + 60000, 8, false));
  RunResult all = Report({"--serial", "7", file});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("not ended"), std::string::npos) << all.out;
  RunResult later = Report({"--serial", "7", "--since", "2026-12-18T09:00Z", file});
  EXPECT_EQ(later.status, 1) << later.out;
  EXPECT_EQ(later.out, "serial 7: no upload carried it\n");
  RunResult tally = Report({"--since", "2026-12-18T09:00Z", file});
  EXPECT_NE(tally.out.find("\nserial numbers: 1 used from 8 to 8, no gaps\n"), std::string::npos)
      << tally.out;
}

TEST(Report, TimesFromSinceUntilTheEnd) {
  TempDir dir;
  std::string file = dir.Write("uploads.jsonl", Morning());
  // line-b's two uploads start at 10:00:00 and 10:01:40; --until leaves out its end.
  RunResult r =
      Report({"--since", "2026-12-18T11:00+01:00", "--until", "2026-12-18T10:01:40Z", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("skarn-report: 1 uploads, started from 2026-12-18T10:00:00Z to "
                       "2026-12-18T10:00:00Z\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("total: 1 uploads, 0 ok, 1 failed, 0 cut short, yield 0.0%; 3 lines "
                       "skipped (2 not records, 1 out of range); 8 records outside the times "
                       "asked\n"),
            std::string::npos)
      << r.out;
}

TEST(Report, TheStationsOwnRecords) {
  SKIP_WITHOUT_BOARDS();
  TempDir dir;
  std::string fw = dir.Write("fw.hex", kFw);
  std::string record = dir.path() + "/uploads.jsonl";
  RunResult station = ::Run({kBoardSim, "--boards", "4", "--for", "2", "--refuse-record", "2", "--",
                             kStation, "--record", record, fw, "0-3"});
  ASSERT_EQ(station.status, 1) << station.out << station.err;
  RunResult r = Report({record});
  EXPECT_EQ(r.status, 0) << r.err;
  // Every line the station writes is a record the report reads, whatever fields it adds.
  EXPECT_NE(r.out.find("\ntotal: 4 uploads, 3 ok, 1 failed, 0 cut short, yield 75.0%; 0 lines "
                       "skipped\n"),
            std::string::npos)
      << r.out;
  std::regex port2("\n  [^ ]+ +2 +1 +0 +1 +0 +0\\.0% +[0-9.]+ +[0-9.]+  1 Upload Failed!\n");
  EXPECT_TRUE(std::regex_search(r.out, port2)) << r.out;
  EXPECT_NE(r.out.find("\n" + kFwSha256.substr(0, 12) + "        4   75.0%  " + fw + "\n"),
            std::string::npos)
      << r.out;
}

// A line of 16 ports, uploads in rounds, each port failing with its own chance.
std::string Shift(uint64_t seed, int rounds, int faulty_port, uint32_t faulty_per_mille) {
  Lcg rng(seed);
  std::string text;
  TestRecord t;
  for (int round = 0; round < rounds; ++round) {
    for (int port = 0; port < 16; ++port) {
      t.port = port;
      t.started_ms += 37000;
      t.seconds = 600 + rng.Next(4000) / 1000.0;
      t.outcome =
          rng.Chance(port == faulty_port ? faulty_per_mille : 20) ? "Upload Failed!" : "Success!";
      text += EndLine(t);
    }
  }
  return text;
}

std::string StandoutSection(const std::string& out) {
  size_t from = out.find("Sockets that stand out\n");
  size_t to = out.find("\ntotal:");
  return from == std::string::npos || to == std::string::npos ? out : out.substr(from, to - from);
}

TEST(Report, SocketTestOnAWholeLine) {
  TempDir dir;
  // 10,000 uploads at 2 % on every port: none is named.
  RunResult same = Report({dir.Write("same.jsonl", Shift(16, 625, -1, 0))});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(StandoutSection(same.out), "Sockets that stand out\nnone\n") << same.out;
  EXPECT_NE(same.out.find("total: 10000 uploads"), std::string::npos);

  // Port 11 at 20 %: named after 100 uploads on it, with the numbers and the advice.
  RunResult faulty = Report({dir.Write("faulty.jsonl", Shift(5, 100, 11, 200))});
  EXPECT_EQ(faulty.status, 0);
  std::regex named(
      "Sockets that stand out\n"
      "line-a port 11 \\(/dev/ttyUSB11\\): ([0-9]+) of 100 uploads failed \\([0-9.]+%\\), the "
      "host's other ports [0-9]+ of 1500 \\([0-9.]+%\\); p = [0-9.e-]+, below 0.01 / 16 ports; "
      "check the socket, the cable and the adapter\n");
  EXPECT_TRUE(std::regex_match(StandoutSection(faulty.out), named)) << faulty.out;
  EXPECT_NE(faulty.out.find("\n! line-a    11      100 "), std::string::npos);
  EXPECT_EQ(faulty.out.find("\n! line-a    10"), std::string::npos);
  // The same verdict in the table for other programs, with the p-value the text gives.
  RunResult csv = Report({"--format", "csv", dir.path() + "/faulty.jsonl"});
  EXPECT_EQ(csv.status, 0);
  std::smatch p;
  ASSERT_TRUE(std::regex_search(faulty.out, p, std::regex("p = ([0-9.e-]+),")));
  EXPECT_NE(csv.out.find(",/dev/ttyUSB11,true," + p[1].str() + "\n"), std::string::npos) << csv.out;
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 17);
  EXPECT_EQ(csv.out.find(",true,", csv.out.find(",true,") + 1), std::string::npos);
}

TEST(Report, PictureInARealRenderer) {
  for (const char* tool : {"/usr/bin/rsvg-convert", "/usr/bin/pngtopnm"}) {
    if (access(tool, X_OK) != 0) {
      if (std::getenv("CI")) FAIL() << tool << " is missing (tools/packages)";
      GTEST_SKIP() << tool << " is not installed (librsvg2-bin, netpbm in tools/packages)";
    }
  }
  TempDir dir;
  // Four sockets, the third faulty; 4 hours of uploads.
  std::string text;
  Lcg rng(3);
  TestRecord t;
  for (int round = 0; round < 120; ++round) {
    for (int port = 0; port < 4; ++port) {
      t.port = port;
      t.started_ms += 30000;
      t.outcome = rng.Chance(port == 2 ? 500 : 10) ? "Upload Failed!" : "Success!";
      text += EndLine(t);
    }
  }
  std::string svg = dir.path() + "/shift.svg";
  RunResult r = Report({"--svg", svg, dir.Write("shift.jsonl", text)});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("line-a port 2 (/dev/ttyUSB2): "), std::string::npos) << r.out;
  std::string drawing = ReadFile(svg);
  for (const char* outside : {"<script", "href", "@font-face", "url(", "<image"})
    EXPECT_EQ(drawing.find(outside), std::string::npos) << outside;

  std::string png = dir.path() + "/shift.png";
  RunResult drawn = ::Run({"/usr/bin/rsvg-convert", "-w", "800", "-o", png, svg});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  RunOptions from_png;
  int fd = open(png.c_str(), O_RDONLY);
  from_png.stdin_fd = fd;
  RunResult ppm = ::Run({"/usr/bin/pngtopnm"}, from_png);
  close(fd);
  ASSERT_EQ(ppm.status, 0) << ppm.err;
  std::optional<Picture> p = ReadPpm(ppm.out);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 800);
  EXPECT_EQ(p->height, 600);
  const std::array<int, 3> white{255, 255, 255}, blue{0x4c, 0x78, 0xa8}, red{0xd6, 0x27, 0x28};
  EXPECT_TRUE(Near(p->At(5, 5), white));
  // The yield bars stand on 0 % at y = 230 (the faulty socket's half takes the axis down
  // to 0), each in a slot of 177.5 px from x = 70; a bar of about 99 % reaches near y = 62,
  // the faulty one's about half way.
  for (int port : {0, 1, 3}) {
    EXPECT_TRUE(Near(p->At(159 + 177 * port, 220), blue)) << port;
    EXPECT_TRUE(Near(p->At(159 + 177 * port, 70), blue)) << port;
  }
  EXPECT_TRUE(Near(p->At(159 + 177 * 2, 220), red));
  EXPECT_TRUE(Near(p->At(159 + 177 * 2, 70), white));
  // Between the bars, the background.
  EXPECT_TRUE(Near(p->At(70 + 177, 200), white));
  // Uploads per hour: 4 hours of 480 uploads, 120 an hour, bars from y = 530 up.
  EXPECT_TRUE(Near(p->At(150, 500), blue));
}

}  // namespace
