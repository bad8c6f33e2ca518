// Port opening and line settings.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/serial.h"

namespace {

struct SpeedRow {
  const char* text;
  speed_t code;
};

// Looked up by exact text; there is no row for 200 baud.
constexpr SpeedRow kSpeeds[] = {
    {"50", B50},       {"75", B75},       {"110", B110},     {"134", B134},
    {"150", B150},     {"300", B300},     {"600", B600},     {"1200", B1200},
    {"1800", B1800},   {"2400", B2400},   {"4800", B4800},   {"9600", B9600},
    {"19200", B19200}, {"38400", B38400}, {"57600", B57600}, {"115200", B115200},
};

// A lower-case letter is accepted like its capital.
constexpr int kFormatDataBits = 0;
constexpr int kFormatParity = 1;
constexpr int kFormatStopBits = 2;

// USB serial adapters hold received bytes for a latency timer (16 ms by default) before
// passing them on; for a one-byte-out, one-byte-back protocol that is most of each
// exchange. Ptys and many drivers refuse the request, which changes nothing.
void RequestLowLatency(int fd) {
  serial_struct ss;
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  ss.flags |= ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &ss);
}

}  // namespace

int BuildLineSettings(termios& tio, const char* speed, const char* format) {
  const SpeedRow* row = nullptr;
  for (const SpeedRow& r : kSpeeds)
    if (std::strcmp(r.text, speed) == 0) {
      row = &r;
      break;
    }
  if (!row) return kErrSpeed;
  cfsetispeed(&tio, row->code);
  cfsetospeed(&tio, row->code);

  // Each position is tested only once the one before it passed, so a short text is refused
  // at its terminating zero byte.
  tio.c_cflag &= ~CSIZE;
  switch (format[kFormatDataBits]) {
    case '5':
      tio.c_cflag |= CS5;
      break;
    case '6':
      tio.c_cflag |= CS6;
      break;
    case '7':
      tio.c_cflag |= CS7;
      break;
    case '8':
      tio.c_cflag |= CS8;
      break;
    default:
      return kErrDataBits;
  }
  switch (format[kFormatParity]) {
    case 'N':
    case 'n':
      tio.c_cflag &= ~(PARENB | PARODD);
      break;
    case 'E':
    case 'e':
      tio.c_cflag &= ~(PARENB | PARODD);
      tio.c_cflag |= PARENB;
      break;
    case 'O':
    case 'o':
      tio.c_cflag |= PARENB | PARODD;
      break;
    default:
      return kErrParity;
  }
  switch (format[kFormatStopBits]) {
    case '1':
      tio.c_cflag &= ~CSTOPB;
      break;
    case '2':
      tio.c_cflag |= CSTOPB;
      break;
    default:
      return kErrStopBits;
  }

  // Every other control flag (hardware flow control, hang-up on close) stays as it was.
  tio.c_cflag |= CREAD | CLOCAL;
  // A raw channel: no flow control, translation, parity marking, stripping, echo,
  // line editing, signals or output processing.
  tio.c_iflag = IGNBRK;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 5;
  return 0;
}

int RsInit(const char* path, const char* speed, const char* format) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::printf("Error opening device : %s\n", path);
    return kErrOpen;
  }
  // Two uploads to one port would interleave on the wire and corrupt the board's flash.
  // Serial terminals take the same advisory lock; it ends with the process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(fd);
    std::printf("Error opening device : %s\n", path);
    return kErrOpen;
  }

  termios tio{};
  tcgetattr(fd, &tio);
  switch (int code = BuildLineSettings(tio, speed, format)) {
    case 0:
      break;
    case kErrSpeed:
      std::printf("Error : Speed %s Unknown\n", speed);
      return code;
    case kErrDataBits:
      std::printf("Error : %c bits data Unknown\n", format[kFormatDataBits]);
      return code;
    case kErrParity:
      std::printf("Error : %c parity Unknown\n", format[kFormatParity]);
      return code;
    default:
      std::printf("Error : %c bits stop Unknown\n", format[kFormatStopBits]);
      return code;
  }
  tcsetattr(fd, TCSANOW, &tio);
  RequestLowLatency(fd);
  tcflush(fd, TCIFLUSH);
  tcflush(fd, TCOFLUSH);
  return fd;
}

int InitCom(int port) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/ttyM%d", port);
  int fd = RsInit(node, "9600", "8N1");
  if (fd < 0) std::exit(0);
  return fd;
}
