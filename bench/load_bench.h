// The load and scan of a HEX file in this process, against reading the file plainly.
#pragma once

#include <string>

struct LoadFigures {
  double tool_seconds = 0;   // median of fopen + BuildContent + BuildScanReport
  double plain_seconds = 0;  // median of open + read() into a fresh buffer
  int repetitions = 0;
  bool clean = false;  // the load succeeded and the scan flagged nothing
};

LoadFigures TimeLoadAndScan(const std::string& path, int repetitions);
