// What the station's loop runs on, given to it by its caller: the clocks, the skarns it starts
// and waits for, the wait for something to happen, the ports' nodes and the operator's output.
// The station runs on this machine's (RealWorld); a test gives a world of its own, whose clock
// moves only while the loop waits and whose skarns are pipes it writes, so that every rule of
// the loop runs through the loop itself in milliseconds.
//
//   Instant    a moment on both clocks.
//   World      the loop's ways to reach outside itself.
//   RealWorld  this machine's clocks, processes, poll(2) and nodes, running skarn.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "station/loop/spawn.h"
#include "station/loop/watch.h"
#include "station/rows/clock.h"

namespace station {

// Durations count on the steady clock; the times the record and the plain lines give come
// from the wall clock.
struct Instant {
  SteadyTime steady;
  WallTime wall;
};

// A skarn that ended, and how: its pid and its wait status (waitpid(2)).
struct Ended {
  pid_t pid = -1;
  int status = 0;
};

struct World {
  std::function<Instant()> now;
  // skarn started on the port with the image, its output through a non-blocking pipe.
  std::function<std::optional<Child>(const std::string& image, int port, std::string& why)> start;
  // One skarn that has ended, or nothing while none has; called at every wake.
  std::function<std::optional<Ended>()> reap;
  // A signal to a skarn's process group.
  std::function<void(pid_t pid, int sig)> signal;
  // As poll(2): until a descriptor is ready or the timeout, in ms, is over.
  std::function<int(pollfd* fds, nfds_t count, int timeout)> poll;
  // The board a node stands for (IdentifyNode); another program that holds it (PortHolder).
  std::function<std::optional<NodeId>(const std::string& node)> identify;
  std::function<std::optional<std::string>(const std::string& node)> holder;
  // The identity of the adapter behind a node (AdapterIdentity), when it has one.
  std::function<std::optional<std::string>(const std::string& node)> adapter;
  int out = STDOUT_FILENO;  // the operator's output
};

World RealWorld(const std::string& skarn);

}  // namespace station
