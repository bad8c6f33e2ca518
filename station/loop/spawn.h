// The skarns the station runs.
//
//   FindSkarn     the skarn to run: beside this program, else on PATH.
//   SpawnSkarn    starts skarn FILE PORT in a process group of its own, its output
//                 through a pipe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace station {

std::optional<std::string> FindSkarn(const std::optional<std::string>& given, std::string& why);
// The signals the station blocks and takes through a signalfd; skarn gets them back, with
// SIGPIPE (ignored here), at their defaults.
inline constexpr int kStationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH};
struct Child {
  pid_t pid = -1;
  int output = -1;  // non-blocking read end of skarn's standard output and error
};
// skarn is killed when the station ends, however it ends.
std::optional<Child> SpawnSkarn(const std::string& skarn, const std::string& image, int port,
                                std::string& why);

}  // namespace station
