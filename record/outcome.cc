// What an upload's outcome means.
#include "record/outcome.h"

#include "console/lines.h"

namespace record {

namespace {

// skarn's line for a node it could not open, up to the node: "Error opening device : ".
constexpr std::string_view kOpenError = UpTo(kOpenErrorLine, '%');

}  // namespace

Outcome Classify(std::string_view outcome, bool ok, std::string_view diagnosis) {
  if (ok) return {Result::kOk, std::nullopt};
  if (IsCutShort(outcome)) return {Result::kCutShort, std::nullopt};
  auto not_started = [](NotStarted why) { return Outcome{Result::kNotStarted, why}; };
  if (outcome == kHeldOutcome) return not_started(NotStarted::kHeld);
  if (outcome == kSerialsLockedOutcome) return not_started(NotStarted::kSerialsLocked);
  if (outcome.starts_with(kStartNotRecordedLead)) return not_started(NotStarted::kStartNotRecorded);
  if (outcome.starts_with(kNoSerialLead) && outcome.ends_with(kNoSerialTail))
    return not_started(NotStarted::kNoSerial);
  // skarn could not open the node: not started when the node was missing or another
  // program had it. Any other reason (a permission the station lacks) is the station's
  // fault to mend, and stays a failure in plain sight.
  if (outcome.starts_with(kOpenError)) {
    if (diagnosis == kNodeMissing) return not_started(NotStarted::kNodeMissing);
    if (diagnosis.starts_with(kHeldLead)) return not_started(NotStarted::kHeld);
  }
  return {Result::kFailed, std::nullopt};
}

std::string_view ResultName(Result result) {
  switch (result) {
    case Result::kOk:
      return "ok";
    case Result::kFailed:
      return "failed";
    case Result::kCutShort:
      return "cut_short";
    case Result::kNotStarted:
      return "not_started";
  }
  return "";
}

std::string_view ResultText(Result result) {
  switch (result) {
    case Result::kCutShort:
      return "cut short";
    case Result::kNotStarted:
      return "not started";
    default:
      return ResultName(result);
  }
}

std::string NotStartedText(NotStarted why, std::string_view diagnosis) {
  switch (why) {
    case NotStarted::kHeld:
      return diagnosis.empty() ? "held by another program" : std::string(diagnosis);
    case NotStarted::kNoSerial:
      return "no serial number left";
    case NotStarted::kStartNotRecorded:
      return "start not recorded";
    case NotStarted::kNodeMissing:
      return std::string(kNodeMissing);
    case NotStarted::kSerialsLocked:
      return "serial numbers file locked";
  }
  return "";
}

}  // namespace record
