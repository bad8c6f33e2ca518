// The one account of the uploads: the rows, and every output drawn from them. The loop tells
// it what happened to a row, once; it shows the row (the printer), keeps the row's record
// lines, runs the socket test when an upload ends and draws the metrics file again.
//
//   Show      a row moved on: the printer told.
//   Start     an upload started on a row: shown and counted; QueueStart its start line.
//   End       an upload ended with an outcome: the row ended and counted (the node diagnosed
//             when skarn could not open it), shown, its end line queued, the socket test run
//             over the rows and the metrics drawn again.
//   Lose      a record line given up: the row marked, shown and counted.
//   CountsDue       when the metrics drawn again are due, the rows having moved on within
//                   the file's interval since its last write; nothing when none is held back.
//   WriteDueCounts  that write, once it is due.
//   Close     the run's end: the closing lines and the metrics' final state; the exit status.
// What they queue comes back as the record lines finished (QueueRecord's), tagged StartTag
// or EndTag of the row, for the loop to act on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station/image/image.h"
#include "station/outputs/metrics.h"
#include "station/records/recordfile.h"
#include "station/rows/row.h"
#include "station/screen/printer.h"

namespace station {

struct Account {
  std::vector<Row> rows;
  Printer* printer = nullptr;
  RecordFile* record = nullptr;  // none: no record
  const Image* image = nullptr;
  std::string host;
  Metrics* metrics = nullptr;    // with --metrics
  bool metrics_failing = false;  // told, and not yet written again
};

// A record line's tag: its row, and which line.
inline size_t StartTag(size_t i) {
  return 2 * i + 1;
}
inline size_t EndTag(size_t i) {
  return 2 * i;
}

void Show(Account& account, size_t i, const Row& next, WallTime when);
void Start(Account& account, size_t i, const Row& started, SteadyTime now, WallTime when);
std::vector<AppendResult> QueueStart(Account& account, size_t i, SteadyTime now);
std::vector<AppendResult> End(Account& account, size_t i, const std::string& outcome,
                              SteadyTime now, WallTime wall);
void Lose(Account& account, size_t i, const std::string& why, SteadyTime now, WallTime when);
std::optional<SteadyTime> CountsDue(const Account& account);
void WriteDueCounts(Account& account, SteadyTime now, WallTime wall);
int Close(Account& account, SteadyTime now, WallTime wall, bool watch);

}  // namespace station
