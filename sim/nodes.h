// Making the boards' ptys reachable as "/dev/ttyM<N>".
//
//   EnterPrivateDev  moves the simulator into a private mount namespace (and a user
//                    namespace when not root) whose /dev is a fresh tmpfs.
//   OpenLine         opens a pty pair from the /dev/ptmx the simulator sees.
//   LinkNode         makes /dev/ttyM<port> a link to the line's slave; never replaces.
//   UnlinkNode       removes that link again if it is still the simulator's own.
//   PresetLine       sets what a line had before the command: flow control, stop bits, lock.
#pragma once

#include <string>

// One board's pseudo-terminal. The simulator keeps its own slave descriptor open, so the
// settings the command applies outlive the command, and so a lock can be held on it.
struct Line {
  int port = 0;
  int master = -1;
  int slave = -1;
  std::string slave_path;  // /dev/pts/<k>
  std::string node;        // /dev/ttyM<port>, once linked
};

bool EnterPrivateDev();
bool OpenLine(Line& line);
// false with errno EEXIST when the node is there already.
bool LinkNode(Line& line, int port);
void UnlinkNode(Line& line);
bool PresetLine(const Line& line, bool crtscts, bool cstopb, bool lock);
std::string NodeName(int port);
