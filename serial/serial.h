// Serial link of the tool skarn: opens the numbered port, sets the line, and exchanges
// single bytes on the port open in DevID. These print skarn's lines and end the process
// where the tool ends; the facts of the line and the protocol are in serial/line.h, the
// receive trigger's look-ups in serial/rx_trigger.h, which the station and the simulator use.
//
//   InitCom   opens a port's node at 9600 8N1 raw; ends the process if it can't.
//   RsInit    opens and locks a node at a given speed and format, printing a line on a refusal.
//   SendData  discards what is stale on the line, then writes one byte to DevID.
//   ReadData  waits up to 2000 ms for exactly one reply byte on DevID.
//   EndRun    closes DevID if it is open and ends the process with status 0.
#pragma once

#include <optional>

#include "serial/line.h"
#include "serial/rx_trigger.h"

// The open port; -1 until InitCom has opened it.
extern int DevID;

int InitCom(int port);
// The open descriptor, or after its one line a negative code (serial/serial_core.h names
// them). On a refusal of the speed or format the node stays open with its settings unchanged.
int RsInit(const char* path, const char* speed, const char* format);

// Discards pending input, then pending output (one call), then writes the byte; the write is
// neither checked nor retried. The discards come before the write, never between it and the wait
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
