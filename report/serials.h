// skarn-report's serial numbers: the uploads that carried one number (--serial N), and what
// all the records say of the numbers (a line under the tally).
//
//   AddToLookup       a record line into the lookup of one number.
//   SerialLookupText  the uploads that carried it, one a row, oldest first, or that none did.
//   AddToSerialTally  a record line into the numbers' tally.
//   SerialTallyLine   the numbers used, those whose upload failed or was cut short, those with
//                     no end line, those carried twice, and the gaps; empty when no record
//                     carried a number.
//
// An upload is a start line and its end line (the same host, port and start), or either
// alone: a start line with no end line is an upload its station has not been seen to end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "record/record.h"

namespace report {

struct SerialLookup {
  uint64_t serial = 0;
  std::vector<record::RecordLine> ends;
  std::vector<record::RecordLine> starts;
};
// start: the line is a start line.
void AddToLookup(SerialLookup& lookup, const record::RecordLine& line, bool start);
std::string SerialLookupText(const SerialLookup& lookup);

struct SerialTally {
  struct Entry {
    uint64_t serial = 0;
    int64_t started_ms = 0;
    uint64_t port = 0;
    uint32_t host = 0;
    uint8_t state = 0;  // kNoEnd, kOk or kFailed
  };
  std::vector<Entry> entries;
  std::map<std::string, uint32_t> hosts;
};
void AddToSerialTally(SerialTally& tally, const record::RecordLine& line, bool start);
std::string SerialTallyLine(SerialTally& tally);

}  // namespace report
