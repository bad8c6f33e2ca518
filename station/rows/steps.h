// A row's moves that the loop makes itself, apart from skarn's output (Advance): as steps
// over the row and the time, so that the tests can take them one by one.
//
//   RowStarted  the row of an upload starting at now: nothing of the last one kept but the
//               port's counts.
//   RowEmptied  the row of a socket whose board was taken out.
//   SocketVerdicts  the socket test over the rows' finished uploads: for each row, how it
//               stands out, or nothing. SameStandout whether two verdicts say the same.
#pragma once

#include <optional>
#include <vector>

#include "station/rows/row.h"

namespace station {

Row RowStarted(const Row& row, SteadyTime now, WallTime wall);
Row RowEmptied(const Row& row);
std::vector<std::optional<socket_test::Standout>> SocketVerdicts(const std::vector<Row>& rows);
bool SameStandout(const std::optional<socket_test::Standout>& a,
                  const std::optional<socket_test::Standout>& b);

}  // namespace station
