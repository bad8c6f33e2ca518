// One port's row: what the station knows of the upload on it, which every output is drawn
// from.
//
//   Advance      a row moved on by what skarn's output says.
//   RowOutcome   what the row's last outcome means.
//   CountEnd     the upload a row has just ended counted.
//   ExitStatus   the exit status of a run, from its rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/outcome.h"
#include "report/sockets.h"
#include "station/rows/clock.h"
#include "station/rows/output.h"

namespace station {

// Exit status: every port ended with "Success!" / some did not / the command line or the
// image was refused and nothing started.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The most ports one station drives, one skarn each, all at once: its rows.
inline constexpr size_t kMaxPorts = 256;

// One port's row.
struct Row {
  int port = 0;
  std::string node;                    // "/dev/ttyM3"
  std::optional<std::string> device;   // what node resolves to, when it exists
  std::optional<std::string> adapter;  // the identity of the socket's adapter (adapter.h)
  Phase phase = Phase::kWaiting;
  std::optional<double> percent;
  std::string outcome;  // once done
  bool ok = false;
  // Durations are measured on the steady clock; the wall times are what the record says.
  SteadyTime started;
  SteadyTime uploading_since;  // the estimate of the time left counts from here
  SteadyTime ended;
  SteadyTime last_output;  // when skarn last printed anything
  WallTime started_wall;
  WallTime ended_wall;
  int sync_timeouts = 0;                 // unanswered tries to synchronise
  std::optional<std::string> diagnosis;  // why the node could not be opened
  std::string record_error;              // why the upload's record was not written
  // The port's account of its uploads (record::Classify): good, failed, and cut short by the
  // station (neither good nor the board's failure); the boards not started, which are no
  // upload; and the uploads a station before this one left open, closed as cut short at the
  // start.
  int passed = 0;
  int failed = 0;
  int cut_short = 0;
  int not_started = 0;
  int closed = 0;
  int unrecorded = 0;           // of them, those whose record could not be written
  double seconds = 0;           // the time taken by the uploads ended, whatever their result
  std::string not_started_why;  // what stood in the way of the last board not started
  // The socket test, after the last upload that ended anywhere: the port stands out.
  std::optional<socket_test::Standout> standout;
  // The socket's last upload failed: it stays marked, through the board's removal and the
  // next upload, until an upload on it succeeds.
  bool last_failed = false;
  std::optional<uint64_t> serial;           // the board's serial number, when numbers are on
  std::optional<std::string> board_sha256;  // the digest of the image that board is sent
  // What holds a board before its upload starts, or what its socket asks of the operator,
  // in place of the phase: "waiting for the serial numbers file (locked by pid 4242 (flock))".
  std::string note;
};

// How long the row's upload took: from its start to its end, on the steady clock.
inline double UploadSeconds(const Row& row) {
  return Seconds(row.started, row.ended);
}
// The row after output moved on at now: its phase, percentage and unanswered sync tries;
// the time left counts from the moment it started uploading.
Row Advance(const Row& row, const Output& output, SteadyTime now);
// What the row's last outcome means (record/outcome.h).
record::Outcome RowOutcome(const Row& row);
// Counts the upload a row has just ended (its outcome and ok set) as good, failed, cut
// short or not started, and marks or clears the socket's last failure.
void CountEnd(Row& row);
// The exit status of a run, from what its rows counted: a lost record fails any run; in
// watch mode a failed board is the board's, told in the records, and the station failed only
// when it cut uploads short; otherwise every upload must have ended with "Success!".
int ExitStatus(const std::vector<Row>& rows, bool watch);

}  // namespace station
