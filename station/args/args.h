// The station's command line.
//
//   ParseArguments  the command line into Options, or why it is refused; StationHelp the
//                   --help text.
//   ParsePortList   "3", "0-15" and the like into port numbers.
//
// Every step of the station that can fail does it one way: it returns std::optional (bool
// where it has no value) and, when it fails, says why in a few words in its last
// parameter, `why`. The caller chooses where the words go: standard error, the row and
// the plain lines, the record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/args/message.h"
#include "station/image/serials.h"
#include "station/rows/row.h"

namespace station {

inline constexpr const char* kStationUsageLine =
    "usage: skarn-station [OPTION...] FILE.hex PORT...\n";

// Each option is a row of kOptions in args.cc, which the parse and the help are made from.
struct Options {
  std::optional<std::string> record;   // --record FILE
  std::optional<std::string> metrics;  // --metrics FILE
  bool watch = false;                  // --watch
  std::optional<std::string> skarn;    // --skarn PATH
  std::optional<std::string> config;   // --config FILE, whose words ParseArguments reads
  bool help = false;                   // --help, -h
  bool version = false;                // --version
  SerialOptions serial;                // --serials FILE and the options that go with it
  std::string image;
  std::vector<int> ports;  // in the order given, none twice
};

std::optional<Options> ParseArguments(const std::vector<std::string>& args, std::string& why);
std::string StationHelp();
// Whether the option --NAME takes a value; nullopt when there is no such option.
std::optional<bool> OptionTakesValue(std::string_view name);
// Each item is a port ("3") or a range ("0-15", both ends included); ports are decimal
// numbers from 0 up to the largest int, of at most 10 digits. Appends to ports, which
// never grows past kMaxPorts. A port given twice is refused by ParseArguments.
bool ParsePortList(const std::string& item, std::vector<int>& ports, std::string& why);

}  // namespace station
