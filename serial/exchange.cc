// Byte exchange: strictly one byte out, one byte back.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "console/lines.h"
#include "serial/serial.h"

int DevID = -1;

namespace {
// Large enough that a reply of more than one byte shows as such.
constexpr size_t kReadSize = 255;
}  // namespace

// serial.h says why the discards come before the write. One TCIOFLUSH makes both: the
// kernel discards the input first, then the output, as two calls would, in one system call.
void SendData(unsigned char byte) {
  tcflush(DevID, TCIOFLUSH);
  [[maybe_unused]] ssize_t written = write(DevID, &byte, 1);
}

std::optional<char> ReadData() {
  pollfd pfd{DevID, POLLIN, 0};
  if (poll(&pfd, 1, kReplyTimeoutMs) == 0) {
    std::fputs(kTimeOutLine, stdout);
    return std::nullopt;
  }
  // Readiness flags are not examined: after a hang-up the read returns 0, after an error
  // -1, and either ends the run below.
  char reply[kReadSize];
  ssize_t got = read(DevID, reply, kReadSize);
  if (got != 1) {
    std::fputs(kReadFailedLine, stdout);
    std::printf(kReadLengthLine, static_cast<int>(got));
    EndRun();
  }
  return reply[0];
}

void EndRun() {
  if (DevID >= 0) close(DevID);
  std::exit(0);
}
