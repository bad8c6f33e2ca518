// The station under measurement: its wall time, and its own processor time apart from that
// of the skarn processes it ran.
//
//   RunStationOnce  runs STATION [OPTION...] IMAGE 0-(K-1) with its plain lines going to OUT,
//                   and reads its times while it is held at its exit, before it is reaped.
#pragma once

#include <string>
#include <vector>

struct StationTimes {
  int status = -1;
  double seconds = 0;       // wall time from the start to the exit
  double own_cpu = 0;       // user and system time of the station itself
  double children_cpu = 0;  // the same for the skarn processes it reaped
};

StationTimes RunStationOnce(const std::string& station, const std::string& image, int k,
                            const std::string& out, const std::vector<std::string>& options = {});
