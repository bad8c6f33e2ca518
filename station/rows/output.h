// skarn's output, free of processes and clocks.
//
//   FeedOutput    skarn's output as it comes, split on '\r' and '\n', into the upload's
//                 phase, percentage and outcome; FinishOutput at its end.
//   FinalOutcome  the outcome to show and record when skarn has ended.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "console/lines.h"
#include "serial/line.h"

namespace station {

// What one upload looks like from its output.
enum class Phase { kWaiting, kChecking, kSynchronising, kUploading, kDone, kRemoving };
const char* PhaseName(Phase phase);
// Whether an upload runs in the phase: checking, synchronising or uploading.
bool Active(Phase phase);

// skarn tries this many times to synchronise, each try a reply wait.
inline constexpr int kSyncTries = kSyncAttempts;  // skarn's, in serial/line.h
// The most of one line that is kept: a longer line keeps its tail, so what skarn prints
// never grows the station.
inline constexpr size_t kLineLimit = 4096;

struct Output {
  Phase phase = Phase::kChecking;
  std::optional<double> percent;  // the last progress line
  std::string outcome;            // the last line that ends or fails the run
  std::string partial;            // a line not yet ended, at most kLineLimit bytes
  int sync_timeouts = 0;          // tries to synchronise that went unanswered
};

void FeedOutput(Output& output, std::string_view bytes);
void FinishOutput(Output& output);

// How skarn's process ended, as the station saw it.
struct ProcessEnd {
  bool exited = true;
  int code = 0;            // exit status, or the signal number
  bool cut_short = false;  // the station ended it
};
// The outcome to show and record: skarn's own line, or a marker in parentheses (never one
// of skarn's lines) when it printed none.
std::string FinalOutcome(const Output& output, const ProcessEnd& end);
// skarn's line for an upload that succeeded, as FeedOutput keeps it: "Success!".
inline constexpr std::string_view kSuccessOutcome = LineText(kSuccessLine);

}  // namespace station
