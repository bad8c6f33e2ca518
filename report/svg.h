// The picture (svg.cc): the yield of every socket as bars, a panel a host, and the uploads per
// hour, as one SVG file with nothing outside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "report/report.h"

namespace report {

// Its size has a bound whatever the records hold. A host's sockets are drawn, every one, up
// to kMostSocketsPerHost; past that, those that stand out and those of lowest yield, and the
// rest folded into one grey bar. Hosts are drawn a panel each up to kMostHostPanels; past
// that, those with a socket that stands out and those with the lowest yields, and the rest
// folded into one last panel of one grey bar.
inline constexpr size_t kMostSocketsPerHost = 256;
inline constexpr size_t kMostHostPanels = 16;

// The picture, its hours in UTC shifted by utc_offset_minutes (the zone named on it).
std::string ReportSvg(const Summary& summary, int utc_offset_minutes = 0);

// How every picture ReportSvg draws begins: what tells a file --svg may replace.
inline constexpr std::string_view kSvgHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- drawn by skarn-report -->\n";

}  // namespace report
