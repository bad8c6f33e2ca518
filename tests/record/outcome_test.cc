// What an outcome counts as, from the lines the station writes.
#include <gtest/gtest.h>

#include <string>

#include "record/outcome.h"

namespace {

using namespace record;

// An end line as the station writes it, with the outcome, ok and diagnosis of a case.
std::string EndLine(const std::string& outcome, bool ok, const std::string& diagnosis) {
  // The event field is left unset, which makes the reader take the text for an end line (kRecord)
  // and not a start line (kStart).
  RecordLine line;
  line.port = 9;
  line.node = "/dev/ttyM9";
  line.image = "/srv/fw/blink.hex";
  line.image_sha256 = std::string(64, 'a');
  line.image_bytes = 2048;
  line.started_ms = 1797584400000;
  // Kept in step with seconds below: 1200 ms after the start is 1.2 s.
  line.ended_ms = line.started_ms + 1200;
  line.seconds = 1.2;
  line.outcome = outcome;
  line.ok = ok;
  // An empty diagnosis leaves the optional unset instead of storing an empty string.
  if (!diagnosis.empty()) line.diagnosis = diagnosis;
  line.host = "line-a";
  return WriteRecordLine(line);
}

// Each case is written out and parsed back before it is classified, so Classify sees the fields as
// a reader of the record gets them, not as the test set them.
TEST(RecordOutcome, EveryOutcomeTheStationWritesReadsBackAsOneResult) {
  using enum Result;
  // The outcome alone does not settle the result: "Error opening device : /dev/ttyM9" appears
  // three times, and its diagnosis makes it kFailed (permission denied), kHeld (held by a pid) or
  // kNodeMissing (node missing).
  struct Case {
    std::string outcome;
    bool ok;
    std::string diagnosis;
    Outcome want;
    std::string text;  // NotStartedText, for a board not started
  } cases[] = {
      {"Success!", true, "", {kOk, {}}, ""},
      {"Upload Failed!", false, "", {kFailed, {}}, ""},
      {"Failed to Synchronize communication, Aborting!", false, "", {kFailed, {}}, ""},
      {"(skarn ended by signal SIGSEGV)", false, "", {kFailed, {}}, ""},
      {"(cannot start skarn: No such file or directory)", false, "", {kFailed, {}}, ""},
      // A node skarn could not open for want of a right: the station's to mend, in sight.
      {"Error opening device : /dev/ttyM9",
       false,
       "permission denied (group dialout grants it)",
       {kFailed, {}},
       ""},
      {"(cut short by skarn-station)", false, "", {kCutShort, {}}, ""},
      {"(skarn-station ended before the upload did)", false, "", {kCutShort, {}}, ""},
      {"(not started: another program has the port open)",
       false,
       "held by pid 717 (cat)",
       {kNotStarted, NotStarted::kHeld},
       "held by pid 717 (cat)"},
      {"Error opening device : /dev/ttyM9",
       false,
       "held by pid 4242 (minicom)",
       {kNotStarted, NotStarted::kHeld},
       "held by pid 4242 (minicom)"},
      {"(serial numbers 1000-1002 used up)",
       false,
       "",
       {kNotStarted, NotStarted::kNoSerial},
       "no serial number left"},
      {"(not started: its start could not be recorded: No space left on device)",
       false,
       "",
       {kNotStarted, NotStarted::kStartNotRecorded},
       "start not recorded"},
      {"Error opening device : /dev/ttyM9",
       false,
       "node missing",
       {kNotStarted, NotStarted::kNodeMissing},
       "node missing"},
      {"(not started: the serial numbers file stayed locked)",
       false,
       "",
       {kNotStarted, NotStarted::kSerialsLocked},
       "serial numbers file locked"},
      // skarn's own line is never taken for the station's marker.
      {"serial numbers 1000-1002 used up", false, "", {kFailed, {}}, ""},
      {"(serial numbers 1000-1002", false, "", {kFailed, {}}, ""},
      {"(memory used up)", false, "", {kFailed, {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome + " / " + c.diagnosis);
    std::string text = EndLine(c.outcome, c.ok, c.diagnosis);
    RecordLine line;
    std::string scratch;
    bool unknown = false;
    // The character cut off is the newline that WriteRecordLine puts at the end. The view points
    // into text, which has to outlive the call.
    ASSERT_EQ(
        ParseRecordLine(std::string_view(text).substr(0, text.size() - 1), line, scratch, unknown),
        LineVerdict::kRecord);
    Outcome got = Classify(line);
    EXPECT_EQ(got, c.want);
    // A reason is expected only with kNotStarted; for the other results there is nothing to
    // dereference and the case's text goes unchecked.
    if (got.why) {
      // The diagnosis goes in because a held port's text repeats it, as in "held by pid 717
      // (cat)", while used-up serial numbers have none and still give "no serial number left".
      EXPECT_EQ(NotStartedText(*got.why, line.diagnosis.value_or("")), c.text);
    }
  }
}

}  // namespace
