// The receive FIFO trigger of a UART behind a tty node.
//
// A 16550A's driver hands received bytes over only once its FIFO holds the trigger level,
// or after the UART's receive time-out of about four character times when fewer came. Above
// 2400 baud the 8250 driver sets 8 bytes, so each one-byte answer waits out the time-out:
// at 9600 8N1 that is about 4.2 ms more on every exchange, more than the round trip itself.
// The driver shows the level as the tty device's rx_trig_bytes attribute, which root (or a
// udev rule) may set to 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "serial/rx_trigger.h"

namespace {

// The attribute's text, up to 15 bytes, or nothing when it cannot be read: a UART without a
// FIFO has the attribute but refuses reading it.
std::optional<std::string> ReadSmall(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[16];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  return std::string(text, static_cast<size_t>(got));
}

}  // namespace

std::optional<RxTrigger> FindRxTrigger(dev_t rdev, const std::string& sysfs) {
  std::string device_dir =
      sysfs + "/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  RxTrigger trigger;
  trigger.attribute = device_dir + "/rx_trig_bytes";
  std::optional<std::string> text = ReadSmall(trigger.attribute);
  if (!text) return std::nullopt;
  char* end = nullptr;
  long bytes = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || bytes <= 0) return std::nullopt;
  trigger.bytes = static_cast<int>(bytes);

  // The link names the tty: ../../devices/.../tty/ttyS1.
  char target[512];
  ssize_t length = readlink(device_dir.c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string link(target, static_cast<size_t>(length));
    trigger.device = link.substr(link.find_last_of('/') + 1);
  }
  trigger.writable = access(trigger.attribute.c_str(), W_OK) == 0;
  return trigger;
}

std::optional<RxTrigger> FindRxTriggerOfNode(const char* node, const std::string& sysfs) {
  struct stat st;
  if (stat(node, &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return FindRxTrigger(st.st_rdev, sysfs);
}

bool LowerRxTrigger(const RxTrigger& trigger) {
  int fd = open(trigger.attribute.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, "1", 1) == 1;
  close(fd);
  return written;
}

void RequestLowestRxTrigger(int fd, const std::string& sysfs) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return;
  std::optional<RxTrigger> trigger = FindRxTrigger(st.st_rdev, sysfs);
  // Setting the level empties the UART's FIFOs, so a port already at 1 byte is left alone.
  if (trigger && trigger->bytes > 1) LowerRxTrigger(*trigger);
}
