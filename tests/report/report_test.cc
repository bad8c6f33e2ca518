// The real skarn-report on record files: its text byte for byte, the lines it skips, the
// files it cannot read, gzip files, the time range, the socket test on a whole line's
// records, and its picture drawn by a real SVG renderer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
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
      {{"--svg", good},
       "skarn-report: no record file given ('-' reads standard input); " + good +
           " was taken as the picture's file (--svg FILE)\n"},
      {{"--svg", dir.path() + "/no/such/dir/r.svg", good},
       "skarn-report: cannot write " + dir.path() +
           "/no/such/dir/r.svg: No such file or "
           "directory\n"},
  };
  const std::string usage =
      "usage: skarn-report [--since TIME] [--until TIME] [--svg FILE | --serial N] RECORD...\n";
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
            "usage: skarn-report [--since TIME] [--until TIME] [--svg FILE | --serial N] "
            "RECORD...\n");
  // Past the usage line, the help fits an 80-column terminal.
  std::istringstream lines(help.out.substr(usage.size()));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  RunResult refused = Report({"--svg"});
  EXPECT_EQ(refused.err, "skarn-report: --svg needs a value\n" + usage);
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

// skarn-report blink.hex: not a record file, not a report of nothing.
TEST(Report, AFileWithNoRecordIsRefused) {
  TempDir dir;
  std::string hex =
      dir.Write("blink.hex", ":100000000C9434000C943E000C943E000C943E0082\r\n:00000001FF\r\n");
  std::string good = dir.Write("uploads.jsonl", Morning());
  RunResult r = Report({good, hex});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "skarn-report: " + hex +
                       " holds no record: none of its 2 lines is one (the first begins "
                       "\":100000000C9434000C943E000C943E000C943E0\")\n");
  // A file of start lines only is a record file: its uploads are still running.
  RunResult started = Report({dir.Write("started.jsonl", StartLine(TestRecord{}))});
  EXPECT_EQ(started.status, 0) << started.err;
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
