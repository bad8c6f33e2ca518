// skarn-station: runs one skarn per port at once, follows each one's output, shows the
// uploads live on a terminal or as plain lines elsewhere, and records every upload that ends.
// skarn is driven only through its command line, its output lines and its exit status.
//
// The core, free of processes and clocks:
//   ParseArguments    the command line into Options, or the reason it is refused.
//   ParsePortList     "3", "0-15" and the like into port numbers; a port given twice fails.
//   FeedOutput        skarn's output as it comes, split on '\r' and '\n', into the upload's
//                     phase, percentage and outcome; FinishOutput at its end.
//   Advance           a row moved on by what skarn's output says.
//   Sha256Hex         the SHA-256 of bytes, as 64 lower-case hex digits.
//   RecordJson        one upload as one line of JSON.
//   IsoTime           a UTC time as ISO 8601 with milliseconds ("2026-01-02T03:04:05.678Z").
//   RenderView        the live view's lines for the rows, fitted to a width.
//   RepaintView       the bytes that turn one drawn view into the next, rewriting only the
//                     lines that changed.
//   PlainEvents       the plain lines due when a row moves from one state to the next.
//   Tally             "13 ok, 3 failed: 4, 7, 12", the line that closes a run.
//   Printable         skarn's bytes as the terminal may show them, control characters escaped.
//
// The edges:
//   CheckImage        loads and checks the image as skarn does, printing skarn's own lines
//                     when it is refused.
//   FindSkarn         the skarn to run: beside this program, else on PATH.
//   SpawnSkarn        starts skarn FILE PORT in a process group of its own, its output
//                     through a pipe.
//   OpenRecord        the record file, refused unless it is a regular file or a new one.
//   AppendRecord      one record line, whole, on a fresh line of the O_APPEND record, under the
//                     file's lock, then flushed; or why not.
//   RunStation        the loop over the uploads; returns the exit status.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Exit status: every port ended with "Success!" / some did not / the command line or the
// image was refused and nothing started.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

inline constexpr const char* kUsageLine =
    "usage: skarn-station [--record FILE] [--watch] [--skarn PATH] FILE.hex PORT...\n";
// The node skarn opens for a port (kNodePattern).
std::string NodeFor(int port);

struct Options {
  std::optional<std::string> record;  // --record FILE
  bool watch = false;                 // --watch
  std::optional<std::string> skarn;   // --skarn PATH
  bool help = false;                  // --help
  std::string image;
  std::vector<int> ports;  // in the order given
};

struct ParsedArguments {
  std::optional<Options> options;
  std::string error;  // why the command line was refused, when options is empty
};

ParsedArguments ParseArguments(const std::vector<std::string>& args);
// The most ports one station drives, one skarn each, all at once.
inline constexpr size_t kMaxPorts = 256;
// Each item is a port ("3") or a range ("0-15", both ends included); ports are decimal
// numbers from 0 up to the largest int, of at most 10 digits. Appends to ports, which
// never grows past kMaxPorts; false with a reason in error otherwise.
bool ParsePortList(const std::string& item, std::vector<int>& ports, std::string& error);

// What one upload looks like from its output.
enum class Phase { kWaiting, kChecking, kSynchronising, kUploading, kDone, kRemoving };
const char* PhaseName(Phase phase);

// skarn tries this many times to synchronise, each try a reply wait.
inline constexpr int kSyncTries = 257;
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
inline constexpr const char* kSuccessLine = "Success!";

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

struct Record {
  int port = 0;
  std::string node;
  std::optional<std::string> device;
  std::string outcome;
  WallTime started;
  WallTime ended;
  double percent = 0;  // the last percentage skarn showed, 0 before any
  // Why the node could not be opened (DiagnoseNode), apart from skarn's own outcome line.
  std::optional<std::string> diagnosis = std::nullopt;
};
// Ends in '\n'.
std::string RecordJson(const Record& record, const Image& image, const std::string& host);

// One port's row.
struct Row {
  int port = 0;
  std::string node;                   // "/dev/ttyM3"
  std::optional<std::string> device;  // what node resolves to, when it exists
  Phase phase = Phase::kWaiting;
  std::optional<double> percent;
  std::string outcome;  // once done
  bool ok = false;
  WallTime started;
  WallTime uploading_since;  // the estimate of the time left counts from here
  WallTime ended;
  int sync_timeouts = 0;                 // unanswered tries to synchronise
  std::optional<std::string> diagnosis;  // why the node could not be opened
  std::string record_error;              // why the upload's record was not written
  int passed = 0;  // uploads ended on this port, for watch mode
  int failed = 0;
  int unrecorded = 0;  // of them, those whose record could not be written
};

struct ViewState {
  std::string title;  // the first line
  std::vector<Row> rows;
  std::string notice;  // a line under the rows, may be empty
  bool colour = true;
};

// Lines of at most width - 1 columns (ANSI colour codes do not count), without line ends;
// fewer than height lines when height is above 0.
std::vector<std::string> RenderView(const ViewState& view, WallTime now, int width, int height = 0);
// previous is what is on the screen, the cursor on the line below it; empty previous draws
// from the cursor on.
std::string RepaintView(const std::vector<std::string>& previous,
                        const std::vector<std::string>& next);

// The row after output moved on at now: its phase, percentage and unanswered sync tries;
// the time left counts from the moment it started uploading.
Row Advance(const Row& row, const Output& output, WallTime now);

// Whether the live view fits a terminal of width by height (0: unknown) for that many rows.
bool ViewFits(size_t rows, int width, int height);

// "2026-...Z port 3: uploading" and the like, each ending in '\n', stamped with now, the
// time of the change.
std::vector<std::string> PlainEvents(const Row& before, const Row& after, WallTime now);
std::string PlainSummary(const Row& row, bool watch, WallTime now);
// The line that closes a run, without time stamp or line end: "13 ok, 3 failed: 4, 7, 12",
// in watch mode "shift: 9 uploads, 8 ok, 1 failed: 3", and the records not written.
std::string Tally(const std::vector<Row>& rows, bool watch);
// What stays on the terminal under the last view, drawn for that height: a line for each
// port that failed when the view had to leave rows out, and the tally; each ending in '\n'.
std::string ViewSummary(const std::vector<Row>& rows, bool watch, int height);
// Bytes as shown: printable ASCII as is, a backslash doubled, anything else as \xHH, so
// nothing skarn prints can move the cursor or change the terminal.
std::string Printable(std::string_view bytes);

// The edges.
std::optional<Image> CheckImage(const std::string& path);
std::optional<std::string> FindSkarn(const std::optional<std::string>& given, std::string& error);
// The signals the station blocks and takes through a signalfd; skarn gets them back, with
// SIGPIPE (ignored here), at their defaults.
inline constexpr int kStationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH};
struct Child {
  pid_t pid = -1;
  int output = -1;  // non-blocking read end of skarn's standard output and error
};
// std::nullopt with error set to an errno value when skarn could not be started. skarn is
// killed when the station ends, however it ends.
std::optional<Child> SpawnSkarn(const std::string& skarn, const std::string& image, int port,
                                int& error);
// The record file for appending: a regular file, made when it does not exist; -1 with
// the reason in error otherwise (a FIFO, a device, a directory, a folder that is missing
// or not writable).
int OpenRecord(const std::string& path, std::string& error);
// false with errno set when the line was not kept: not written whole (a full disk, an I/O
// error; what was written of it is cut off again) or not flushed to disk. error, when given,
// is told why in a few words: "No space left on device", "short write, 812 of 1024 bytes:
// No space left on device", "cannot flush to disk: Input/output error".
bool AppendRecord(int fd, const std::string& line, std::string* error = nullptr);
int RunStation(const Options& options, const Image& image, const std::string& skarn, int record_fd);
