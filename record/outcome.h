// What an upload's outcome means, for every reader of it: the station's rows, plain lines,
// tally, exit status and metrics, and the report. The record keeps the line as it was
// written; this is the one place that says what the line counts as.
//
//   Result          ok, failed, cut short, or not started: a board that got no byte of the
//                   image, which is no upload at all.
//   NotStarted      why a board was not started.
//   Classify        an outcome (skarn's line or the station's marker), its ok flag and the
//                   station's diagnosis of the node, into its result.
//   ResultName      the result as the metrics label it: "ok", "failed", "cut_short",
//                   "not_started"; ResultText as people read it, "cut short".
//   NotStartedText  what stood in the way, in a few words: "held by pid 717 (cat)",
//                   "no serial number left", "start not recorded", "node missing",
//                   "serial numbers file locked".
//
// The station's own outcomes for a board not started are here too, so that the writer and
// the readers share one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record/record.h"

namespace record {

enum class Result { kOk, kFailed, kCutShort, kNotStarted };

enum class NotStarted {
  kHeld,              // another program had the port open, or held its lock
  kNoSerial,          // the serial numbers were used up
  kStartNotRecorded,  // the upload's start line could not be written
  kNodeMissing,       // the port's node did not exist
  kSerialsLocked,     // the station stopped while the board waited for the numbers file's lock
};

struct Outcome {
  Result result = Result::kFailed;
  std::optional<NotStarted> why;  // with kNotStarted
  bool operator==(const Outcome&) const = default;
};

// Another program has the port open: skarn is not started there.
inline constexpr std::string_view kHeldOutcome = "(not started: another program has the port open)";
// The station stopped while the board waited for its number: another held the numbers file.
inline constexpr std::string_view kSerialsLockedOutcome =
    "(not started: the serial numbers file stayed locked)";
// The start line could not be written; the reason follows, then ")".
inline constexpr std::string_view kStartNotRecordedLead =
    "(not started: its start could not be recorded: ";
// "(serial numbers 1000-1099 used up)": the board was left without a number.
inline constexpr std::string_view kNoSerialLead = "(serial numbers ";
inline constexpr std::string_view kNoSerialTail = " used up)";
// The station's diagnosis of a node that does not exist, and the start of one that another
// program holds ("held by pid 717 (cat)").
inline constexpr std::string_view kNodeMissing = "node missing";
inline constexpr std::string_view kHeldLead = "held by ";

Outcome Classify(std::string_view outcome, bool ok, std::string_view diagnosis);
inline Outcome Classify(const RecordLine& line) {
  return Classify(line.outcome, line.ok, line.diagnosis.value_or(""));
}

std::string_view ResultName(Result result);
// The result as people read it: "ok", "failed", "cut short", "not started".
std::string_view ResultText(Result result);
// The diagnosis, when it names the holder, stands for a board held by another program.
std::string NotStartedText(NotStarted why, std::string_view diagnosis);

}  // namespace record
