// The receive FIFO trigger of a UART's tty (serial/latency.cc). A 16550A's driver holds a
// lone answer byte for about four character times unless the trigger is 1 byte. Pure
// look-ups in sysfs (its root given, so tests can lay out a tree of their own): skarn asks
// for the lowest level, the station warns where it cannot be had.
//
//   FindRxTrigger        the trigger of a character device, by its numbers.
//   FindRxTriggerOfNode  the trigger of the tty a node names.
//   LowerRxTrigger       sets 1 byte.
//   RequestLowestRxTrigger  lowers the trigger of an open port where it may, silently.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

struct RxTrigger {
  std::string device;     // the tty's own name, "ttyS1"
  std::string attribute;  // its rx_trig_bytes file in sysfs
  int bytes = 0;          // the level now
  bool writable = false;  // whether this process may set it
};

// The trigger of the character device `rdev`, or std::nullopt where it has none (a pty,
// USB adapters, a UART without a FIFO).
std::optional<RxTrigger> FindRxTrigger(dev_t rdev, const std::string& sysfs = "/sys");
// The trigger of the tty a node (or a link to one) names.
std::optional<RxTrigger> FindRxTriggerOfNode(const char* node, const std::string& sysfs = "/sys");
// Sets 1 byte; false when the attribute refuses it.
bool LowerRxTrigger(const RxTrigger& trigger);
// Lowers the trigger of the port open on fd to 1 byte where the port has one above that and
// this process may set it. Silent either way: the upload's lines never change over it.
void RequestLowestRxTrigger(int fd, const std::string& sysfs = "/sys");
