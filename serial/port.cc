// Port opening and line settings.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>

#include "console/lines.h"
#include "serial/serial.h"
#include "serial/serial_core.h"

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

// One accepted character of the format text: the control flags it clears, then sets.
struct FormatChoice {
  char letter;
  tcflag_t clear;
  tcflag_t set;
};

constexpr FormatChoice kDataBits[] = {
    {'5', CSIZE, CS5}, {'6', CSIZE, CS6}, {'7', CSIZE, CS7}, {'8', CSIZE, CS8}};
constexpr FormatChoice kParity[] = {
    {'N', PARENB | PARODD, 0},      {'n', PARENB | PARODD, 0}, {'E', PARENB | PARODD, PARENB},
    {'e', PARENB | PARODD, PARENB}, {'O', 0, PARENB | PARODD}, {'o', 0, PARENB | PARODD},
};
constexpr FormatChoice kStopBits[] = {{'1', CSTOPB, 0}, {'2', CSTOPB, CSTOPB}};

// The format text's positions in order, each with its choices, its refusal and the line
// RsInit prints for it with the refused character.
struct FormatField {
  std::span<const FormatChoice> choices;
  int refusal;
  const char* line;
};

constexpr FormatField kFormatFields[] = {
    {kDataBits, kErrDataBits, kDataBitsErrorLine},
    {kParity, kErrParity, kParityErrorLine},
    {kStopBits, kErrStopBits, kStopBitsErrorLine},
};

const SpeedRow* FindSpeed(const char* text) {
  for (const SpeedRow& row : kSpeeds)
    if (std::strcmp(row.text, text) == 0) return &row;
  return nullptr;
}

const FormatChoice* FindChoice(const FormatField& field, char letter) {
  for (const FormatChoice& choice : field.choices)
    if (choice.letter == letter) return &choice;
  return nullptr;
}

// The descriptor, or -1 when the node cannot be opened or another process holds its lock.
// Two uploads to one port would interleave on the wire and corrupt the board's flash;
// serial terminals take the same advisory lock, and it ends with the process.
int OpenLocked(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(fd);
    return -1;
  }
  return fd;
}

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
  const SpeedRow* row = FindSpeed(speed);
  if (!row) return kErrSpeed;
  cfsetispeed(&tio, row->code);
  cfsetospeed(&tio, row->code);

  // Each position is tested only once the one before it passed, so a short text is refused
  // at its terminating zero byte and nothing past it is read.
  for (size_t i = 0; i < std::size(kFormatFields); ++i) {
    const FormatChoice* choice = FindChoice(kFormatFields[i], format[i]);
    if (!choice) return kFormatFields[i].refusal;
    tio.c_cflag = (tio.c_cflag & ~choice->clear) | choice->set;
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
  int fd = OpenLocked(path);
  if (fd < 0) {
    std::printf(kOpenErrorLine, path);
    return kErrOpen;
  }

  termios tio{};
  tcgetattr(fd, &tio);
  int code = BuildLineSettings(tio, speed, format);
  if (code == kErrSpeed) std::printf(kSpeedErrorLine, speed);
  for (size_t i = 0; i < std::size(kFormatFields); ++i)
    if (code == kFormatFields[i].refusal) std::printf(kFormatFields[i].line, format[i]);
  if (code != 0) return code;

  tcsetattr(fd, TCSANOW, &tio);
  RequestLowLatency(fd);
  RequestLowestRxTrigger(fd);
  tcflush(fd, TCIFLUSH);
  tcflush(fd, TCOFLUSH);
  return fd;
}

int InitCom(int port) {
  int fd = RsInit(NodeFor(port).c_str(), kLineSpeed, kLineFormat);
  if (fd < 0) EndRun();
  return fd;
}
