// The boards a station before this one finished and may have left in their sockets, from
// the record's end: in watch mode a board still there when the station starts is not
// flashed again when its socket's adapter tells it is the same board.
//
//   FinishedBoards  for each of the ports, its last line of this host in the record when
//                   that is an end line with "Success!" and an adapter: the adapter and the
//                   serial number. Read from the file's end back, no further than the
//                   start-up's look at the record's tail (kTailRead): a socket whose last
//                   line is further back has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "station/records/recordstate.h"

namespace station {

struct FinishedBoard {
  std::string adapter;
  std::optional<uint64_t> serial;
  bool operator==(const FinishedBoard&) const = default;
};

// false, with why, when the file cannot be read.
bool FinishedBoards(const std::string& path, const std::string& host, const std::vector<int>& ports,
                    std::map<int, FinishedBoard>& boards, std::string& why,
                    size_t reach = kTailRead);

}  // namespace station
