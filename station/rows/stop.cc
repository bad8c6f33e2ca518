/*
 * TakeStop counts the stops and sets the deadline that EndGrace later turns into one kill.
 */
#include "station/rows/stop.h"

#include <algorithm>

namespace station {

StopAct TakeStop(StopState& state, StopKind kind, SteadyTime now) {
  // A stop 300 ms after the first is dropped uncounted.
  if (kind == StopKind::kStop && state.stops == 1 && now - state.first_stop < kRepeatedStop)
    return StopAct::kNone;
  if (state.stops == 0) state.first_stop = now;
  if (kind == StopKind::kQuit) {
    // A first quit makes 2, so a later kStop makes 3 and gives kKill.
    state.stops = std::max(state.stops + 1, 2);
    return StopAct::kQuit;
  }
  ++state.stops;
  if (state.stops == 1) return StopAct::kFinish;
  if (state.stops == 2) {
    state.kill_at = now + kStopGrace;
    return StopAct::kTerminate;
  }
  return StopAct::kKill;  // no need to wait out the grace
}

StopAct EndGrace(StopState& state, SteadyTime now) {
  if (!state.kill_at || now < *state.kill_at) return StopAct::kNone;
  state.kill_at.reset();
  return StopAct::kKill;
}

}  // namespace station
