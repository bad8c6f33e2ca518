// Upload tool: the command line, the run sequence and the protocol spoken with the board.
//
//   ParsePort      argument 2 as the port number, read like "%d" but saturating.
//   AskToContinue  after a flagged scan: asks the operator on a terminal, else declines.
//   Synchronize    sends ':' until the board answers '*', at most kSyncAttempts (257) times.
//   Transfer       streams the content, prints the outcome, closes the port and ends.
#pragma once

// The port number from the command line; 0 until parsed.
extern int base;

int ParsePort(const char* text);
bool AskToContinue();
bool Synchronize();
[[noreturn]] void Transfer(const char* content, int n);
