// Following skarn's output. skarn prints unbuffered, rewrites its progress line with
// carriage returns and ends every run with one outcome line; everything else it prints
// says which phase it is in.
#include <cstdlib>
#include <cstring>

#include "console/lines.h"
#include "station/rows/output.h"

#include "record/record.h"

namespace station {

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kWaiting:
      return "waiting for a board";
    case Phase::kChecking:
      return "checking";
    case Phase::kSynchronising:
      return "synchronising";
    case Phase::kUploading:
      return "uploading";
    case Phase::kDone:
      return "done";
    case Phase::kRemoving:
      return "take the board out";
  }
  return "";
}

bool Active(Phase phase) {
  return phase == Phase::kChecking || phase == Phase::kSynchronising || phase == Phase::kUploading;
}

namespace {

// Lines on the way to an end; any other line is an outcome (the last one counts).
struct PassingLine {
  std::string_view text;
  std::optional<Phase> phase;  // the phase the line starts
};
constexpr std::string_view kTimeOut = LineText(kTimeOutLine);
constexpr PassingLine kPassingLines[] = {
    {LineText(kLoadingLine), Phase::kChecking},
    {LineText(kLoadedLine), Phase::kChecking},
    {LineText(kChecksumsOkLine), Phase::kChecking},
    {LineText(kScanQuestion), Phase::kChecking},
    {LineText(kProceedLine), Phase::kSynchronising},
    {LineText(kSyncedLine), Phase::kUploading},
    {kTimeOut, std::nullopt},
    {LineText(kReadFailedLine), std::nullopt},  // the next line tells the length
};

// What follows the percentage on a progress line, without its blanks: " Complete.".
constexpr std::string_view ProgressTail() {
  std::string_view line = LineText(kProgressLine);
  line.remove_prefix(UpTo(line, ' ').size());
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

// "NN.NN Complete." with any trailing blanks: the percentage, else nothing.
std::optional<double> ProgressOf(std::string_view line) {
  constexpr std::string_view kComplete = ProgressTail();
  size_t end = line.find_last_not_of(' ');
  if (end == std::string_view::npos) return std::nullopt;
  line = line.substr(0, end + 1);
  if (line.size() <= kComplete.size() || !line.ends_with(kComplete)) return std::nullopt;
  std::string number(line.substr(0, line.size() - kComplete.size()));
  char* stop = nullptr;
  double percent = std::strtod(number.c_str(), &stop);
  if (stop == number.c_str() || *stop != '\0') return std::nullopt;
  return percent;
}

void TakeLine(Output& output, std::string_view line) {
  if (line.empty()) return;
  if (std::optional<double> percent = ProgressOf(line)) {
    output.percent = percent;
    output.phase = Phase::kUploading;
    return;
  }
  for (const PassingLine& passing : kPassingLines) {
    if (line == passing.text) {
      if (line == kTimeOut && output.phase == Phase::kSynchronising) ++output.sync_timeouts;
      if (passing.phase) output.phase = *passing.phase;
      if (output.phase == Phase::kUploading && !output.percent) output.percent = 0;
      return;
    }
  }
  output.outcome = line.size() > kLineLimit ? line.substr(line.size() - kLineLimit) : line;
}

// Adds to the line not yet ended, keeping its last kLineLimit bytes.
void AddPartial(Output& output, std::string_view bytes) {
  if (bytes.size() >= kLineLimit) {
    output.partial.assign(bytes.substr(bytes.size() - kLineLimit));
    return;
  }
  size_t over = output.partial.size() + bytes.size();
  if (over > kLineLimit) output.partial.erase(0, over - kLineLimit);
  output.partial.append(bytes);
}

}  // namespace

void FeedOutput(Output& output, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      AddPartial(output, bytes);
      return;
    }
    if (output.partial.empty()) {
      TakeLine(output, bytes.substr(0, end));
    } else {
      AddPartial(output, bytes.substr(0, end));
      TakeLine(output, output.partial);
      output.partial.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

void FinishOutput(Output& output) {
  std::string rest;
  rest.swap(output.partial);
  TakeLine(output, rest);
}

std::string FinalOutcome(const Output& output, const ProcessEnd& end) {
  if (!output.outcome.empty()) return output.outcome;
  if (end.cut_short) return std::string(record::kCutShortOutcome);
  if (!end.exited) {
    const char* name = sigabbrev_np(end.code);
    return std::string("(skarn ended by signal ") +
           (name ? std::string("SIG") + name : std::to_string(end.code)) + ")";
  }
  return "(skarn ended without an outcome, exit status " + std::to_string(end.code) + ")";
}

}  // namespace station
