// A row's moves that the loop makes itself, apart from skarn's output (Advance): as steps
// over the row and the time, so that the tests can take them one by one.
//
//   RowStarted  the row of an upload starting at now: nothing of the last one kept but the
//               port's counts.
//   RowEmptied  the row of a socket whose board was taken out.
#pragma once

#include "station/rows/row.h"

namespace station {

Row RowStarted(const Row& row, SteadyTime now, WallTime wall);
Row RowEmptied(const Row& row);

}  // namespace station
