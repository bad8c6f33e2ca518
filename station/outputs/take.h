// What one station takes for itself at start-up, in order: its outputs checked against its
// inputs, its claims made, the record opened with its state and, when no other station
// keeps it, the uploads a dead station left open there closed; in watch mode, the boards
// finished last in each socket, from the record's end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station/args/args.h"
#include "station/image/serials.h"
#include "station/ports/claims.h"
#include "station/records/finished.h"
#include "station/records/recordfile.h"
#include "station/records/recordstate.h"

namespace station {

// What the station holds while it runs.
struct Held {
  Claims claims;
  std::optional<RecordFile> record;  // with --record
  std::optional<RecordState> state;  // the record's, with --record
  std::vector<int> closed;           // the ports of uploads a station that ended first left open
  std::string warning;               // why they could not be looked for, when not
  // The highest serial number this host has recorded, as far as the state knows it.
  std::optional<uint64_t> highest_serial;
  // In watch mode, the boards a station before finished, by port (FinishedBoards).
  std::map<int, FinishedBoard> finished;
};
std::optional<Held> TakeOutputs(const Options& options, const std::string& folder, WallTime now,
                                std::string& why);

// A serial number of the range that this host has recorded and the numbers file does not
// hold means the file has lost numbers (restored from a backup, rewritten by hand): they
// would go out twice. why names both files.
bool CheckRecordedSerials(const Held& held, const std::string& record, const SerialFile& numbers,
                          std::string& why);

}  // namespace station
