// The stop rules: what each stop signal the station takes does to the running uploads, as a
// step over the stops taken so far and the time, with no signal, process or clock of its
// own. run.cc takes the signals and carries out the acts.
//
//   TakeStop   a stop signal taken at now: SIGINT, SIGTERM and SIGHUP are stops, SIGQUIT
//              (Ctrl-\) is a quit, which counts as two.
//   EndGrace   the act due at now once a stop has given the uploads a grace.
#pragma once

#include <chrono>
#include <optional>

#include "station/rows/clock.h"

namespace station {

// A stop this soon after the first is the same stop delivered twice: the terminal signals its
// whole foreground group, and a parent in that group that passes signals on (a wrapper
// script, the board simulator) sends it again.
inline constexpr std::chrono::milliseconds kRepeatedStop{500};
// After the second stop, a skarn that has not ended this long after SIGTERM gets SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

enum class StopKind { kStop, kQuit };

enum class StopAct {
  kNone,       // nothing to do: the same stop delivered twice, or no grace over
  kFinish,     // the first stop: no new upload starts, the running ones finish
  kTerminate,  // the second: SIGTERM to the running uploads, SIGKILL after the grace
  kQuit,       // a quit: SIGKILL to the running uploads now
  kKill,       // a stop after the second, or the grace over: SIGKILL, nothing more to say
};

struct StopState {
  int stops = 0;  // stops taken; a quit counts as two
  SteadyTime first_stop;
  std::optional<SteadyTime> kill_at;  // the end of the grace, while one runs
};

StopAct TakeStop(StopState& state, StopKind kind, SteadyTime now);
StopAct EndGrace(StopState& state, SteadyTime now);

}  // namespace station
