// Making the boards' ptys reachable as "/dev/ttyM<N>".
//
//   EnterPrivateDev  moves the simulator into a private mount namespace (and a user
//                    namespace when not root) whose /dev is a fresh tmpfs.
//   OpenLine         opens a pty pair from the /dev/ptmx the simulator sees.
//   PresetLine       sets what a line has before the host opens it.
//   LinkNode         makes /dev/ttyM<port> a link to the line's slave.
//   CloseLine        removes the link and closes what is open of the line.
#pragma once

#include <string>

#include "sim/options.h"

namespace boardsim {

// One board's pseudo-terminal. Unless its board is plugged, the simulator keeps its own
// slave descriptor open, so the settings the host applies outlive the host, and so a lock
// can be held on it.
struct Line {
  int master = -1;
  int slave = -1;
  std::string slave_path;  // /dev/pts/<k>
  std::string node;        // /dev/ttyM<port>, once linked
};

bool EnterPrivateDev();
bool OpenLine(Line& line);
bool PresetLine(const Line& line, const LinePreset& preset);
bool LinkNode(Line& line, int port);
void CloseLine(Line& line);
std::string NodeName(int port);

}  // namespace boardsim
