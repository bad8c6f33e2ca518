// The pure step under RsInit: what a speed and a format text do to a termios, and the codes
// RsInit returns for a refusal.
#pragma once

#include <termios.h>

// RsInit's refusals: each is printed as one line and returned.
constexpr int kErrSpeed = -1;     // the speed text is not in the table
constexpr int kErrDataBits = -2;  // the format's first character is not 5 to 8
constexpr int kErrParity = -3;    // its second is not N, E or O in either case
constexpr int kErrStopBits = -4;  // its third is not 1 or 2
constexpr int kErrOpen = -10;     // the node cannot be opened, or another process holds it

// Returns 0, or the code of the first text position that is refused; on a refusal the
// termios may be partly changed and must not be applied.
int BuildLineSettings(termios& tio, const char* speed, const char* format);
