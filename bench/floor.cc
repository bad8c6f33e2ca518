/*
 * Loads the HEX file with the tool's own loader, sets the serial node to raw mode at 9600 baud,
 * then plays the upload character by character through one exchange helper. Content goes out only
 * after a mark has been acknowledged. A failure before that point returns with synchronised still
 * false.
 */
#include "bench/floor.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "hex/hex_core.h"
#include "serial/line.h"

namespace {

// The answer, or -1 when none came in time or the read did not yield exactly one byte.
int Exchange(int fd, unsigned char byte, bool discards) {
  if (discards) tcflush(fd, TCIOFLUSH);
  [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, kReplyTimeoutMs) <= 0) return -1;
  unsigned char reply[255];
  // The buffer is larger than one byte so that surplus input shows up as a longer read and yields
  // -1.
  return read(fd, reply, sizeof reply) == 1 ? reply[0] : -1;
}

}  // namespace

FloorResult RunFloor(const std::string& node, const std::string& hex_path, bool discards) {
  FloorResult result;
  std::FILE* file = std::fopen(hex_path.c_str(), "r");
  if (!file) return result;
  LoadResult load = BuildContent(file);
  std::fclose(file);
  if (load.status != LoadStatus::kOk) return result;

  // O_NONBLOCK keeps the open from waiting for a carrier; poll does the waiting for answers.
  int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return result;
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tcsetattr(fd, TCSANOW, &tio);
  tcflush(fd, TCIOFLUSH);

  for (int attempt = 0; attempt < kSyncAttempts && !result.synchronised; ++attempt) {
    ++result.exchanges;
    result.synchronised = Exchange(fd, kRecordMark, discards) == kAck;
  }
  if (result.synchronised) {
    const char* content = load.content.data.get();
    for (int k = 0; k < load.content.n; ++k) {
      int answer = Exchange(fd, static_cast<unsigned char>(content[k]), discards);
      ++result.exchanges;
      // For digits, > 0 rejects both a 0 answer and the helper's -1.
      bool ok = content[k] == kRecordMark ? answer == kAck : answer > 0;
      result.unexpected += !ok;
    }
    Exchange(fd, kRecordMark, discards);
    ++result.exchanges;
  }
  close(fd);
  return result;
}
