#include "sim/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "serial/line.h"
#include "sim/board.h"
#include "sim/command.h"
#include "sim/nodes.h"
#include "sim/outputs.h"
#include "sim/report.h"

namespace boardsim {

namespace {

using Nanos = long long;
constexpr Nanos kNanosPerMs = 1000000;
constexpr Nanos kNanosPerSecond = 1000000000;
// 8N1: a start bit, eight data bits and a stop bit. An answer can leave only when the byte
// it answers has come in whole, so it is due two characters after that byte began.
constexpr Nanos kBitsPerExchange = 2 * kCharacterBits;

// Where the board on a port is.
enum class BoardState {
  kAbsent,   // no board: none yet, between two plugged ones, or after the last
  kWaiting,  // no host has its line open: with no slave open anywhere, its master shows a
             // hang-up and is not read until the slave's watch sees an open
  kServing,  // reads what the host sends and answers it
  kHungUp,   // its line was hung up: the host's reads end, and nothing more is answered
};

// One port and the board on it, if there is one now.
struct Port {
  int port = 0;
  const BoardOptions* options = nullptr;
  long number = 0;  // the board on the port now, or the last one: 1, 2, ...
  BoardState state = BoardState::kAbsent;
  Line line;
  Board board;
  std::optional<termios> settings_at_hangup;  // a hung-up slave can't be asked any more
  int watch = -1;                             // the inotify watch for the host's open of the slave
  std::optional<Nanos> plug_due;              // when the next board appears
};

struct Pending {
  Nanos due;
  size_t port;
  std::string bytes;
  bool hangup;
  bool late;  // held back by a rule, not only by the line's pace
};

struct Sim {
  const SimOptions& options;
  std::vector<Port> ports;
  std::vector<Pending> pending;
  int inotify = -1;
  bool outputs_written = true;
};

Nanos Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kNanosPerSecond + ts.tv_nsec;
}

Nanos LineDelay(long baud) {
  return baud > 0 ? kBitsPerExchange * kNanosPerSecond / baud : 0;
}

bool Plug(Sim& s, Port& p) {
  const BoardOptions& o = *p.options;
  Port fresh;  // a new board: nothing of the one before it stays
  fresh.port = p.port;
  fresh.options = p.options;
  fresh.number = p.number + 1;
  p = fresh;
  if (!OpenLine(p.line) || !PresetLine(p.line, o.preset)) return false;
  // A real board holds nothing of the host's side, and a host that finds the port open
  // elsewhere may refuse it: our slave is closed once the line is set up. The line keeps
  // its settings without a slave open, and the master reads EIO until a host opens the
  // slave, which the watch tells. A lock needs our slave, so a busy board keeps it; a
  // plugged one goes when a host that found it busy closes it.
  bool busy = o.preset.lock;
  if (!busy) {
    close(p.line.slave);
    p.line.slave = -1;
  }
  if (!busy || o.plug) {
    p.watch = inotify_add_watch(s.inotify, p.line.slave_path.c_str(),
                                busy ? IN_OPEN | IN_CLOSE : IN_OPEN);
    if (p.watch < 0) {
      Complain("cannot watch %s: %s", p.line.slave_path.c_str(), std::strerror(errno));
      return false;
    }
  }
  if (!LinkNode(p.line, p.port)) return false;
  p.state = busy && !o.plug ? BoardState::kServing : BoardState::kWaiting;
  Note("port %d: board %ld plugged", p.port, p.number);
  Note("port %d: %s -> %s", p.port, p.line.node.c_str(), p.line.slave_path.c_str());
  return true;
}

void StopWatching(Sim& s, Port& p) {
  if (p.watch >= 0) inotify_rm_watch(s.inotify, p.watch);
  p.watch = -1;
}

// Answers still due from a board that is gone or hung up are never sent.
void DropAnswers(Sim& s, size_t i) {
  std::erase_if(s.pending, [i](const Pending& item) { return item.port == i; });
}

// Our own slave if we hold one, or a short-lived one (no watch may see it). A failure is
// reported here, while errno still tells why.
std::optional<termios> ReadSettings(const Port& p) {
  const Line& line = p.line;
  int fd = line.slave >= 0
               ? line.slave
               : open(line.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios tio;
  bool ok = fd >= 0 && tcgetattr(fd, &tio) == 0;
  int error = errno;
  if (fd >= 0 && fd != line.slave) close(fd);
  if (!ok) {
    Complain("port %d: cannot read the line settings: %s", p.port, std::strerror(error));
    return std::nullopt;
  }
  return tio;
}

// The bytes the host wrote last are still received, but no longer answered.
void Drain(Port& p) {
  unsigned char buffer[256];
  ssize_t got;
  while (p.state != BoardState::kHungUp && (got = read(p.line.master, buffer, sizeof buffer)) > 0)
    for (ssize_t j = 0; j < got; ++j) Receive(p.board, p.options->misbehaviour, buffer[j]);
}

// The board goes: what it received and its line's settings are written, the node removed.
void Retire(Sim& s, size_t i) {
  Port& p = s.ports[i];
  StopWatching(s, p);
  Drain(p);
  std::optional<termios> settings;
  if (!s.options.termios_file.empty())
    settings = p.state == BoardState::kHungUp ? p.settings_at_hangup : ReadSettings(p);
  s.outputs_written &= WriteOutputs(s.options, p.port, p.number, p.board, settings);
  DropAnswers(s, i);
  CloseLine(p.line);
  p.state = BoardState::kAbsent;
}

void Unplug(Sim& s, size_t i) {
  Retire(s, i);
  Port& p = s.ports[i];
  Note("port %d: board %ld unplugged", p.port, p.number);
  if (p.number < p.options->plug->boards)
    p.plug_due = Now() + p.options->plug->delay_ms * kNanosPerMs;
  else
    Note("port %d: no more boards", p.port);
}

void HangUp(Sim& s, size_t i) {
  Port& p = s.ports[i];
  StopWatching(s, p);
  if (!s.options.termios_file.empty()) p.settings_at_hangup = ReadSettings(p);
  // Closing the master hangs up the slave: the host's reads return 0 from now on.
  close(p.line.master);
  p.line.master = -1;
  p.state = BoardState::kHungUp;
  DropAnswers(s, i);
  Note("port %d: hung up after byte %ld", p.port, p.board.received_count);
  // Like a pulled cable: a plugged board goes with its line.
  if (p.options->plug) Unplug(s, i);
}

void Send(const Port& p, const std::string& bytes) {
  if (bytes.empty()) return;
  // One write, so that two answer bytes reach the host together.
  ssize_t put = write(p.line.master, bytes.data(), bytes.size());
  if (put != static_cast<ssize_t>(bytes.size()))
    Note("port %d: answer of %zu bytes not written whole (%zd)", p.port, bytes.size(), put);
}

// What the board made of the byte it received last.
void NoteAnswer(const Port& p, const Answer& answer) {
  if (!verbose) return;
  long index = p.board.received_count;
  if (answer.bytes == std::string(1, kBoardRefusal))
    Note("port %d: byte %ld refused", p.port, index);
  if (p.options->misbehaviour.at.count(index))
    Note("port %d: byte %ld: rule applied (%zu answer bytes, %ld ms)", p.port, index,
         answer.bytes.size(), answer.delay_ms);
}

// Takes one read of what waits on the board's master and answers it; poll reports what
// is left. False once the host has closed the line. The master reads EIO only while no
// slave is open and nothing the host wrote is left, so a host that opens the line again at
// once is never taken for gone, and no byte it wrote goes unanswered.
bool ReadBoard(Sim& s, size_t i) {
  Port& p = s.ports[i];
  unsigned char buffer[256];
  ssize_t got = read(p.line.master, buffer, sizeof buffer);
  if (got < 0 && errno == EIO) return false;
  if (got <= 0) return true;  // EAGAIN: all taken
  Nanos arrived = Now();
  for (ssize_t j = 0; j < got && p.state == BoardState::kServing; ++j) {
    bool was_synced = p.board.synced;
    Answer a = Receive(p.board, p.options->misbehaviour, buffer[j]);
    if (!was_synced && p.board.synced)
      Note("port %d: synchronised on attempt %ld", p.port, p.board.sync_attempts);
    NoteAnswer(p, a);
    // Each answer is timed from its own byte's arrival, an absolute deadline that no
    // earlier lateness can shift.
    Nanos due = arrived + a.delay_ms * kNanosPerMs + LineDelay(s.options.baud);
    if (due > arrived)
      s.pending.push_back({due, i, a.bytes, a.hangup, a.delay_ms > 0});
    else if (a.hangup)
      HangUp(s, i);
    else
      Send(p, a.bytes);
  }
  return true;
}

// The host has closed the line: a plugged board goes; another waits for the next host,
// its master left alone meanwhile, as it shows a hang-up for as long as no slave is open.
// What it still answers reaches the next host's line.
void HostClosed(Sim& s, size_t i) {
  Port& p = s.ports[i];
  if (p.options->plug) {
    Unplug(s, i);
    return;
  }
  p.state = BoardState::kWaiting;
  Note("port %d: line closed by the host", p.port);
}

// Sends what is due, earliest first; answers due at the same moment keep their order.
void DeliverDue(Sim& s) {
  for (;;) {
    auto next = std::min_element(s.pending.begin(), s.pending.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
    if (next == s.pending.end() || next->due > Now()) return;
    Pending item = *next;
    s.pending.erase(next);
    if (item.hangup) {
      HangUp(s, item.port);
      continue;
    }
    const Port& p = s.ports[item.port];
    Send(p, item.bytes);
    // The count tells whether the host had sent anything more while it waited.
    if (item.late)
      Note("port %d: delayed answer sent (%zu bytes) with %ld bytes received", p.port,
           item.bytes.size(), p.board.received_count);
  }
}

std::optional<timespec> TimeToNext(const Sim& s) {
  std::optional<Nanos> due;
  auto consider = [&due](Nanos t) { due = due ? std::min(*due, t) : t; };
  for (const Pending& item : s.pending) consider(item.due);
  for (const Port& p : s.ports)
    if (p.plug_due) consider(*p.plug_due);
  if (!due) return std::nullopt;
  Nanos wait = std::max<Nanos>(0, *due - Now());
  return timespec{static_cast<time_t>(wait / kNanosPerSecond),
                  static_cast<long>(wait % kNanosPerSecond)};
}

bool PlugDue(Sim& s) {
  for (Port& p : s.ports)
    if (p.plug_due && *p.plug_due <= Now() && !Plug(s, p)) return false;
  return true;
}

void TakeOpens(Sim& s) {
  alignas(inotify_event) char buffer[4096];
  ssize_t got;
  while ((got = read(s.inotify, buffer, sizeof buffer)) > 0)
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      for (size_t i = 0; i < s.ports.size(); ++i) {
        Port& p = s.ports[i];
        if (p.watch != event->wd) continue;
        // From the host's open on, the master is read; a close of the host's then ends the
        // board (the lock's watch sees closes too).
        if ((event->mask & IN_OPEN) && p.state == BoardState::kWaiting)
          p.state = BoardState::kServing;
        if ((event->mask & IN_CLOSE) && p.state == BoardState::kServing) Unplug(s, i);
      }
      at += sizeof(inotify_event) + event->len;
    }
}

bool SetUp(Sim& s) {
  s.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.inotify < 0) {
    Complain("inotify: %s", std::strerror(errno));
    return false;
  }
  Nanos start = Now();
  for (int i = 0; i < s.options.boards; ++i) {
    Port& p = s.ports.emplace_back();
    p.port = s.options.port + i;
    p.options = &s.options.board[i];
  }
  for (Port& p : s.ports) {
    if (p.options->plug)
      p.plug_due = start + p.options->plug->delay_ms * kNanosPerMs;
    else if (!Plug(s, p))
      return false;
  }
  return true;
}

// One pass of the loop; returns true when serving should end.
bool ServeOnce(Sim& s, int signal_fd, pid_t command, int& status) {
  std::vector<pollfd> fds = {{signal_fd, POLLIN, 0}, {s.inotify, POLLIN, 0}};
  std::vector<size_t> owner;  // fds[k + 2] belongs to ports[owner[k]]
  for (size_t i = 0; i < s.ports.size(); ++i) {
    const Port& p = s.ports[i];
    if (p.state == BoardState::kServing) {
      fds.push_back(pollfd{p.line.master, POLLIN, 0});
      owner.push_back(i);
    }
  }
  std::optional<timespec> wait = TimeToNext(s);
  // ppoll takes nanoseconds: poll's milliseconds are too coarse for a 2.083 ms line.
  if (ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, nullptr) < 0 && errno != EINTR) {
    Complain("poll: %s", std::strerror(errno));
    status = kExitSimFailure;
    return true;
  }
  DeliverDue(s);
  if (!PlugDue(s)) {
    status = kExitSimFailure;
    return true;
  }
  if (fds[1].revents & POLLIN) TakeOpens(s);
  for (size_t k = 0; k < owner.size(); ++k) {
    size_t i = owner[k];
    const Port& p = s.ports[i];
    short revents = fds[k + 2].revents;
    // A hang-up is read too: the read tells whether the host has gone, now.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && p.state == BoardState::kServing &&
        !ReadBoard(s, i))
      HostClosed(s, i);
  }
  return (fds[0].revents & POLLIN) && TakeSignals(signal_fd, command, status);
}

}  // namespace

int Serve(const SimOptions& options, int signal_fd, const sigset_t& command_mask) {
  Sim s{options, {}, {}, -1, true};
  s.ports.reserve(options.boards);
  if (!SetUp(s)) return kExitSimFailure;
  pid_t command = 0;
  if (!options.command.empty()) {
    command = StartCommand(options.command, command_mask, options.port);
    if (command < 0) return kExitSimFailure;
  } else {
    for (const Port& p : s.ports) std::printf("%s\n", NodeName(p.port).c_str());
    std::fflush(stdout);
  }
  // The kernel may let a timed wait run 50 us past its end by default, which a paced line
  // would add to every exchange. Set only here, after the command has been started, as
  // children inherit it.
  if (options.baud > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  int status = 0;
  while (!ServeOnce(s, signal_fd, command, status)) {
  }
  for (size_t i = 0; i < s.ports.size(); ++i)
    if (s.ports[i].state != BoardState::kAbsent) Retire(s, i);
  return s.outputs_written ? status : kExitSimFailure;
}

}  // namespace boardsim
