// The station's loop: one skarn per port, their output read through pipes as it comes, the
// printer told what happened, and the signals that stop it, all through one poll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "record/outcome.h"
#include "record/record.h"
#include "station/loop/run.h"
#include "station/loop/spawn.h"
#include "station/loop/watch.h"
#include "station/outputs/finished.h"
#include "station/outputs/metrics.h"
#include "station/outputs/record.h"
#include "station/outputs/recordfile.h"
#include "station/ports/adapter.h"
#include "station/ports/diagnose.h"
#include "station/rows/steps.h"
#include "station/screen/printer.h"
#include "station/screen/view.h"

namespace station {

namespace {

using std::chrono::milliseconds;

// Output is gathered for this long between wake-ups: skarn writes a progress line every
// eight characters, and waking for each one from sixteen ports would cost more than the
// uploads themselves.
constexpr milliseconds kGather{25};
// How often a board waiting for its serial number tries the numbers file's lock again.
constexpr milliseconds kSerialRetry{25};

// A moment on both clocks: durations count on the steady one, the times the record and the
// plain lines give come from the wall clock.
struct Instant {
  SteadyTime steady;
  WallTime wall;
};
Instant Now() {
  return {SteadyClock::now(), WallClock::now()};
}

// One port's skarn, while it runs, and in watch mode the board it flashed.
struct Upload {
  Output output;
  pid_t pid = -1;
  int pipe = -1;
  bool cut_short = false;
  SocketLook socket;
  BoardImage image;  // with serial numbers: the board's own image, while skarn runs
  // The board waits for its serial number: another program holds the numbers file's lock.
  bool waiting = false;
  // In watch mode, until the socket's first board: the board a station before finished
  // there, which is not flashed again.
  std::optional<FinishedBoard> finished;
};

// Where an upload's start and end are kept: the record file and the counters.
struct Recorder {
  RecordFile* file = nullptr;  // none: no record
  const Image* image = nullptr;
  std::string host;
  Metrics* metrics = nullptr;    // with --metrics
  bool metrics_failing = false;  // told, and not yet written again
};

struct Station {
  Station(const Options& o, const std::string& s, const Image& i)
      : options(o), skarn(s), image(i) {}
  const Options& options;
  const std::string& skarn;
  const Image& image;
  Recorder recorder;
  std::vector<Row> rows;        // what the printer shows
  std::vector<Upload> uploads;  // rows[i]'s upload
  Printer* printer = nullptr;
  StopState stop;
  SerialNumbers* serials = nullptr;  // with --serials
  SteadyTime last_node_check;
};

int Running(const std::vector<Upload>& uploads) {
  return static_cast<int>(
      std::count_if(uploads.begin(), uploads.end(), [](const Upload& u) { return u.pid > 0; }));
}
// Of them, those not being ended by the station.
int Finishing(const std::vector<Upload>& uploads) {
  return static_cast<int>(std::count_if(uploads.begin(), uploads.end(),
                                        [](const Upload& u) { return u.pid > 0 && !u.cut_short; }));
}

// Moves row i to its next state and tells the printer, with when it happened.
void Move(Station& station, size_t i, const Row& next, WallTime when) {
  Row before = station.rows[i];
  station.rows[i] = next;
  station.printer->Moved(i, before, when);
}

// What the counters' file says of itself: a write that failed (kept, with why), or one that
// works again.
void TellMetrics(Station& station, bool kept, const std::string& why, WallTime when) {
  Recorder& recorder = station.recorder;
  if (!kept) {
    station.printer->Note(why, when);
    recorder.metrics_failing = true;
  } else if (recorder.metrics_failing && recorder.metrics->failure.empty()) {
    station.printer->Note("", when);
    recorder.metrics_failing = false;
  }
}

Record RecordOf(const Row& row) {
  Record record{row.port, row.node, row.device, row.outcome, row.started_wall, row.ended_wall};
  record.percent = row.percent.value_or(0);
  record.diagnosis = row.diagnosis;
  record.seconds = UploadSeconds(row);
  record.serial = row.serial;
  record.board_sha256 = row.board_sha256;
  record.adapter = row.adapter;
  return record;
}

// The record's queue tells each line's upload by its tag: its row, and which line.
size_t StartTag(size_t i) {
  return 2 * i + 1;
}
size_t EndTag(size_t i) {
  return 2 * i;
}

void Launch(Station& station, size_t i);
void EndUpload(Station& station, size_t i, const std::string& outcome, Instant now);

// What became of the record lines that were written or given up.
void Recorded(Station& station, const std::vector<AppendResult>& done) {
  for (const AppendResult& line : done) {
    size_t i = line.tag / 2;
    if (line.tag == StartTag(i)) {
      // A board is flashed only with its start on the disk: a station that died during its
      // upload must leave a trace of it.
      if (line.kept)
        Launch(station, i);
      else
        EndUpload(station, i, "(not started: its start could not be recorded: " + line.why + ")",
                  Now());
      continue;
    }
    if (line.kept) continue;
    // The operator learns it now, on the row, and the run ends failed.
    Row next = station.rows[i];
    next.record_error = line.why;
    ++next.unrecorded;
    NoteRecordError(station.recorder.metrics);
    Move(station, i, next, WallClock::now());
  }
}

// skarn's line for a node it could not open, up to the node: "Error opening device : ".
constexpr std::string_view kOpenError = UpTo(kOpenErrorLine, '%');

void EndUpload(Station& station, size_t i, const std::string& outcome, Instant now) {
  CloseBoardImage(station.uploads[i].image);
  Row next = station.rows[i];
  next.phase = Phase::kDone;
  next.outcome = outcome;
  next.ok = outcome == kSuccessOutcome;
  next.ended = now.steady;
  next.ended_wall = now.wall;
  // skarn says only that it could not open the node; the station can tell why.
  if (outcome.starts_with(kOpenError)) next.diagnosis = DiagnoseNode(next.node);
  CountEnd(next);
  Move(station, i, next, now.wall);
  if (RecordFile* file = station.recorder.file)
    Recorded(station,
             QueueRecord(*file,
                         RecordJson(RecordOf(next), *station.recorder.image, station.recorder.host),
                         EndTag(i), now.steady));
  next = station.rows[i];
  // Cut short is what the record says: the marker, when skarn was ended before it told an
  // outcome of its own.
  bool cut = outcome == record::kCutShortOutcome;
  std::string why;
  bool kept =
      NoteUploadEnd(station.recorder.metrics, next.port, next.ok, cut, UploadSeconds(next), why);
  TellMetrics(station, kept, why, now.wall);
  if (station.options.watch) {
    next.phase = Phase::kRemoving;
    Move(station, i, next, WallClock::now());
  }
}

// With serial numbers: the board's own number and image, taken for good before skarn runs,
// into upload and next; the outcome to end the upload with when there is none.
std::string TakeBoardImage(Station& station, Upload& upload, Row& next) {
  if (!station.serials) return "";
  std::string why;
  std::optional<BoardImage> board = BoardImageFor(*station.serials, why);
  if (!board) return "(" + why + ")";
  upload.image = *board;
  next.serial = board->serial;
  next.board_sha256 = board->sha256;
  return "";
}

void Act(Station& station, StopAct act, Instant now);

// In watch mode the station stops taking boards once the numbers are used up, as at a first
// stop: the running uploads finish.
void StopWhenUsedUp(Station& station, Instant now) {
  if (!station.serials || !station.serials->file.used_up || station.serials->reserved.count > 0 ||
      !station.options.watch || station.stop.stops > 0)
    return;
  station.printer->Note(Message("serial numbers used up"), now.wall);
  Act(station, TakeStop(station.stop, StopKind::kStop, now.steady), now);
}

// "already flashed (serial 1015): take the board out".
std::string AlreadyFlashed(const FinishedBoard& board) {
  return "already flashed" +
         (board.serial ? " (serial " + std::to_string(*board.serial) + ")" : std::string()) +
         ": take the board out";
}

void StartUpload(Station& station, size_t i, Instant now) {
  Upload& upload = station.uploads[i];
  // The board a station before this one flashed, still in its socket: its adapter says so.
  if (std::optional<FinishedBoard> board = std::exchange(upload.finished, std::nullopt)) {
    std::optional<std::string> adapter = AdapterIdentity(station.rows[i].node);
    if (adapter == board->adapter) {
      Row next = station.rows[i];
      next.phase = Phase::kRemoving;
      next.adapter = adapter;
      next.note = AlreadyFlashed(*board);
      Move(station, i, next, now.wall);
      return;
    }
  }
  upload.output = Output{};
  upload.cut_short = false;
  Row next = RowStarted(station.rows[i], now.steady, now.wall);
  if (char* real = realpath(next.node.c_str(), nullptr)) {
    next.device = real;
    std::free(real);
  }
  // A program left open on the port would eat the board's answers: skarn is not started,
  // and no serial number is spent on it.
  next.adapter = AdapterIdentity(next.node);
  next.diagnosis = PortHolder(next.node, kStationLook);
  std::string refused =
      next.diagnosis ? std::string(kHeldOutcome) : TakeBoardImage(station, upload, next);
  // Another program holds the numbers file: the board waits, not yet started, and tries
  // again from the loop.
  upload.waiting = !next.diagnosis && station.serials && station.serials->file.busy;
  if (upload.waiting) {
    std::optional<std::string> holder = FileLockHolder(station.serials->file.fd);
    Row waiting = station.rows[i];
    waiting.note = "waiting for the serial numbers file (locked" +
                   (holder ? " by " + *holder : std::string()) + ")";
    if (waiting.note != station.rows[i].note) Move(station, i, waiting, now.wall);
    return;
  }
  Move(station, i, next, now.wall);
  std::string why;
  bool kept = NoteUploadStart(station.recorder.metrics, next.port, why);
  TellMetrics(station, kept, why, now.wall);
  if (!refused.empty()) {
    EndUpload(station, i, refused, Now());
  } else if (RecordFile* file = station.recorder.file) {
    Recorded(station, QueueRecord(*file,
                                  RecordStartJson(RecordOf(next), *station.recorder.image,
                                                  station.recorder.host),
                                  StartTag(i), now.steady));
  } else {
    Launch(station, i);
  }
  StopWhenUsedUp(station, now);
}

// skarn started on the port, once its start is recorded.
void Launch(Station& station, size_t i) {
  Upload& upload = station.uploads[i];
  std::string why;
  std::optional<Child> child = SpawnSkarn(
      station.skarn, upload.image.fd >= 0 ? upload.image.upload_path : station.image.upload_path,
      station.rows[i].port, why);
  if (!child) {
    EndUpload(station, i, "(cannot start skarn: " + why + ")", Now());
    return;
  }
  upload.pid = child->pid;
  upload.pipe = child->output;
}

// Takes skarn's output into the row. Phases change only at line feeds: taken one line at a
// time, none is missed.
void FollowOutput(Station& station, size_t i, std::string_view bytes) {
  Output& output = station.uploads[i].output;
  station.rows[i].last_output = SteadyClock::now();
  while (!bytes.empty()) {
    size_t end = std::min(bytes.find('\n'), bytes.size() - 1);
    FeedOutput(output, bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    const Row& row = station.rows[i];
    if (output.phase != row.phase || output.percent != row.percent ||
        output.sync_timeouts != row.sync_timeouts) {
      Move(station, i, Advance(row, output, SteadyClock::now()), WallClock::now());
    }
  }
}

// Reads what is waiting, up to a short read, and closes the pipe at its end (skarn has exited,
// or is about to).
void ReadOutput(Station& station, size_t i) {
  int& pipe = station.uploads[i].pipe;
  char buffer[4096];
  while (pipe >= 0) {
    ssize_t got = read(pipe, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      close(pipe);
      pipe = -1;
      return;
    }
    FollowOutput(station, i, std::string_view(buffer, static_cast<size_t>(got)));
    // A short read took all there was: the next is for poll to mark, not a read in vain.
    if (static_cast<size_t>(got) < sizeof buffer) return;
  }
}

void Reap(Station& station) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    for (size_t i = 0; i < station.uploads.size(); ++i) {
      Upload& upload = station.uploads[i];
      if (upload.pid != pid) continue;
      // skarn has ended, so its end of the pipe is closed: what is left reads to the end. A
      // process skarn left behind may hold it open still; what it writes is not skarn's.
      ReadOutput(station, i);
      if (upload.pipe >= 0) {
        close(upload.pipe);
        upload.pipe = -1;
      }
      upload.pid = -1;
      FinishOutput(upload.output);
      ProcessEnd end{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
                     upload.cut_short};
      EndUpload(station, i, FinalOutcome(upload.output, end), Now());
    }
  }
}

// Sends sig to every running skarn's process group, and counts their uploads cut short.
void SignalUploads(std::vector<Upload>& uploads, int sig) {
  for (Upload& upload : uploads) {
    if (upload.pid <= 0) continue;
    upload.cut_short = true;
    killpg(upload.pid, sig);
  }
}

// Carries out what the stop rules decided.
void Act(Station& station, StopAct act, Instant now) {
  if (act == StopAct::kNone) return;
  // A board still waiting for its number is not started now.
  for (size_t i = 0; i < station.uploads.size(); ++i) {
    if (!station.uploads[i].waiting) continue;
    station.uploads[i].waiting = false;
    Move(station, i, RowStarted(station.rows[i], now.steady, now.wall), now.wall);
    EndUpload(station, i, std::string(record::kSerialsLockedOutcome), now);
  }
  if (act != StopAct::kKill) station.printer->Stopped(act, Finishing(station.uploads), now.wall);
  if (act == StopAct::kTerminate) SignalUploads(station.uploads, SIGTERM);
  if (act == StopAct::kQuit || act == StopAct::kKill) SignalUploads(station.uploads, SIGKILL);
}

// At the first stop, an upload that has sent no byte of the image (skarn still checking it or
// synchronising with a board that may never answer) is ended at once, cut short: nothing has
// reached its board. What skarn has printed is read first, so an upload that has just begun
// sending is let finish.
void EndUnsent(Station& station) {
  for (size_t i = 0; i < station.uploads.size(); ++i) {
    Upload& upload = station.uploads[i];
    if (upload.pid <= 0) continue;
    ReadOutput(station, i);
    Phase phase = station.rows[i].phase;
    if (phase != Phase::kChecking && phase != Phase::kSynchronising) continue;
    upload.cut_short = true;
    killpg(upload.pid, SIGKILL);
  }
}

// A stop signal taken at now.
void TakeStopSignal(Station& station, StopKind kind, Instant now) {
  StopAct act = TakeStop(station.stop, kind, now.steady);
  if (act == StopAct::kFinish) EndUnsent(station);
  Act(station, act, now);
}

// Reads the signals that came; true when one of them was a stop.
bool HandleSignals(Station& station, int signals) {
  bool stopped = false;
  signalfd_siginfo info;
  while (read(signals, &info, sizeof info) == sizeof info) {
    switch (info.ssi_signo) {
      case SIGCHLD:
        Reap(station);
        break;
      case SIGINT:
      case SIGTERM:
      case SIGHUP:  // the terminal is gone (a closed window, a dropped connection)
        TakeStopSignal(station, StopKind::kStop, Now());
        stopped = true;
        break;
      case SIGQUIT:
        TakeStopSignal(station, StopKind::kQuit, Now());
        stopped = true;
        break;
      case SIGWINCH:
        station.printer->Resized(WallClock::now());
        break;
    }
  }
  return stopped;
}

// Watch mode: a board plugged in starts an upload, a board taken out frees its socket
// (LookAtSocket tells which).
void CheckSockets(Station& station, Instant now) {
  station.last_node_check = now.steady;
  for (size_t i = 0; i < station.rows.size(); ++i) {
    SocketChange change = LookAtSocket(station.rows[i], station.uploads[i].socket, now.steady,
                                       station.stop.stops == 0);
    Upload& upload = station.uploads[i];
    if (!upload.socket.seen) upload.finished.reset();  // an empty socket at start
    if (change == SocketChange::kPlugged) {
      if (!upload.waiting) StartUpload(station, i, now);  // else the loop tries it again
    } else if (change == SocketChange::kPulled) {
      Move(station, i, RowEmptied(station.rows[i]), now.wall);
    } else if (upload.waiting && !upload.socket.seen) {
      upload.waiting = false;  // taken out while it waited for its number
      Move(station, i, RowEmptied(station.rows[i]), now.wall);
    }
  }
}

// Boards waiting for their serial numbers.
bool Waiting(const Station& station) {
  return std::any_of(station.uploads.begin(), station.uploads.end(),
                     [](const Upload& u) { return u.waiting; });
}

// The boards waiting for their numbers try again once the lock is free: until then a look
// at the lock is all each wake costs.
void RetryWaiting(Station& station, Instant now) {
  if (!Waiting(station) || !SerialsFree(station.serials->file)) return;
  for (size_t i = 0; i < station.uploads.size(); ++i)
    if (station.uploads[i].waiting) StartUpload(station, i, now);
}

bool Finished(const Station& station) {
  if (Running(station.uploads) > 0 || Waiting(station)) return false;
  // Every line written or given up first: the exit status counts the lost ones.
  if (station.recorder.file && !station.recorder.file->queue.empty()) return false;
  if (station.options.watch) return station.stop.stops > 0;
  return true;
}

int Millis(SteadyTime::duration d) {
  auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// How long poll may sleep: until the printer is due, the next socket check or the end of the
// grace after a stop; a second at most.
int PollTimeout(const Station& station, SteadyTime now) {
  SteadyTime next = now + std::chrono::seconds(1);
  if (std::optional<SteadyTime> due = station.printer->Due()) next = std::min(next, *due);
  if (station.options.watch) next = std::min(next, station.last_node_check + kNodeCheck);
  if (station.stop.kill_at) next = std::min(next, *station.stop.kill_at);
  if (Waiting(station)) next = std::min(next, now + kSerialRetry);
  if (station.recorder.file)
    if (std::optional<SteadyTime> retry = NextRetry(*station.recorder.file, now))
      next = std::min(next, *retry);
  return Millis(next - now);
}

void Loop(Station& station, int signals, const Outlet& out) {
  std::vector<pollfd> fds;
  std::vector<size_t> piped;  // the upload behind each pipe polled
  SteadyTime last_wake = SteadyClock::now();
  while (!Finished(station)) {
    // Let output gather, still answering signals at once.
    SteadyTime gathered = last_wake + kGather;
    if (SteadyClock::now() < gathered) {
      pollfd wake{signals, POLLIN, 0};
      poll(&wake, 1, Millis(gathered - SteadyClock::now()));
    }
    fds.assign(1, pollfd{signals, POLLIN, 0});
    // While the operator's output is behind, a wake when it takes bytes again.
    if (out.Waiting()) fds.push_back(pollfd{out.fd(), POLLOUT, 0});
    size_t first_pipe = fds.size();
    piped.clear();
    for (size_t i = 0; i < station.uploads.size(); ++i) {
      if (station.uploads[i].pipe < 0) continue;
      fds.push_back(pollfd{station.uploads[i].pipe, POLLIN, 0});
      piped.push_back(i);
    }
    int ready = poll(fds.data(), fds.size(), PollTimeout(station, SteadyClock::now()));
    last_wake = SteadyClock::now();
    if (ready > 0) {
      // Only the pipes poll marked: at hundreds of ports most have nothing at each wake.
      for (size_t k = first_pipe; k < fds.size(); ++k)
        if (fds[k].revents != 0) ReadOutput(station, piped[k - first_pipe]);
      if (fds[0].revents != 0) HandleSignals(station, signals);
    }
    Instant now = Now();
    if (station.recorder.file) Recorded(station, RetryRecords(*station.recorder.file, now.steady));
    Act(station, EndGrace(station.stop, now.steady), now);
    RetryWaiting(station, now);
    if (station.options.watch && now.steady - station.last_node_check >= kNodeCheck)
      CheckSockets(station, now);
    station.printer->Tick(now.steady, now.wall);
  }
}

// Blocks the signals the station takes for itself and opens the descriptor they are read
// from.
std::optional<int> TakeSignals(std::string& why) {
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : kStationSignals) sigaddset(&handled, sig);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  int fd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    why = std::string("signalfd: ") + std::strerror(errno);
    return std::nullopt;
  }
  return fd;
}

// The second opening line: where the station writes, and the numbers it hands out, named
// also when there are none, so that a journal shows a station started without them.
std::string OutputsLine(const Options& options) {
  auto file = [](const char* what, const std::optional<std::string>& path) {
    return path ? std::string(what) + " " + Printable(*path) : std::string("no ") + what;
  };
  std::string line =
      Message(file("record", options.record) + "; " + file("metrics", options.metrics) + "; " +
              file("serial numbers", options.serial.file));
  const SerialOptions& serial = options.serial;
  if (!serial.file || !serial.range || !serial.address) return line;
  return line + ", " + std::to_string(serial.range->first) + "-" +
         std::to_string(serial.range->last) + " at " + AddressText(*serial.address) + " (" +
         std::to_string(serial.bytes) + " bytes, " + (serial.big_endian ? "most" : "least") +
         " significant first)";
}

// The lines the plain output opens with.
std::string OpeningLine(const Image& image, const Options& options) {
  std::string ports;
  for (int port : options.ports) ports.append(" ").append(std::to_string(port));
  return Message("image " + Printable(image.path) + ", " + std::to_string(image.bytes) +
                 " bytes, sha256 " + image.sha256 + (options.watch ? "; watching" : "; ports") +
                 ports) +
         "\n" + OutputsLine(options);
}

}  // namespace

int RunStation(const Options& options, const Image& image, const std::string& skarn,
               RecordFile* record, SerialNumbers* serials,
               const std::map<int, FinishedBoard>& finished) {
  Station station(options, skarn, image);
  station.serials = serials;
  station.recorder.file = record;
  station.recorder.image = &image;
  // Written once before anything starts: a file the monitoring cannot get stops the station.
  Metrics metrics;
  MetricsStart start{options.metrics.value_or(""), options.ports, image.path, image.sha256,
                     std::chrono::duration<double>(WallClock::now().time_since_epoch()).count()};
  if (std::string why; options.metrics && !StartMetrics(metrics, start, why)) {
    Complain("cannot write the metrics file " + *options.metrics + ": " + why);
    return kExitUsage;
  }
  if (options.metrics) station.recorder.metrics = &metrics;
  station.recorder.host = HostName();
  std::signal(SIGPIPE, SIG_IGN);

  std::string why;
  std::optional<int> signals = TakeSignals(why);
  if (!signals) {
    Complain(why);
    return kExitUsage;
  }

  for (int port : options.ports) {
    Row row;
    row.port = port;
    row.node = NodeFor(port);
    station.rows.push_back(row);
  }
  station.uploads.resize(station.rows.size());
  if (options.watch)
    for (size_t i = 0; i < station.rows.size(); ++i)
      if (auto board = finished.find(station.rows[i].port); board != finished.end())
        station.uploads[i].finished = board->second;
  Outlet out(STDOUT_FILENO);
  std::unique_ptr<Printer> printer =
      WantsLiveView(STDOUT_FILENO, std::getenv("TERM"))
          ? MakeLiveView(station.rows,
                         Message(image.path + " (" + std::to_string(image.bytes) +
                                 " bytes, sha256 " + image.sha256.substr(0, 16) + ")"),
                         options.watch, out)
          : MakePlainLines(station.rows, options.watch, out);
  station.printer = printer.get();

  Instant begun = Now();
  printer->Opening(OpeningLine(image, options), begun.wall);
  if (options.watch) {
    CheckSockets(station, begun);
  } else {
    // One synced take for the whole batch; without it, each board takes its own number.
    if (serials) ReserveSerials(*serials, station.rows.size(), why);
    for (size_t i = 0; i < station.rows.size(); ++i) StartUpload(station, i, begun);
  }
  printer->Tick(begun.steady, begun.wall);
  Loop(station, *signals, out);

  // What stays on the terminal, or closes the plain lines: every port that failed, and the
  // tally.
  Instant end = Now();
  printer->Closing(end.steady, end.wall);
  if (std::string why; !NoteExit(station.recorder.metrics, why)) Complain(why);
  // The closing lines wait for a slow reader; a stop signal ends the wait.
  // A station already stopped gives them the grace of a stop, no more.
  out.FlushAtExit(
      *signals, [&] { return HandleSignals(station, *signals); },
      station.stop.stops > 0 ? std::optional(kStopGrace) : std::nullopt);
  close(*signals);
  return ExitStatus(station.rows, options.watch);
}

}  // namespace station
