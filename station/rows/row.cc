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

void CountEnd(Row& row) {
  bool cut = row.outcome == record::kCutShortOutcome;
  (row.ok ? row.passed : cut ? row.cut_short : row.failed) += 1;
  // An upload cut short says nothing of the board: the mark stays as it was.
  if (!cut) row.last_failed = !row.ok;
}

int ExitStatus(const std::vector<Row>& rows, bool watch) {
  bool failed = false, cut_short = false, unrecorded = false;
  for (const Row& row : rows) {
    failed |= row.failed > 0 || row.cut_short > 0;
    cut_short |= row.cut_short > 0;
    unrecorded |= row.unrecorded > 0;
  }
  if (unrecorded) return kExitFailed;
  if (watch) return cut_short ? kExitFailed : kExitOk;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace station
