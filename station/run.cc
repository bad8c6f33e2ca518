// The station's loop: one skarn per port, their output read through pipes as it comes, the
// view kept up to date, and the signals that stop it, all through one poll.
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

#include "station/diagnose.h"
#include "station/metrics.h"
#include "station/station.h"

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The view is redrawn at most this often.
constexpr milliseconds kRedraw{100};
// Output is gathered for this long between wake-ups: skarn writes a progress line every
// eight characters, and waking for each one from sixteen ports would cost more than the
// uploads themselves.
constexpr milliseconds kGather{25};
// A stop signal this soon after the first is the same stop delivered twice.
constexpr milliseconds kRepeatedStop{500};
// After the second stop, a skarn that has not ended this long after SIGTERM gets SIGKILL.
constexpr milliseconds kStopGrace{1000};
struct Slot {
  Row row;
  Output output;
  pid_t pid = -1;
  int pipe = -1;
  bool cut_short = false;
  std::optional<NodeId> board;  // in watch mode, the board being flashed
};

struct Station {
  const Options* options = nullptr;
  const Image* image = nullptr;
  std::string skarn;
  int record_fd = -1;
  std::string host;
  std::vector<Slot> slots;
  int signals = -1;
  int stops = 0;  // SIGINT, SIGTERM or SIGHUP received; SIGQUIT counts as two
  Steady::time_point first_stop;
  std::optional<Steady::time_point> kill_at;  // the end of the grace after the second stop
  bool terminal = false;                      // standard output is a terminal
  bool live = false;                          // and the view is drawn on it
  int width = 80;
  int height = 0;
  std::vector<std::string> drawn;
  bool dirty = true;
  Steady::time_point last_draw;
  Steady::time_point last_node_check;
  bool failed = false;         // an upload ended without "Success!"
  bool cut_short = false;      // an upload ended cut short by the station
  int unrecorded = 0;          // uploads whose record could not be written
  Metrics* metrics = nullptr;  // with --metrics
};

void WriteOut(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads the view any more; the uploads go on
    done += static_cast<size_t>(n);
  }
}

void Say(Station& station, const std::string& plain_line) {
  if (station.live) {
    station.dirty = true;
  } else {
    WriteOut(IsoTime(WallClock::now()) + " " + plain_line + "\n");
  }
}

int Running(const Station& station) {
  int running = 0;
  for (const Slot& slot : station.slots) running += slot.pid > 0;
  return running;
}

std::string Notice(const Station& station) {
  int running = Running(station);
  if (station.stops > 0 && running == 0) return "Stopped.";
  if (station.stops >= 2) return "Ending the running uploads.";
  if (station.stops == 1)
    return "Stopping: no new uploads, " + std::to_string(running) +
           " finishing; Ctrl-C again ends them.";
  if (station.metrics && !station.metrics->failure.empty()) return station.metrics->failure + ".";
  if (station.options->watch) return "Watching the sockets; Ctrl-C stops.";
  return "";
}

void Draw(Station& station) {
  ViewState view;
  const Image& image = *station.image;
  view.title = "skarn-station: " + image.path + " (" + std::to_string(image.bytes) +
               " bytes, sha256 " + image.sha256.substr(0, 16) + ")";
  for (const Slot& slot : station.slots) view.rows.push_back(slot.row);
  view.notice = Notice(station);
  std::vector<std::string> lines =
      RenderView(view, SteadyClock::now(), station.width, station.height);
  WriteOut(RedrawView(station.drawn, lines));
  station.drawn = lines;
  station.dirty = false;
  station.last_draw = Steady::now();
}

// Moves a row to its next state, printing what that change means in plain mode, stamped
// with when it happened.
void Update(Station& station, Slot& slot, const Row& next, WallTime when) {
  if (station.live) {
    station.dirty = true;
  } else {
    for (const std::string& line : PlainEvents(slot.row, next, when)) WriteOut(line);
  }
  slot.row = next;
}

// true when the upload's record was written, or none is kept.
bool WriteRecord(Station& station, const Row& row, std::string& why) {
  if (station.record_fd < 0) return true;
  Record record{row.port, row.node, row.device, row.outcome, row.started_wall, row.ended_wall};
  record.percent = row.percent.value_or(0);
  record.diagnosis = row.diagnosis;
  return AppendRecord(station.record_fd, RecordJson(record, *station.image, station.host), why);
}

// skarn's line for a node it could not open, up to the node: "Error opening device : ".
constexpr std::string_view kOpenError = UpTo(kOpenErrorLine, '%');

void EndUpload(Station& station, Slot& slot, const std::string& outcome) {
  WallTime now = WallClock::now();
  Row next = slot.row;
  next.phase = Phase::kDone;
  next.outcome = outcome;
  next.ok = outcome == kSuccessOutcome;
  next.ended = SteadyClock::now();
  next.ended_wall = now;
  // skarn says only that it could not open the node; the station can tell why.
  if (outcome.starts_with(kOpenError)) next.diagnosis = DiagnoseNode(next.node);
  CountEnd(next);
  station.failed |= !next.ok;
  Update(station, slot, next, now);
  if (std::string why; !WriteRecord(station, next, why)) {
    // The operator learns it now, on the row, and the run ends failed.
    next.record_error = why;
    ++next.unrecorded;
    ++station.unrecorded;
    NoteRecordError(station.metrics);
    Update(station, slot, next, WallClock::now());
  }
  // Cut short is what the record says: the marker, when skarn was ended before it told an
  // outcome of its own.
  bool cut = outcome == kCutShortOutcome;
  station.cut_short |= cut;
  if (auto why = NoteUploadEnd(station.metrics, next.port, next.ok, cut,
                               std::chrono::duration<double>(next.ended - next.started).count()))
    Say(station, *why);
  if (station.options->watch) {
    next.phase = Phase::kRemoving;
    Update(station, slot, next, WallClock::now());
  }
}

void StartUpload(Station& station, Slot& slot) {
  slot.output = Output{};
  slot.cut_short = false;
  Row next = slot.row;
  next.phase = Phase::kChecking;
  next.percent.reset();
  next.outcome.clear();
  next.ok = false;
  next.started = next.last_output = SteadyClock::now();
  next.started_wall = WallClock::now();
  next.sync_timeouts = 0;
  next.diagnosis.reset();
  next.record_error.clear();
  next.device.reset();
  if (char* real = realpath(next.node.c_str(), nullptr)) {
    next.device = real;
    std::free(real);
  }
  Update(station, slot, next, next.started_wall);
  if (auto why = NoteUploadStart(station.metrics, next.port)) Say(station, *why);

  std::string why;
  std::optional<Child> child =
      SpawnSkarn(station.skarn, station.image->upload_path, slot.row.port, why);
  if (!child) {
    EndUpload(station, slot, "(cannot start skarn: " + why + ")");
    return;
  }
  slot.pid = child->pid;
  slot.pipe = child->output;
}

// Takes skarn's output into the row. Phases change only at line feeds: taken one line at a
// time, none is missed.
void FollowOutput(Station& station, Slot& slot, std::string_view bytes) {
  slot.row.last_output = SteadyClock::now();
  while (!bytes.empty()) {
    size_t end = std::min(bytes.find('\n'), bytes.size() - 1);
    FeedOutput(slot.output, bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    if (slot.output.phase != slot.row.phase || slot.output.percent != slot.row.percent ||
        slot.output.sync_timeouts != slot.row.sync_timeouts) {
      Update(station, slot, Advance(slot.row, slot.output, SteadyClock::now()), WallClock::now());
    }
  }
}

// Reads what is waiting, and closes the pipe at its end (skarn has exited, or is about to).
void ReadOutput(Station& station, Slot& slot) {
  char buffer[4096];
  while (slot.pipe >= 0) {
    ssize_t got = read(slot.pipe, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      close(slot.pipe);
      slot.pipe = -1;
      return;
    }
    FollowOutput(station, slot, std::string_view(buffer, static_cast<size_t>(got)));
  }
}

void Reap(Station& station) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    for (Slot& slot : station.slots) {
      if (slot.pid != pid) continue;
      // skarn has ended, so its end of the pipe is closed: what is left reads to the end. A
      // process skarn left behind may hold it open still; what it writes is not skarn's.
      ReadOutput(station, slot);
      if (slot.pipe >= 0) {
        close(slot.pipe);
        slot.pipe = -1;
      }
      slot.pid = -1;
      FinishOutput(slot.output);
      ProcessEnd end{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
                     slot.cut_short};
      EndUpload(station, slot, FinalOutcome(slot.output, end));
    }
  }
}

// Sends sig to every running skarn's process group, and counts their uploads cut short.
void SignalUploads(Station& station, int sig) {
  for (Slot& slot : station.slots) {
    if (slot.pid <= 0) continue;
    slot.cut_short = true;
    killpg(slot.pid, sig);
  }
}

void EndUploads(Station& station, bool at_once) {
  Say(station, "ending " + std::to_string(Running(station)) + " running uploads");
  if (at_once) {
    SignalUploads(station, SIGKILL);
  } else {
    SignalUploads(station, SIGTERM);
    station.kill_at = Steady::now() + kStopGrace;
  }
}

// SIGINT, SIGTERM, SIGHUP: the first lets the running uploads finish, the second ends them.
void Stop(Station& station) {
  // One Ctrl-C can arrive twice: the terminal signals its whole foreground group, and a
  // parent in that group that passes signals on (a wrapper script, the board simulator)
  // sends it again. Only a later one is a second stop.
  if (station.stops == 1 && Steady::now() - station.first_stop < kRepeatedStop) return;
  if (station.stops == 0) station.first_stop = Steady::now();
  ++station.stops;
  if (station.stops == 1) {
    Say(station, "stopping: no new uploads, " + std::to_string(Running(station)) +
                     " running finish; a second signal ends them");
  } else if (station.stops == 2) {
    EndUploads(station, false);
  } else {
    SignalUploads(station, SIGKILL);  // no need to wait out the grace
  }
}

// SIGQUIT (Ctrl-\): no new uploads, and the running ones end now.
void Quit(Station& station) {
  if (station.stops == 0) station.first_stop = Steady::now();
  station.stops = std::max(station.stops + 1, 2);
  EndUploads(station, true);
}

// The grace after the second stop is over: what still runs is killed.
void EndGrace(Station& station) {
  if (!station.kill_at || Steady::now() < *station.kill_at) return;
  station.kill_at.reset();
  SignalUploads(station, SIGKILL);
}

// Follows a change of the terminal's size: the view when it fits, plain lines when not.
void Resize(Station& station) {
  TerminalSize size = SizeOfTerminal(STDOUT_FILENO);
  station.width = size.width;
  station.height = size.height;
  bool fits = ViewFits(station.slots.size(), station.width, station.height);
  if (!station.live && !fits) return;
  WriteOut(ClearScreen());
  station.drawn.clear();
  station.live = fits;
  station.dirty = true;
  if (!fits)
    Say(station, "skarn-station: the terminal (" + std::to_string(station.width) + "x" +
                     std::to_string(station.height) +
                     ") is too small for the view; plain lines until it grows");
}

void HandleSignals(Station& station) {
  signalfd_siginfo info;
  while (read(station.signals, &info, sizeof info) == sizeof info) {
    switch (info.ssi_signo) {
      case SIGCHLD:
        Reap(station);
        break;
      case SIGINT:
      case SIGTERM:
      case SIGHUP:  // the terminal is gone (a closed window, a dropped connection)
        Stop(station);
        break;
      case SIGQUIT:
        Quit(station);
        break;
      case SIGWINCH:
        if (station.terminal) Resize(station);
        break;
    }
  }
}

// Watch mode: a board plugged in starts an upload, a board taken out frees its socket
// (LookAtSocket tells which).
void CheckSockets(Station& station) {
  station.last_node_check = Steady::now();
  for (Slot& slot : station.slots) {
    SocketChange change = LookAtSocket(slot.row, slot.board, station.stops == 0);
    if (change == SocketChange::kPlugged) {
      StartUpload(station, slot);
    } else if (change == SocketChange::kPulled) {
      Row next = slot.row;
      next.phase = Phase::kWaiting;
      next.device.reset();  // that board is gone
      Update(station, slot, next, WallClock::now());
    }
  }
}

bool Finished(const Station& station) {
  if (Running(station) > 0) return false;
  if (station.options->watch) return station.stops > 0;
  return true;
}

int Millis(Steady::duration d) {
  auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// How long poll may sleep: until the next redraw, socket check or elapsed-time tick.
int PollTimeout(const Station& station) {
  Steady::time_point now = Steady::now();
  Steady::time_point next = now + std::chrono::seconds(1);
  if (station.live && station.dirty) next = std::min(next, station.last_draw + kRedraw);
  if (station.options->watch) next = std::min(next, station.last_node_check + kNodeCheck);
  if (station.kill_at) next = std::min(next, *station.kill_at);
  return Millis(next - now);
}

void Loop(Station& station) {
  std::vector<pollfd> fds;
  Steady::time_point last_wake = Steady::now();
  while (!Finished(station)) {
    // Let output gather, still answering signals at once.
    Steady::time_point gathered = last_wake + kGather;
    if (Steady::now() < gathered) {
      pollfd signals{station.signals, POLLIN, 0};
      poll(&signals, 1, Millis(gathered - Steady::now()));
    }
    fds.assign(1, pollfd{station.signals, POLLIN, 0});
    for (const Slot& slot : station.slots)
      if (slot.pipe >= 0) fds.push_back(pollfd{slot.pipe, POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), PollTimeout(station));
    last_wake = Steady::now();
    if (ready > 0) {
      for (Slot& slot : station.slots) ReadOutput(station, slot);
      HandleSignals(station);
    }
    EndGrace(station);
    if (station.options->watch && Steady::now() - station.last_node_check >= kNodeCheck)
      CheckSockets(station);
    if (station.live) {
      // The elapsed times move every second even when nothing else does.
      bool tick = Steady::now() - station.last_draw >= std::chrono::seconds(1);
      if ((station.dirty || tick) && Steady::now() - station.last_draw >= kRedraw) Draw(station);
    }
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

}  // namespace

int RunStation(const Options& options, const Image& image, const std::string& skarn,
               int record_fd) {
  Station station;
  station.options = &options;
  station.image = &image;
  station.skarn = skarn;
  station.record_fd = record_fd;
  // Written once before anything starts: a file the monitoring cannot get stops the station.
  Metrics metrics;
  if (std::string why;
      options.metrics && !StartMetrics(metrics, *options.metrics, options.ports, why)) {
    std::fprintf(stderr, "skarn-station: cannot write the metrics file %s: %s\n",
                 options.metrics->c_str(), why.c_str());
    return kExitUsage;
  }
  if (options.metrics) station.metrics = &metrics;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) station.host = host;
  station.terminal = isatty(STDOUT_FILENO);
  TerminalSize size = SizeOfTerminal(STDOUT_FILENO);
  station.width = size.width;
  station.height = size.height;
  station.live = station.terminal && ViewFits(options.ports.size(), station.width, station.height);
  std::signal(SIGPIPE, SIG_IGN);

  std::string why;
  std::optional<int> signals = TakeSignals(why);
  if (!signals) {
    std::fprintf(stderr, "skarn-station: %s\n", why.c_str());
    return kExitUsage;
  }
  station.signals = *signals;

  for (int port : options.ports) {
    Slot slot;
    slot.row.port = port;
    slot.row.node = NodeFor(port);
    station.slots.push_back(slot);
  }
  std::string ports;
  for (int port : options.ports) ports.append(" ").append(std::to_string(port));
  Say(station, "skarn-station: image " + Printable(image.path) + ", " +
                   std::to_string(image.bytes) + " bytes, sha256 " + image.sha256 +
                   (options.watch ? "; watching" : "; ports") + ports);
  if (options.watch) {
    for (const Slot& slot : station.slots)
      Say(station, "port " + std::to_string(slot.row.port) + ": " + PhaseName(Phase::kWaiting));
    CheckSockets(station);
  } else {
    for (Slot& slot : station.slots) StartUpload(station, slot);
  }
  if (station.live) Draw(station);
  Loop(station);

  // What stays on the terminal, or closes the plain lines: every port that failed, and the
  // tally.
  std::vector<Row> rows;
  for (const Slot& slot : station.slots) rows.push_back(slot.row);
  bool watch = options.watch;
  if (station.live) {
    Draw(station);
    WriteOut(watch ? ShiftSummary(rows) : ViewSummary(rows));
  } else {
    WallTime now = WallClock::now();
    for (const Row& row : rows) WriteOut(watch ? PlainShift(row, now) : PlainVerdict(row, now));
    WriteOut(IsoTime(now) + " " + (watch ? ShiftTally(rows) : Tally(rows)) + "\n");
  }
  if (auto why = NoteExit(station.metrics))
    std::fprintf(stderr, "skarn-station: %s\n", why->c_str());
  close(station.signals);
  // A lost record fails any run. In watch mode a failed board is the board's, told in the
  // records and the journal; the station failed only when it cut uploads short.
  if (station.unrecorded > 0) return kExitFailed;
  if (options.watch) return station.cut_short ? kExitFailed : kExitOk;
  return station.failed ? kExitFailed : kExitOk;
}
