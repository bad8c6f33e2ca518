#include "sim/serve.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/report.h"

namespace {

using Nanos = long long;
constexpr Nanos kNanosPerMs = 1000000;
constexpr Nanos kNanosPerSecond = 1000000000;
// 8N1: a start bit, eight data bits and a stop bit. An answer can leave only when the byte
// it answers has come in whole, so it is due two characters after that byte began.
constexpr Nanos kBitsPerExchange = 2 * 10;

struct Pending {
  Nanos due;
  size_t board;
  std::string bytes;
  bool hangup;
  bool late;  // held back by a rule, not only by the line's pace
};

Nanos Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kNanosPerSecond + ts.tv_nsec;
}

Nanos LineDelay(long baud) {
  return baud > 0 ? kBitsPerExchange * kNanosPerSecond / baud : 0;
}

void HangUp(std::vector<BoardLine>& boards, size_t i, std::vector<Pending>& pending) {
  BoardLine& b = boards[i];
  termios tio;
  if (tcgetattr(b.line.slave, &tio) == 0) b.settings_at_hangup = tio;
  // Closing the master hangs up the slave: the command's reads return 0 from now on.
  close(b.line.master);
  b.line.master = -1;
  b.hung_up = true;
  std::erase_if(pending, [i](const Pending& p) { return p.board == i; });
  Note("port %d: hung up after byte %ld", b.line.port, b.board.received_count);
}

void Send(BoardLine& b, const std::string& bytes) {
  if (bytes.empty()) return;
  // One write, so that two answer bytes reach the host together.
  ssize_t put = write(b.line.master, bytes.data(), bytes.size());
  if (put != static_cast<ssize_t>(bytes.size()))
    Note("port %d: answer of %zu bytes not written whole (%zd)", b.line.port, bytes.size(), put);
}

void NoteAnswer(const BoardLine& b, const Misbehaviour& mis, bool was_synced,
                const Answer& answer) {
  if (!verbose) return;
  long index = b.board.received_count;
  if (!was_synced && b.board.synced)
    Note("port %d: synchronised on attempt %ld", b.line.port, b.board.sync_attempts);
  if (answer.bytes == std::string(1, kBoardRefusal))
    Note("port %d: byte %ld refused", b.line.port, index);
  if (mis.at.count(index))
    Note("port %d: byte %ld: rule applied (%zu answer bytes, %ld ms)", b.line.port, index,
         answer.bytes.size(), answer.delay_ms);
}

// Takes what is waiting on the board's master. answer false: the command has ended, and
// the bytes are only recorded.
void ReadBoard(std::vector<BoardLine>& boards, size_t i, const SimOptions& options,
               std::vector<Pending>& pending, bool answer) {
  unsigned char buffer[256];
  while (!boards[i].hung_up) {
    BoardLine& b = boards[i];
    ssize_t got = read(b.line.master, buffer, sizeof buffer);
    // EAGAIN: all taken. EIO would mean no slave is open, but ours always is.
    if (got <= 0) return;
    Nanos arrived = Now();
    for (ssize_t j = 0; j < got && !b.hung_up; ++j) {
      bool was_synced = b.board.synced;
      Answer a = Receive(b.board, options.misbehaviour, buffer[j]);
      if (!answer) continue;
      NoteAnswer(b, options.misbehaviour, was_synced, a);
      // Each answer is timed from its own byte's arrival, an absolute deadline that no
      // earlier lateness can shift.
      Nanos due = arrived + a.delay_ms * kNanosPerMs + LineDelay(options.baud);
      if (due > arrived)
        pending.push_back({due, i, a.bytes, a.hangup, a.delay_ms > 0});
      else if (a.hangup)
        HangUp(boards, i, pending);
      else
        Send(b, a.bytes);
    }
    // While serving, one read per wake-up: poll reports what is left.
    if (answer) return;
  }
}

// Sends what is due, earliest first; answers due at the same moment keep their order.
void DeliverDue(std::vector<BoardLine>& boards, std::vector<Pending>& pending) {
  for (;;) {
    auto next = pending.end();
    for (auto p = pending.begin(); p != pending.end(); ++p)
      if (next == pending.end() || p->due < next->due) next = p;
    if (next == pending.end() || next->due > Now()) return;
    Pending item = *next;
    pending.erase(next);
    if (item.hangup) {
      HangUp(boards, item.board, pending);
      continue;
    }
    Send(boards[item.board], item.bytes);
    // The count tells whether the host had sent anything more while it waited.
    const BoardLine& b = boards[item.board];
    if (item.late)
      Note("port %d: delayed answer sent (%zu bytes) with %ld bytes received", b.line.port,
           item.bytes.size(), b.board.received_count);
  }
}

std::optional<timespec> TimeToNext(const std::vector<Pending>& pending) {
  if (pending.empty()) return std::nullopt;
  Nanos due = pending.front().due;
  for (const Pending& p : pending) due = std::min(due, p.due);
  Nanos wait = std::max<Nanos>(0, due - Now());
  return timespec{static_cast<time_t>(wait / kNanosPerSecond),
                  static_cast<long>(wait % kNanosPerSecond)};
}

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kExitSimFailure;
}

// Returns true when serving should end; status then holds the exit status.
bool TakeSignals(int signal_fd, pid_t command, int& status) {
  bool done = false;
  signalfd_siginfo info;
  while (read(signal_fd, &info, sizeof info) == sizeof info) {
    int signo = static_cast<int>(info.ssi_signo);
    if (signo != SIGCHLD) {
      Note("got signal %d", signo);
      if (command > 0)
        kill(command, signo);  // the command decides; we serve until it has gone
      else
        done = true;
      continue;
    }
    int wait_status = 0;
    if (command > 0 && waitpid(command, &wait_status, WNOHANG) == command) {
      status = StatusOf(wait_status);
      Note("command ended with status %d", status);
      done = true;
    }
  }
  return done;
}

}  // namespace

int Serve(std::vector<BoardLine>& boards, const SimOptions& options, pid_t command, int signal_fd) {
  // The kernel may let a timed wait run 50 us past its end by default, which a paced line
  // would add to every exchange. Set only here, after the command has been started, as
  // children inherit it.
  if (options.baud > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  std::vector<size_t> owner;  // fds[k + 1] belongs to boards[owner[k]]
  int status = 0;
  for (bool done = false; !done;) {
    fds.assign(1, pollfd{signal_fd, POLLIN, 0});
    owner.clear();
    for (size_t i = 0; i < boards.size(); ++i)
      if (!boards[i].hung_up) {
        fds.push_back(pollfd{boards[i].line.master, POLLIN, 0});
        owner.push_back(i);
      }
    std::optional<timespec> wait = TimeToNext(pending);
    // ppoll takes nanoseconds: poll's milliseconds are too coarse for a 2.083 ms line.
    if (ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, nullptr) < 0 && errno != EINTR) {
      Complain("poll: %s", std::strerror(errno));
      return kExitSimFailure;
    }
    DeliverDue(boards, pending);
    for (size_t k = 0; k < owner.size(); ++k)
      if (fds[k + 1].revents & POLLIN) ReadBoard(boards, owner[k], options, pending, true);
    if (fds[0].revents & POLLIN) done = TakeSignals(signal_fd, command, status);
  }
  // What the command wrote last, before it ended, is still received.
  for (size_t i = 0; i < boards.size(); ++i) ReadBoard(boards, i, options, pending, false);
  return status;
}
