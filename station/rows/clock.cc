// Wall times as the record writes them.
#include "station/rows/clock.h"

#include "record/record.h"

namespace station {

std::string IsoTime(WallTime t) {
  return record::FormatRecordTime(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace station
