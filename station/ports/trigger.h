// The receive trigger check the station makes before any upload: one line for each port
// whose UART holds lone answer bytes for its receive time-out and which this user cannot
// lower, with what that costs and how to fix it.
//
//   TriggerWarning      the line for one port, or nothing when its trigger costs nothing.
//   WarnAboutTriggers   prints the lines for the ports whose nodes are there now.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "serial/line.h"
#include "serial/rx_trigger.h"

namespace station {

// A 16550A answers a lone byte after about four character times without input: 4.17 ms
// at 9600 8N1, on top of the exchange's own round trip.
constexpr double kTriggerCostMs = 4 * kCharacterBits * 1000.0 / kLineBaud;

// `exchanges`: the image's characters plus the closing mark, one exchange each.
std::optional<std::string> TriggerWarning(const std::string& node, const RxTrigger& trigger,
                                          long exchanges);
// The image's exchanges: one per upper-case hex digit and record mark in the file, and the
// closing mark.
long ImageExchanges(const std::string& path);
// The ports are named as skarn names them (NodeFor).
void WarnAboutTriggers(const std::vector<int>& ports, long exchanges, std::FILE* out);
// The same for nodes, their UARTs found under sysfs.
void WarnAboutNodes(const std::vector<std::string>& nodes, long exchanges, std::FILE* out,
                    const std::string& sysfs);

}  // namespace station
