// Standard output written without blocking, so that an operator's terminal that stops taking
// bytes (Ctrl-S, a pager left at a screen, a stuck journal) never holds up the station: skarn's
// output is still drained, signals answered and records written. What does not fit waits in
// a bounded backlog.
//
//   Outlet::Line    a plain line, kept while the backlog has room, else dropped and counted.
//   Outlet::Frame   a frame of the live view, taken only while nothing waits: a terminal
//                   that is behind gets the next frame once it has caught up, not every one.
//   Outlet::Push    bytes that are always kept (a clean screen, the closing lines).
//   Outlet::Flush   writes what waits, as far as the output takes it now.
//   Outlet::Resumed the number of lines dropped, once, when the output has moved again;
//                   Dropped the same at the end, moved or not.
//   Outlet::Lost    the lines a failed write lost (a full disk, an I/O error), with why:
//                   said once, at the end; a reader that has gone loses none worth saying.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// The most bytes of plain lines that wait for a slow output.
inline constexpr size_t kLineBacklog = 64 * 1024;

class Outlet {
 public:
  // Writes to fd, which it neither closes nor changes: a terminal or a pipe is reopened for
  // writing without blocking, a socket is sent to without waiting, a file is written as is.
  explicit Outlet(int fd);
  ~Outlet();
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;

  void Line(std::string_view bytes);
  bool Frame(std::string_view bytes);
  void Push(std::string_view bytes);
  void Flush();
  std::optional<long> Resumed();
  // The lines dropped and not yet told, whether or not the output moves: for the last word.
  std::optional<long> Dropped();
  struct Loss {
    long lines = 0;   // a line cut short counts as lost
    std::string why;  // "No space left on device"
  };
  std::optional<Loss> Lost() const;

  // Whether bytes wait for room; the descriptor to wait on for it.
  bool Waiting() const { return !pending_.empty(); }
  int fd() const { return fd_; }
  // Waits until what waits is written or the output is gone, or until wake (the station's
  // signals) has something to read and stopped() says so, or for limit at most: the last
  // lines are not lost to a slow reader, and a stop still ends the station.
  void FlushAtExit(int wake, const std::function<bool()>& stopped,
                   std::optional<std::chrono::milliseconds> limit);

 private:
  bool Write();
  int fd_ = -1;
  bool owned_ = false;   // a descriptor of its own, closed at the end
  bool socket_ = false;  // sent to with MSG_DONTWAIT
  int restore_flags_ = -1;
  bool gone_ = false;  // nobody reads any more, or the output fails: nothing is kept
  void Lose(std::string_view bytes);
  int failure_ = 0;  // the errno of the write that failed, when not a reader gone
  long lost_ = 0;
  std::string pending_;
  long dropped_ = 0;
  bool moved_ = false;  // bytes written since the last drop
};

}  // namespace station
