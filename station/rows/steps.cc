/*
 * Each row step changes a copy and returns it, so the caller still has the old row to compare with
 * the new.
 */
#include "station/rows/steps.h"

namespace station {

Row RowStarted(const Row& row, SteadyTime now, WallTime wall) {
  // What is not reset below carries over, such as the counts and last_failed, which stands until
  // an upload succeeds.
  Row next = row;
  next.phase = Phase::kChecking;
  next.percent.reset();
  next.outcome.clear();
  next.ok = false;
  next.started = next.last_output = now;
  next.started_wall = wall;
  next.sync_timeouts = 0;
  next.diagnosis.reset();
  next.record_error.clear();
  next.device.reset();
  next.adapter.reset();
  next.note.clear();
  next.serial.reset();  // the next board's, once it is taken
  next.board_sha256.reset();
  return next;
}

Row RowEmptied(const Row& row) {
  Row next = row;
  next.phase = Phase::kWaiting;
  next.device.reset();  // that board is gone
  next.adapter.reset();
  next.note.clear();
  return next;
}

std::vector<std::optional<socket_test::Standout>> SocketVerdicts(const std::vector<Row>& rows) {
  std::vector<socket_test::SocketCounts> counts;
  // Uploads cut short and boards not started are left out.
  for (const Row& row : rows) counts.push_back({row.passed, row.failed});
  return socket_test::TestSockets(counts);
}

bool SameStandout(const std::optional<socket_test::Standout>& a,
                  const std::optional<socket_test::Standout>& b) {
  // Past this line both hold a value, so they can be dereferenced.
  if (!a || !b) return !a && !b;
  return a->failed == b->failed && a->tried == b->tried && a->rest_failed == b->rest_failed &&
         a->rest_tried == b->rest_tried;
}

}  // namespace station
