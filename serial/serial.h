// Serial link: opens the numbered port, sets the line, and exchanges single bytes.
//
//   InitCom           opens "/dev/ttyM<port>" at 9600 8N1 raw; ends the process if it can't.
//   RsInit            opens a node at a given speed and format; a descriptor, or a negative code.
//   BuildLineSettings the pure step of RsInit: applies a speed and a format to a termios.
//   SendData          writes one byte to DevID.
//   ReadData          waits up to 2000 ms for exactly one reply byte on DevID.
#pragma once

#include <termios.h>

#include <optional>

// The open port; -1 until InitCom has opened it.
extern int DevID;

// RsInit's failure codes, each reported by one line.
constexpr int kErrSpeed = -1;     // "Error : Speed %s Unknown"
constexpr int kErrDataBits = -2;  // "Error : %c bits data Unknown"
constexpr int kErrParity = -3;    // "Error : %c parity Unknown"
constexpr int kErrStopBits = -4;  // "Error : %c bits stop Unknown"
constexpr int kErrOpen = -10;     // "Error opening device : %s"

constexpr int kReplyTimeoutMs = 2000;

int InitCom(int port);
int RsInit(const char* path, const char* speed, const char* format);
// Returns 0, or the code of the first text position that is refused; on a refusal the
// termios may be partly changed and must not be applied.
int BuildLineSettings(termios& tio, const char* speed, const char* format);

void SendData(unsigned char byte);
// The reply byte, or std::nullopt after a time-out (which prints its line). A reply of any
// other length than one byte ends the process.
std::optional<char> ReadData();
