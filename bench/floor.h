// The floor for this protocol: the same exchanges as an upload, each strictly one byte
// written, one wait, one read, and nothing else.
#pragma once

#include <string>

struct FloorResult {
  long exchanges = 0;
  long unexpected = 0;  // marks not answered '*', digits answered 0, time-outs, bad reads
  bool synchronised = false;
};

// Opens the node raw, sends ':' until '*' (at most 257 times), then every content character
// of the HEX file and one closing ':'. The answers are counted but never change the course.
// With `discards`, every write is preceded by the tool's discards (input, then output, in one
// call), which prices them on their own.
FloorResult RunFloor(const std::string& node, const std::string& hex_path, bool discards);
