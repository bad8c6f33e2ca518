// This machine, as the loop sees it.
#include "station/loop/world.h"

#include <signal.h>
#include <sys/wait.h>

#include "station/ports/adapter.h"
#include "station/ports/diagnose.h"

namespace station {

World RealWorld(const std::string& skarn) {
  World world;
  world.now = [] { return Instant{SteadyClock::now(), WallClock::now()}; };
  // The path is captured by copy, because the World outlives this call and the reference it was
  // given.
  world.start = [skarn](const std::string& image, int port, std::string& why) {
    return SpawnSkarn(skarn, image, port, why);
  };
  world.reap = []() -> std::optional<Ended> {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    // With WNOHANG, 0 means children still run and -1 that there is none to wait for; both give
    // nothing.
    if (pid <= 0) return std::nullopt;
    return Ended{pid, status};
  };
  // SpawnSkarn's child leads a process group of its own, so its pid is also the group's id.
  world.signal = [](pid_t pid, int sig) { killpg(pid, sig); };
  world.poll = [](pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); };
  world.identify = IdentifyNode;
  world.holder = [](const std::string& node) { return PortHolder(node, kStationLook); };
  world.adapter = AdapterIdentity;
  return world;
}

}  // namespace station
