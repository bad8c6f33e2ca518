// The station's core, free of processes and clocks: the command line, skarn's output, the
// rows and the record's line.
//
//   ParseArguments  the command line into Options, or why it is refused; StationHelp the
//                   --help text.
//   ParsePortList   "3", "0-15" and the like into port numbers.
//   Complain        a message of the station's own, on standard error.
//   FeedOutput      skarn's output as it comes, split on '\r' and '\n', into the upload's
//                   phase, percentage and outcome; FinishOutput at its end.
//   FinalOutcome    the outcome to show and record when skarn has ended.
//   Advance         a row moved on by what skarn's output says.
//   Sha256Hex       the SHA-256 of bytes, as 64 lower-case hex digits.
//   IsoTime         a UTC time as ISO 8601 with milliseconds ("2026-01-02T03:04:05.678Z").
//   RecordJson      one upload as one line of JSON (RecordStartJson: the line at its start).
//
// Every step of the station that can fail does it one way: it returns std::optional (bool
// where it has no value) and, when it fails, says why in a few words in its last
// parameter, `why`. The caller chooses where the words go: standard error, the row and
// the plain lines, the record.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/lines.h"
#include "record/outcome.h"
#include "record/record.h"
#include "report/sockets.h"
#include "serial/line.h"
#include "station/serials.h"

// Wall time names a moment for people and the record; steady time measures durations, which
// a step of the wall clock (set at boot, or by hand) must not change.
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
// The seconds from one steady time to another.
inline double Seconds(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Exit status: every port ended with "Success!" / some did not / the command line or the
// image was refused and nothing started.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

inline constexpr const char* kStationUsageLine =
    "usage: skarn-station [OPTION...] FILE.hex PORT...\n";

// Each option is a row of kOptions in args.cc, which the parse and the help are made from.
struct Options {
  std::optional<std::string> record;   // --record FILE
  std::optional<std::string> metrics;  // --metrics FILE
  bool watch = false;                  // --watch
  std::optional<std::string> skarn;    // --skarn PATH
  bool help = false;                   // --help
  SerialOptions serial;                // --serials FILE and the options that go with it
  std::string image;
  std::vector<int> ports;  // in the order given, none twice
};

std::optional<Options> ParseArguments(const std::vector<std::string>& args, std::string& why);
std::string StationHelp();
// "skarn-station: " and why, on standard error: every message the station gives of itself
// that is not one of its plain lines.
void Complain(std::string_view why);
// The most ports one station drives, one skarn each, all at once.
inline constexpr size_t kMaxPorts = 256;
// Each item is a port ("3") or a range ("0-15", both ends included); ports are decimal
// numbers from 0 up to the largest int, of at most 10 digits. Appends to ports, which
// never grows past kMaxPorts. A port given twice is refused by ParseArguments.
bool ParsePortList(const std::string& item, std::vector<int>& ports, std::string& why);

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

std::string Sha256Hex(std::string_view bytes);

std::string IsoTime(WallTime t);

struct Image {
  std::string path;  // as given
  std::string sha256;
  long bytes = 0;
  // What skarn is given: a sealed copy of the bytes checked and digested, so every board
  // gets the image the records name even if the file is replaced while the station runs.
  std::string upload_path;
};

// One port's row.
struct Row {
  int port = 0;
  std::string node;                   // "/dev/ttyM3"
  std::optional<std::string> device;  // what node resolves to, when it exists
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
  // The port's account of its uploads (Classify): good, failed, and cut short by the station
  // (neither good nor the board's failure); the boards not started, which are no upload; and
  // the uploads a station before this one left open, closed as cut short at the start.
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
};

// How long the row's upload took: from its start to its end, on the steady clock.
inline double UploadSeconds(const Row& row) {
  return Seconds(row.started, row.ended);
}
// The row after output moved on at now: its phase, percentage and unanswered sync tries;
// the time left counts from the moment it started uploading.
Row Advance(const Row& row, const Output& output, SteadyTime now);
// What the row's last outcome means (record/outcome.h).
Outcome RowOutcome(const Row& row);
// Counts the upload a row has just ended (its outcome and ok set) as good, failed, cut
// short or not started, and marks or clears the socket's last failure.
void CountEnd(Row& row);
// The exit status of a run, from what its rows counted: a lost record fails any run; in
// watch mode a failed board is the board's, told in the records, and the station failed only
// when it cut uploads short; otherwise every upload must have ended with "Success!".
int ExitStatus(const std::vector<Row>& rows, bool watch);

// The end line of the row's upload, ended (its outcome set); ends in '\n'.
std::string RecordJson(const Row& row, const Image& image, const std::string& host);
// The start line, written when the upload starts: no end, outcome or duration yet.
std::string RecordStartJson(const Row& row, const Image& image, const std::string& host);
