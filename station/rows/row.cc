// A row moved on and counted, and the run's exit status from the rows.
#include "station/rows/row.h"

#include "record/record.h"

namespace station {

Row Advance(const Row& row, const Output& output, SteadyTime now) {
  Row next = row;
  next.phase = output.phase;
  next.percent = output.percent;
  next.sync_timeouts = output.sync_timeouts;
  // Synchronising can take long (a board that answers late); the rate counts from here.
  if (next.phase == Phase::kUploading && row.phase != Phase::kUploading) next.uploading_since = now;
  return next;
}

record::Outcome RowOutcome(const Row& row) {
  return record::Classify(row.outcome, row.ok, row.diagnosis.value_or(""));
}

void CountEnd(Row& row) {
  using record::Result;
  record::Outcome outcome = RowOutcome(row);
  switch (outcome.result) {
    case Result::kOk:
      ++row.passed;
      break;
    case Result::kFailed:
      ++row.failed;
      break;
    case Result::kCutShort:
      ++row.cut_short;
      break;
    case Result::kNotStarted:
      // No upload: no time, and the socket's mark stays as it was.
      ++row.not_started;
      row.not_started_why = record::NotStartedText(*outcome.why, row.diagnosis.value_or(""));
      return;
  }
  row.seconds += UploadSeconds(row);
  // An upload cut short says nothing of the board: the mark stays as it was.
  if (outcome.result != Result::kCutShort) row.last_failed = !row.ok;
}

int ExitStatus(const std::vector<Row>& rows, bool watch) {
  // The uploads a station before this one left open are its, not this run's. A board not
  // started is no failure, but a batch that left one unflashed has not done what it was
  // asked: 0 says that every board got the image.
  bool failed = false, cut_short = false, unrecorded = false;
  for (const Row& row : rows) {
    failed |= row.failed > 0 || row.cut_short > 0 || row.not_started > 0;
    cut_short |= row.cut_short > 0;
    unrecorded |= row.unrecorded > 0;
  }
  if (unrecorded) return kExitFailed;
  if (watch) return cut_short ? kExitFailed : kExitOk;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace station
