// Byte exchange: strictly one byte out, one byte back.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "serial/serial.h"

int DevID = -1;

namespace {
// Large enough that a reply of more than one byte shows as such.
constexpr size_t kReadSize = 255;
}  // namespace

// Stale bytes are discarded before the write, never between the write and the wait: on a
// pty a byte just written is destroyed by discarding output even after tcdrain (which
// returns at once there), and a reply already waiting is destroyed by discarding input.
// Discarding input here also drops a reply that came after its time-out, so it can never
// count as the answer to this byte. The write is non-blocking: a line held by flow control
// can't stall it, and the lost byte shows as a time-out.
void SendData(unsigned char byte) {
  tcflush(DevID, TCIFLUSH);
  tcflush(DevID, TCOFLUSH);
  [[maybe_unused]] ssize_t written = write(DevID, &byte, 1);
}

std::optional<char> ReadData() {
  pollfd pfd{DevID, POLLIN, 0};
  if (poll(&pfd, 1, kReplyTimeoutMs) == 0) {
    std::printf("\nError Time Out during Reading\n");
    return std::nullopt;
  }
  // Readiness flags are not examined: after a hang-up the read returns 0, after an error
  // -1, and either ends the run below.
  char reply[kReadSize];
  ssize_t got = read(DevID, reply, kReadSize);
  if (got != 1) {
    std::printf("**** ERROR READING ****\n");
    std::printf("Reading lenght is %d should be 1\n", static_cast<int>(got));
    close(DevID);
    std::exit(0);
  }
  return reply[0];
}
