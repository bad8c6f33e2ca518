// The board: what a VELK-20 target answers to each byte the host sends. A pure state
// machine, so it can be driven without a line.
//
//   Receive      takes one received byte and returns the board's answer to it.
//   ImageText    the records received so far, as Intel HEX text lines.
//   ParseAction  reads the ACTION[:D] part of a "--at K:ACTION[:D]" rule.
#pragma once

#include <climits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serial/line.h"

namespace boardsim {

// The protocol's marks and acknowledgement are serial/line.h's. What the board answers to a sync
// attempt or a record mark it does not accept.
constexpr char kBoardRefusal = '!';
// A count of sync attempts that no run reaches: "always".
constexpr long kAlways = LONG_MAX;

// One override of the answer to a received byte.
struct Action {
  enum class Kind { kNormal, kSilent, kZero, kStar, kDouble, kByte, kHangup };
  Kind kind = Kind::kNormal;
  unsigned char byte = 0;  // for kByte
  long delay_ms = 0;       // the answer (or the hang-up) comes this long after the byte
};

struct Misbehaviour {
  long silent_sync = 0;       // sync attempts 1..silent_sync get no answer
  long refuse_sync = 0;       // sync attempts up to refuse_sync, not silent, get '!'
  long refuse_record = 0;     // the mark that opens this record (2 or more) gets '!'
  std::map<long, Action> at;  // by 1-based index of the received byte, all bytes counted
};

struct Board {
  bool synced = false;
  long received_count = 0;
  long sync_attempts = 0;
  long record = 0;                   // the record being received, 1 from the sync on
  std::string current;               // that record: its ':' and the digits so far
  std::vector<std::string> records;  // the records a later mark has ended
  std::string received;              // every byte, raw
};

struct Answer {
  std::string bytes;  // empty: no answer
  long delay_ms = 0;
  bool hangup = false;  // close the line instead of answering
};

Answer Receive(Board& board, const Misbehaviour& mis, unsigned char byte);
// Records without digits (the empty one a closing ':' opens) carry nothing and are left out.
std::string ImageText(const Board& board);
std::optional<Action> ParseAction(const std::string& text);

}  // namespace boardsim
