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

// One board's pseudo-terminal. The simulator opens its slave to set the line up and then
// closes it, as a real board holds nothing of the host's side; the settings outlive every
// slave while the master is open. Only a busy board keeps its slave, to hold a lock on it.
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
