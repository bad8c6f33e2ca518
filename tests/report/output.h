// Running the real skarn-report on record files, for the tests of the program.
#pragma once

#include <string>
#include <vector>

#include "tests/report/records.h"
#include "tests/support/process.h"

inline const std::string kReport = REPORT_PATH;

// kReport with args, behind a prefix such as prlimit's when one is given.
inline RunResult Report(const std::vector<std::string>& args, const RunOptions& options = {},
                        const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(kReport);
  argv.insert(argv.end(), args.begin(), args.end());
  return ::Run(argv, options);
}

// Sockets on hosts of the given names, one upload each, then `short_records` uploads on
// the ports of line-a.
inline std::string HostsAndALine(const std::vector<std::string>& hosts, int short_records) {
  std::string text;
  TestRecord t;
  for (const std::string& host : hosts) {
    t.host = host;
    text += EndLine(t);
  }
  t.host = "line-a";
  for (int i = 0; i < short_records; ++i) {
    t.port = i % 16;
    t.started_ms += 30000;
    text += EndLine(t);
  }
  return text;
}
