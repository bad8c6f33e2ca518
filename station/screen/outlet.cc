#include "station/screen/outlet.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace station {

Outlet::Outlet(int fd) : fd_(fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && isatty(fd))) return;
  // A description of its own: O_NONBLOCK on the one it shares with the shell would reach the
  // shell too.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own >= 0) {
    fd_ = own;
    owned_ = true;
    return;
  }
  // No /proc, or a FIFO whose reader has gone: the shared description, put back at the end.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) restore_flags_ = flags;
}

Outlet::~Outlet() {
  if (owned_) close(fd_);
  if (restore_flags_ >= 0) fcntl(fd_, F_SETFL, restore_flags_);
}

// Each line end among bytes not written ends a line lost: a line cut short leaves its end
// among them.
void Outlet::Lose(std::string_view bytes) {
  if (failure_ == 0) return;
  lost_ += static_cast<long>(std::count(bytes.begin(), bytes.end(), '\n'));
}

std::optional<Outlet::Loss> Outlet::Lost() const {
  if (lost_ == 0) return std::nullopt;
  return Loss{lost_, std::strerror(failure_)};
}

void Outlet::Line(std::string_view bytes) {
  if (gone_) return Lose(bytes);
  if (pending_.size() + bytes.size() > kLineBacklog) {
    ++dropped_;
    moved_ = false;
    return;
  }
  Push(bytes);
}

bool Outlet::Frame(std::string_view bytes) {
  if (gone_) return true;
  if (!pending_.empty()) return false;
  Push(bytes);
  return true;
}

void Outlet::Push(std::string_view bytes) {
  if (gone_) return Lose(bytes);
  pending_.append(bytes);
  Flush();
}

void Outlet::Flush() {
  while (!pending_.empty() && Write()) {
  }
}

// One write of what waits; false when the output takes nothing more now.
bool Outlet::Write() {
  ssize_t n = socket_ ? send(fd_, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                      : write(fd_, pending_.data(), pending_.size());
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    // Nobody reads the output any more (a closed terminal, a reader gone), or it fails (a
    // full disk: a write that takes nothing means no room); the uploads go on. Only a
    // failure is worth telling of: what follows is lost with what waits, and counted.
    int number = n == 0 ? ENOSPC : errno;
    gone_ = true;
    if (number != EPIPE && number != ECONNRESET) failure_ = number;
    Lose(pending_);
    pending_.clear();
    return false;
  }
  pending_.erase(0, static_cast<size_t>(n));
  moved_ = true;
  return true;
}

std::optional<long> Outlet::Resumed() {
  if (!moved_) return std::nullopt;
  return Dropped();
}

std::optional<long> Outlet::Dropped() {
  if (dropped_ == 0 || gone_) return std::nullopt;
  long dropped = dropped_;
  dropped_ = 0;
  return dropped;
}

void Outlet::FlushAtExit(int wake, const std::function<bool()>& stopped,
                         std::optional<std::chrono::milliseconds> limit) {
  Flush();
  auto end = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (!pending_.empty() && !gone_) {
    int timeout = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[] = {{fd_, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (poll(fds, wake >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) && stopped()) return;
    Flush();
  }
}

}  // namespace station
