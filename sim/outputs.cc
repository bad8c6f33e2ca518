/*
 * Writes a departing board's files: the received bytes, the image and the line settings, each only
 * if its pattern is set. WriteOutputs has OutputPath fill in the port and board number and hands
 * each text to WriteFile. TermiosText renders the settings, with BaudOf turning speed codes into
 * baud rates.
 */
#include "sim/outputs.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "io/io.h"
#include "sim/report.h"

namespace boardsim {

namespace {

struct SpeedRow {
  speed_t code;
  long baud;
};

// Each speed code beside its baud rate.
#define SPEED(baud) \
  { B##baud, baud }
constexpr SpeedRow kSpeeds[] = {
    SPEED(0),       SPEED(50),      SPEED(75),      SPEED(110),     SPEED(134),     SPEED(150),
    SPEED(200),     SPEED(300),     SPEED(600),     SPEED(1200),    SPEED(1800),    SPEED(2400),
    SPEED(4800),    SPEED(9600),    SPEED(19200),   SPEED(38400),   SPEED(57600),   SPEED(115200),
    SPEED(230400),  SPEED(460800),  SPEED(500000),  SPEED(576000),  SPEED(921600),  SPEED(1000000),
    SPEED(1152000), SPEED(1500000), SPEED(2000000), SPEED(2500000), SPEED(3000000), SPEED(3500000),
    SPEED(4000000)};
#undef SPEED

// A code without a row shows as -1.
long BaudOf(speed_t code) {
  for (const SpeedRow& row : kSpeeds)
    if (row.code == code) return row.baud;
  return -1;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && io::WriteAll(fd, bytes);
  // Reported before the close, which could change errno.
  if (!ok) Complain("cannot write %s: %s", path.c_str(), std::strerror(errno));
  // A close that fails makes the write count as failed, as some file systems report a lost write
  // only here.
  if (fd >= 0 && close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::string TermiosText(const termios& tio) {
  // With 32-bit flags the text is at most 125 characters, so it is not cut.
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
  if (!settings) return false;  // reported where the line was read
  // The file is written before ok is looked at, so an earlier failed output does not keep this one
  // back.
  return WriteFile(OutputPath(options.termios_file, port, number), TermiosText(*settings)) && ok;
}

}  // namespace boardsim
