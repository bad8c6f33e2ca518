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
#include "station/outputs/account.h"
#include "station/outputs/metrics.h"
#include "station/ports/diagnose.h"
#include "station/records/finished.h"
#include "station/records/record.h"
#include "station/records/recordfile.h"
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

struct Station {
  Station(const Options& o, const World& w, const Image& i) : options(o), world(w), image(i) {}
  const Options& options;
  const World& world;
  const Image& image;
  Account account;              // the rows, and the outputs drawn from them
  std::vector<Upload> uploads;  // account.rows[i]'s upload
  StopState stop;
  SerialNumbers* serials = nullptr;  // with --serials
  RecordState* state = nullptr;      // the record's: the starts left open when the station ends
  bool lock_held = false;            // the record's lock held by another, told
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

void Launch(Station& station, size_t i);

void EndUpload(Station& station, size_t i, const std::string& outcome, Instant now);

// What became of the record lines that were written or given up.
void Recorded(Station& station, const std::vector<AppendResult>& done) {
  for (const AppendResult& line : done) {
    size_t i = line.tag / 2;
    // A lock held past the wait is told once, and the note taken back once it is free.
    if (line.unlocked != station.lock_held) {
      station.lock_held = line.unlocked;
      station.account.printer->Note(
          line.unlocked ? Message("the record file " + Printable(station.account.record->path) +
                                  " is locked, " + line.holder + ": its lines waited " +
                                  std::to_string(kRecordLockWait.count() / 1000) +
                                  " s for it, then went without it")
                        : "",
          station.world.now().wall);
    }
    if (line.tag == StartTag(i)) {
      // A board is flashed only with its start on the disk, in the record and its state: a
      // station that died during its upload must leave a trace of it that the next one finds
      // wherever rotation took the record.
      std::string why = line.why;
      bool kept = line.kept;
      const Row& row = station.account.rows[i];
      if (kept && station.state)
        kept = NoteStart(*station.state, row.port,
                         RecordStartJson(row, *station.account.image, station.account.host),
                         row.serial, why);
      if (kept)
        Launch(station, i);
      else
        EndUpload(station, i, std::string(record::kStartNotRecordedLead) + why + ")",
                  station.world.now());
      continue;
    }
    if (line.kept) {
      if (std::string why;
          station.state && !NoteEnd(*station.state, station.account.rows[i].port, why))
        station.account.printer->Note(Message(why), station.world.now().wall);
      continue;
    }
    // The operator learns it now, on the row, and the run ends failed.
    Instant now = station.world.now();
    Lose(station.account, i, line.why, now.steady, now.wall);
  }
}

void EndUpload(Station& station, size_t i, const std::string& outcome, Instant now) {
  CloseBoardImage(station.uploads[i].image);
  Recorded(station, End(station.account, i, outcome, now.steady, now.wall));
  if (station.options.watch) {
    Row next = station.account.rows[i];
    next.phase = Phase::kRemoving;
    Show(station.account, i, next, station.world.now().wall);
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
  station.account.printer->Note(Message("serial numbers used up"), now.wall);
  Act(station, TakeStop(station.stop, StopKind::kStop, now.steady), now);
}

// "already flashed (serial 1015): take the board out".
std::string AlreadyFlashed(const FinishedBoard& board) {
  return "already flashed" +
         (board.serial ? " (serial " + std::to_string(*board.serial) + ")" : std::string()) +
         ": take the board out";
}

// holder: the program that has the row's node open, as world.holder says.
void StartUpload(Station& station, size_t i, Instant now, std::optional<std::string> holder) {
  Upload& upload = station.uploads[i];
  // The board a station before this one flashed, still in its socket: its adapter says so.
  if (std::optional<FinishedBoard> board = std::exchange(upload.finished, std::nullopt)) {
    std::optional<std::string> adapter = station.world.adapter(station.account.rows[i].node);
    if (adapter == board->adapter) {
      Row next = station.account.rows[i];
      next.phase = Phase::kRemoving;
      next.adapter = adapter;
      next.note = AlreadyFlashed(*board);
      Show(station.account, i, next, now.wall);
      return;
    }
  }
  upload.output = Output{};
  upload.cut_short = false;
  Row next = RowStarted(station.account.rows[i], now.steady, now.wall);
  if (char* real = realpath(next.node.c_str(), nullptr)) {
    next.device = real;
    std::free(real);
  }
  // A program left open on the port would eat the board's answers: skarn is not started,
  // and no serial number is spent on it.
  next.adapter = station.world.adapter(next.node);
  next.diagnosis = std::move(holder);
  std::string refused =
      next.diagnosis ? std::string(record::kHeldOutcome) : TakeBoardImage(station, upload, next);
  // Another program holds the numbers file: the board waits, not yet started, and tries
  // again from the loop.
  upload.waiting = !next.diagnosis && station.serials && station.serials->file.busy;
  if (upload.waiting) {
    std::optional<std::string> holder = FileLockHolder(station.serials->file.fd);
    Row waiting = station.account.rows[i];
    waiting.note = "waiting for the serial numbers file (locked" +
                   (holder ? " by " + *holder : std::string()) + ")";
    if (waiting.note != station.account.rows[i].note) Show(station.account, i, waiting, now.wall);
    return;
  }
  Start(station.account, i, next, now.steady, now.wall);
  if (!refused.empty()) {
    EndUpload(station, i, refused, station.world.now());
  } else if (station.account.record) {
    Recorded(station, QueueStart(station.account, i, now.steady));
  } else {
    Launch(station, i);
  }
  StopWhenUsedUp(station, now);
}

// skarn started on the port, once its start is recorded.
void Launch(Station& station, size_t i) {
  Upload& upload = station.uploads[i];
  std::string why;
  std::optional<Child> child = station.world.start(
      upload.image.fd >= 0 ? upload.image.upload_path : station.image.upload_path,
      station.account.rows[i].port, why);
  if (!child) {
    EndUpload(station, i, "(cannot start skarn: " + why + ")", station.world.now());
    return;
  }
  upload.pid = child->pid;
  upload.pipe = child->output;
}

// Takes skarn's output into the row. Phases change only at line feeds: taken one line at a
// time, none is missed.
void FollowOutput(Station& station, size_t i, std::string_view bytes) {
  Output& output = station.uploads[i].output;
  Instant now = station.world.now();
  station.account.rows[i].last_output = now.steady;
  while (!bytes.empty()) {
    size_t end = std::min(bytes.find('\n'), bytes.size() - 1);
    FeedOutput(output, bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    const Row& row = station.account.rows[i];
    if (output.phase != row.phase || output.percent != row.percent ||
        output.sync_timeouts != row.sync_timeouts) {
      Show(station.account, i, Advance(row, output, now.steady), now.wall);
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
  while (std::optional<Ended> ended = station.world.reap()) {
    int status = ended->status;
    for (size_t i = 0; i < station.uploads.size(); ++i) {
      Upload& upload = station.uploads[i];
      if (upload.pid != ended->pid) continue;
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
      EndUpload(station, i, FinalOutcome(upload.output, end), station.world.now());
    }
  }
}

// Sends sig to every running skarn's process group, and counts their uploads cut short.
void SignalUploads(Station& station, int sig) {
  for (Upload& upload : station.uploads) {
    if (upload.pid <= 0) continue;
    upload.cut_short = true;
    station.world.signal(upload.pid, sig);
  }
}

// Carries out what the stop rules decided.
void Act(Station& station, StopAct act, Instant now) {
  if (act == StopAct::kNone) return;
  // A board still waiting for its number is not started now.
  for (size_t i = 0; i < station.uploads.size(); ++i) {
    if (!station.uploads[i].waiting) continue;
    station.uploads[i].waiting = false;
    Start(station.account, i, RowStarted(station.account.rows[i], now.steady, now.wall), now.steady,
          now.wall);
    EndUpload(station, i, std::string(record::kSerialsLockedOutcome), now);
  }
  if (act != StopAct::kKill)
    station.account.printer->Stopped(act, Finishing(station.uploads), now.wall);
  if (act == StopAct::kTerminate) SignalUploads(station, SIGTERM);
  if (act == StopAct::kQuit || act == StopAct::kKill) SignalUploads(station, SIGKILL);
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
    Phase phase = station.account.rows[i].phase;
    if (phase != Phase::kChecking && phase != Phase::kSynchronising) continue;
    upload.cut_short = true;
    station.world.signal(upload.pid, SIGKILL);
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
        TakeStopSignal(station, StopKind::kStop, station.world.now());
        stopped = true;
        break;
      case SIGQUIT:
        TakeStopSignal(station, StopKind::kQuit, station.world.now());
        stopped = true;
        break;
      case SIGWINCH:
        station.account.printer->Resized(station.world.now().wall);
        break;
    }
  }
  return stopped;
}

// Watch mode: a board plugged in starts an upload, a board taken out frees its socket
// (LookAtSocket tells which).
void CheckSockets(Station& station, Instant now) {
  station.last_node_check = now.steady;
  for (size_t i = 0; i < station.account.rows.size(); ++i) {
    const Row& row = station.account.rows[i];
    // A socket whose port another program held is pulled once the holder lets go.
    bool held = row.phase == Phase::kRemoving && row.outcome == record::kHeldOutcome &&
                station.world.holder(row.node).has_value();
    SocketChange change = Settle(row, station.uploads[i].socket, station.world.identify(row.node),
                                 now.steady, station.stop.stops == 0, held);
    Upload& upload = station.uploads[i];
    if (!upload.socket.seen) upload.finished.reset();  // an empty socket at start
    if (change == SocketChange::kPlugged) {
      if (!upload.waiting)
        StartUpload(station, i, now,
                    station.world.holder(row.node));  // else the loop tries it again
    } else if (change == SocketChange::kPulled) {
      Show(station.account, i, RowEmptied(station.account.rows[i]), now.wall);
    } else if (upload.waiting && !upload.socket.seen) {
      upload.waiting = false;  // taken out while it waited for its number
      Show(station.account, i, RowEmptied(station.account.rows[i]), now.wall);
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
    if (station.uploads[i].waiting)
      StartUpload(station, i, now, station.world.holder(station.account.rows[i].node));
}

bool Finished(const Station& station) {
  if (Running(station.uploads) > 0 || Waiting(station)) return false;
  // Every line written or given up first: the exit status counts the lost ones.
  if (station.account.record && !station.account.record->queue.empty()) return false;
  if (station.options.watch) return station.stop.stops > 0;
  return true;
}

int Millis(SteadyTime::duration d) {
  auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// How long poll may sleep: until the printer is due, the metrics held back, the next socket
// check or the end of the grace after a stop; a second at most.
int PollTimeout(const Station& station, SteadyTime now) {
  SteadyTime next = now + std::chrono::seconds(1);
  if (std::optional<SteadyTime> due = station.account.printer->Due()) next = std::min(next, *due);
  if (std::optional<SteadyTime> due = CountsDue(station.account)) next = std::min(next, *due);
  if (station.options.watch) next = std::min(next, station.last_node_check + kNodeCheck);
  if (station.stop.kill_at) next = std::min(next, *station.stop.kill_at);
  if (Waiting(station)) next = std::min(next, now + kSerialRetry);
  if (station.account.record)
    if (std::optional<SteadyTime> retry = NextRetry(*station.account.record, now))
      next = std::min(next, *retry);
  return Millis(next - now);
}

void Loop(Station& station, int signals, const Outlet& out) {
  std::vector<pollfd> fds;
  std::vector<size_t> piped;  // the upload behind each pipe polled
  const World& world = station.world;
  SteadyTime last_wake = world.now().steady;
  while (!Finished(station)) {
    // Let output gather, still answering signals at once.
    SteadyTime gathered = last_wake + kGather;
    if (SteadyTime now = world.now().steady; now < gathered) {
      pollfd wake{signals, POLLIN, 0};
      world.poll(&wake, 1, Millis(gathered - now));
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
    int ready = world.poll(fds.data(), fds.size(), PollTimeout(station, world.now().steady));
    last_wake = world.now().steady;
    if (ready > 0) {
      // Only the pipes poll marked: at hundreds of ports most have nothing at each wake.
      for (size_t k = first_pipe; k < fds.size(); ++k)
        if (fds[k].revents != 0) ReadOutput(station, piped[k - first_pipe]);
      if (fds[0].revents != 0) HandleSignals(station, signals);
    }
    // A skarn that ended is reaped at SIGCHLD, and looked for at every wake: a world without
    // processes has no SIGCHLD to give.
    Reap(station);
    Instant now = world.now();
    if (station.account.record)
      Recorded(station, RetryRecords(*station.account.record, now.steady));
    Act(station, EndGrace(station.stop, now.steady), now);
    RetryWaiting(station, now);
    if (station.options.watch && now.steady - station.last_node_check >= kNodeCheck)
      CheckSockets(station, now);
    station.account.printer->Tick(now.steady, now.wall);
    WriteDueCounts(station.account, now.steady, now.wall);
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

int RunStation(const Options& options, const Image& image, const World& world, RecordFile* record,
               SerialNumbers* serials, const std::vector<int>& closed, RecordState* state,
               const std::function<void()>& ended, const std::map<int, FinishedBoard>& finished) {
  Station station(options, world, image);
  station.serials = serials;
  station.state = state;
  station.account.record = record;
  station.account.image = &image;
  for (int port : options.ports) {
    Row row;
    row.port = port;
    row.node = NodeFor(port);
    // The uploads a station before this one left open on the port, closed as cut short.
    row.closed = static_cast<int>(std::count(closed.begin(), closed.end(), port));
    station.account.rows.push_back(row);
  }
  station.uploads.resize(station.account.rows.size());
  // Written once before anything starts: a file the monitoring cannot get stops the station.
  Metrics metrics;
  MetricsStart start{options.metrics.value_or(""), image.path, image.sha256,
                     std::chrono::duration<double>(world.now().wall.time_since_epoch()).count()};
  if (std::string why;
      options.metrics && !StartMetrics(metrics, start, station.account.rows, why)) {
    Complain("cannot write the metrics file " + *options.metrics + ": " + why);
    return kExitUsage;
  }
  if (options.metrics) station.account.metrics = &metrics;
  station.account.host = HostName();
  std::signal(SIGPIPE, SIG_IGN);

  std::string why;
  std::optional<int> signals = TakeSignals(why);
  if (!signals) {
    Complain(why);
    return kExitUsage;
  }

  if (options.watch)
    for (size_t i = 0; i < station.account.rows.size(); ++i)
      if (auto board = finished.find(station.account.rows[i].port); board != finished.end())
        station.uploads[i].finished = board->second;
  Outlet out(world.out);
  std::unique_ptr<Printer> printer =
      WantsLiveView(world.out, std::getenv("TERM"))
          ? MakeLiveView(station.account.rows,
                         Message(image.path + " (" + std::to_string(image.bytes) +
                                 " bytes, sha256 " + image.sha256.substr(0, 16) + ")"),
                         options.watch, out)
          : MakePlainLines(station.account.rows, options.watch, out);
  station.account.printer = printer.get();

  Instant begun = world.now();
  printer->Opening(OpeningLine(image, options), begun.wall);
  if (options.watch) {
    CheckSockets(station, begun);
  } else {
    // One synced take for the whole batch; without it, each board takes its own number.
    if (serials) ReserveSerials(*serials, station.account.rows.size(), why);
    // Every port looked at before any starts: ports looked at together share one scan of
    // the host's open descriptors, which the synced start lines between would outlast.
    std::vector<std::optional<std::string>> holders;
    for (const Row& row : station.account.rows) holders.push_back(station.world.holder(row.node));
    for (size_t i = 0; i < station.account.rows.size(); ++i)
      StartUpload(station, i, begun, std::move(holders[i]));
  }
  printer->Tick(begun.steady, begun.wall);
  Loop(station, *signals, out);

  // What stays on the terminal, or closes the plain lines: every port that failed, and the
  // tally.
  Instant end = world.now();
  int status = Close(station.account, end.steady, end.wall, options.watch);
  // Nothing more goes to a board or the metrics: the next batch may take the ports while the
  // closing lines wait for their reader.
  if (ended) ended();
  // The closing lines wait for a slow reader; a stop signal ends the wait.
  // A station already stopped gives them the grace of a stop, no more.
  out.FlushAtExit(
      *signals, [&] { return HandleSignals(station, *signals); },
      station.stop.stops > 0 ? std::optional(kStopGrace) : std::nullopt);
  if (std::optional<Outlet::Loss> lost = out.Lost())
    Complain(std::to_string(lost->lines) + (lost->lines == 1 ? " line" : " lines") +
             " of output could not be written: " + lost->why);
  close(*signals);
  return status;
}

}  // namespace station
