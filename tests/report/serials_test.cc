// The report's serial numbers on record lines read as the report reads them: the tally's line
// and the lookup of one number.
#include <gtest/gtest.h>

#include "report/serials.h"
#include "tests/report/records.h"

using namespace record;
using namespace report;

namespace {

// An upload that carried serial, on host, at minute; its start line alone when not ended.
struct Upload {
  uint64_t serial;
  std::string outcome = "Success!";
  bool ended = true;
  std::string host = "line-a";
  int port = 0;
  int minute = 0;
  bool numbered = true;  // false: serial numbers off
};

std::vector<std::string> LinesOf(const std::vector<Upload>& uploads) {
  std::vector<std::string> lines;
  for (const Upload& u : uploads) {
    TestRecord r;
    r.host = u.host;
    r.port = u.port;
    r.started_ms += u.minute * 60000;
    r.outcome = u.outcome;
    RecordLine line = LineOf(r);
    if (u.numbered) {
      line.serial = u.serial;
      line.board_sha256 = std::string(64, 'b');
    }
    RecordLine start = line;
    start.event = std::string(kStartEvent);
    lines.push_back(WriteRecordLine(start));
    if (u.ended) lines.push_back(WriteRecordLine(line));
  }
  return lines;
}

// Read line by line into one RecordLine, as the report reads: a line's absent serial must
// not keep the one before.
template <typename Take>
void Read(const std::vector<std::string>& lines, Take take) {
  RecordLine fields;
  std::string scratch;
  for (const std::string& text : lines) {
    bool unknown = false;
    LineVerdict verdict = ParseRecordLine(text, fields, scratch, unknown);
    ASSERT_TRUE(verdict == LineVerdict::kRecord || verdict == LineVerdict::kStart) << text;
    take(fields, verdict == LineVerdict::kStart);
  }
}

std::string TallyOf(const std::vector<Upload>& uploads) {
  SerialTally tally;
  Read(LinesOf(uploads),
       [&](const RecordLine& line, bool start) { AddToSerialTally(tally, line, start); });
  return SerialTallyLine(tally);
}

TEST(SerialTally, UsedFailedNotEndedTwiceAndGaps) {
  const std::string cut(kCutShortOutcome), died(kStationEndedOutcome);
  struct Case {
    std::vector<Upload> uploads;
    std::string line;
  } cases[] = {
      {{{1, "Success!", true, "line-a", 0, 0, false}}, ""},
      {{{7}, {8}, {9}}, "serial numbers: 3 used from 7 to 9, no gaps"},
      // A station killed mid-batch and started again: the upload it left open was ended by
      // the next station, one number was taken and never recorded.
      {{{7}, {8, died}, {10}, {11, "Upload Failed!"}, {12, cut}, {13, "", false}},
       "serial numbers: 6 used from 7 to 13, 3 failed or cut short (8, 11-12), 1 with no end "
       "line (13), 1 in gaps (9)"},
      // Each host's own numbers: the numbers between two hosts' ranges are no gap.
      {{{1, "Success!", true, "line-a"},
        {2, "Success!", true, "line-a"},
        {100, "Success!", true, "line-b"},
        {102, "Success!", true, "line-b"}},
       "serial numbers: 4 used from 1 to 102, 1 in gaps (101)"},
      {{{5, "Success!", true, "line-a", 0}, {5, "Success!", true, "line-b", 1}, {6}},
       "serial numbers: 2 used from 5 to 6, 1 carried by more than one upload (5), no gaps"},
      {{{1}, {3}, {5}, {7}, {9}, {11}, {13}, {15}, {17}, {19}, {30}},
       "serial numbers: 11 used from 1 to 30, 19 in gaps (2, 4, 6, 8, 10, 12, 14, 16, +2 more)"},
  };
  for (const Case& c : cases) EXPECT_EQ(TallyOf(c.uploads), c.line);
}

TEST(SerialLookup, EveryUploadThatCarriedTheNumber) {
  std::vector<Upload> uploads = {{41, "Success!", true, "line-a", 3, 2},
                                 {42, "Upload Failed!", true, "line-a", 4, 1},
                                 {42, "", false, "line-b", 12, 5},
                                 {43}};
  SerialLookup lookup{42, {}, {}};
  Read(LinesOf(uploads),
       [&](const RecordLine& line, bool start) { AddToLookup(lookup, line, start); });
  std::string b(64, 'b');
  EXPECT_EQ(SerialLookupText(lookup),
            "serial 42: 2 uploads carried it\n"
            "host    port  node         device         started                   result     "
            "outcome         board sha256\n"
            "line-a     4  /dev/ttyM4   /dev/ttyUSB4   2026-12-18T09:01:00.000Z  failed     "
            "Upload Failed!  " +
                b +
                "\n"
                "line-b    12  /dev/ttyM12  /dev/ttyUSB12  2026-12-18T09:05:00.000Z  not ended  "
                "(no end line)   " +
                b + "\n");
  SerialLookup none{44, {}, {}};
  Read(LinesOf(uploads),
       [&](const RecordLine& line, bool start) { AddToLookup(none, line, start); });
  EXPECT_EQ(SerialLookupText(none), "serial 44: no upload carried it\n");
}

// A number given again on the same socket (two stations given overlapping ranges): the
// second upload, still without its end line, is not the first one's start.
TEST(SerialLookup, ANumberUsedAgainOnTheSameSocketIsTwoUploads) {
  std::vector<Upload> uploads = {{42, "Success!", true, "line-a", 4, 1},
                                 {42, "", false, "line-a", 4, 20}};
  SerialLookup lookup{42, {}, {}};
  Read(LinesOf(uploads),
       [&](const RecordLine& line, bool start) { AddToLookup(lookup, line, start); });
  std::string text = SerialLookupText(lookup);
  EXPECT_EQ(text.substr(0, text.find('\n')), "serial 42: 2 uploads carried it") << text;
  EXPECT_NE(text.find("2026-12-18T09:20:00.000Z  not ended"), std::string::npos) << text;
}

}  // namespace
