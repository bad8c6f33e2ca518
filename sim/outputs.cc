#include "sim/outputs.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/report.h"

namespace {

struct SpeedRow {
  speed_t code;
  long baud;
};

constexpr SpeedRow kSpeeds[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B500000, 500000},
    {B576000, 576000},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1152000, 1152000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B2500000, 2500000},
    {B3000000, 3000000},
    {B3500000, 3500000},
    {B4000000, 4000000},
};

// A code without a row shows as -1.
long BaudOf(speed_t code) {
  for (const SpeedRow& row : kSpeeds)
    if (row.code == code) return row.baud;
  return -1;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (!ok) Complain("cannot write %s: %s", path.c_str(), std::strerror(errno));
  if (fd >= 0 && close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::string TermiosText(const termios& tio) {
  char text[256];
  std::snprintf(text, sizeof text,
                "c_iflag=0x%x\nc_oflag=0x%x\nc_cflag=0x%x\nc_lflag=0x%x\n"
                "ispeed=%ld\nospeed=%ld\nVMIN=%u\nVTIME=%u\n",
                tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, BaudOf(cfgetispeed(&tio)),
                BaudOf(cfgetospeed(&tio)), tio.c_cc[VMIN], tio.c_cc[VTIME]);
  return text;
}

bool WriteOutputs(const SimOptions& options, int port, long number, const Board& board,
                  const std::optional<termios>& settings) {
  bool ok = true;
  if (!options.received_file.empty())
    ok &= WriteFile(OutputPath(options.received_file, port, number), board.received);
  if (!options.image_file.empty())
    ok &= WriteFile(OutputPath(options.image_file, port, number), ImageText(board));
  if (options.termios_file.empty()) return ok;
  if (!settings) {
    Complain("port %d: cannot read the line settings: %s", port, std::strerror(errno));
    return false;
  }
  return WriteFile(OutputPath(options.termios_file, port, number), TermiosText(*settings)) && ok;
}
