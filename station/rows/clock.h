// The station's two clocks.
//
//   Seconds  the seconds from one steady time to another.
//   IsoTime  a UTC time as ISO 8601 with milliseconds ("2026-01-02T03:04:05.678Z").
#pragma once

#include <chrono>
#include <string>

namespace station {

// Wall time names a moment for people and the record; steady time measures durations, which
// a step of the wall clock (set at boot, or by hand) must not change.
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
inline double Seconds(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string IsoTime(WallTime t);

}  // namespace station
