// Serial link: opens the numbered port, sets the line, and exchanges single bytes.
//
//   NodeFor   the node of a port, "/dev/ttyM<port>".
//   InitCom   opens that node at 9600 8N1 raw; ends the process if it can't.
//   RsInit    opens and locks a node at a given speed and format, printing a line on a refusal.
//   SendData  discards what is stale on the line, then writes one byte to DevID.
//   ReadData  waits up to 2000 ms for exactly one reply byte on DevID.
//   EndRun    closes DevID if it is open and ends the process with status 0.
//   RequestLowestRxTrigger  sets a UART's receive trigger to 1 byte where it may.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>

// The open port; -1 until InitCom has opened it.
extern int DevID;

constexpr int kReplyTimeoutMs = 2000;
// The line every upload runs at, in RsInit's terms.
inline constexpr char kLineSpeed[] = "9600";
inline constexpr char kLineFormat[] = "8N1";
// The node of a port: its number in signed decimal after "/dev/ttyM". The production station
// and the board simulator name the nodes by it too.
inline constexpr char kNodePattern[] = "/dev/ttyM%d";
// The node for a port, by kNodePattern: "/dev/ttyM3" for 3.
inline std::string NodeFor(int port) {
  char node[32];
  std::snprintf(node, sizeof node, kNodePattern, port);
  return node;
}

int InitCom(int port);
// The open descriptor, or after its one line a negative code (serial/serial_core.h names
// them). On a refusal of the speed or format the node stays open with its settings unchanged.
int RsInit(const char* path, const char* speed, const char* format);

// Discards pending input, then pending output, then writes the byte; the write is neither
// checked nor retried. The discards come before the write, never between it and the wait
// for the reply: on a pty a byte just written is destroyed by discarding output even after
// tcdrain (which returns at once there), and a reply already waiting is destroyed by
// discarding input. Discarding input here also drops a reply that came after its time-out,
// so it can never count as the answer to this byte. The port is non-blocking: a line held
// by flow control can't stall the write, and the lost byte shows as a time-out.
void SendData(unsigned char byte);
// The reply byte, or std::nullopt after a time-out (which prints its line). A reply of any
// other length than one byte prints two lines, closes DevID and ends the process.
std::optional<char> ReadData();
// Every end of a run after the file was loaded: the lines have told the outcome.
[[noreturn]] void EndRun();

// The receive FIFO trigger of a UART's tty (serial/latency.cc). A 16550A's driver holds a
// lone answer byte for about four character times unless the trigger is 1 byte.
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
