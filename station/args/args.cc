// The command line: options anywhere, "--" ends them; then the image and ports. Every option
// is a row of kOptions: the scan's table, the parse, the usage and --help come from the rows.
#include <climits>
#include <cstdio>
#include <set>

#include "io/io.h"
#include "io/options.h"
#include "serial/line.h"
#include "station/args/args.h"
#include "station/args/conf.h"

namespace station {

namespace {

// A port number: decimal digits only, as small as an int. skarn itself reads its port
// leniently ("3x" is port 3); the station refuses what is not plainly a port.
std::optional<int> ParsePortNumber(const std::string& text) {
  if (text.size() > 10) return std::nullopt;
  std::optional<uint64_t> value = io::ParseDigits(text);
  if (!value || *value > INT_MAX) return std::nullopt;
  return static_cast<int>(*value);
}

// A port or a range, alone: "3", "0-15".
bool IsPortOrRange(std::string_view text) {
  size_t dash = text.find('-');
  return ParsePortNumber(std::string(text.substr(0, dash))) &&
         (dash == std::string_view::npos || ParsePortNumber(std::string(text.substr(dash + 1))));
}

// What was given in place of ports in a form people use elsewhere, said the station's way:
// a list with commas, a node's name, a negative number.
std::optional<std::string> MistakenPorts(const std::string& item) {
  if (item.find(',') != std::string::npos) {
    std::string blanks;
    size_t from = 0;
    for (size_t comma; from <= item.size(); from = comma + 1) {
      comma = std::min(item.find(',', from), item.size());
      std::string_view part = std::string_view(item).substr(from, comma - from);
      if (!IsPortOrRange(part)) return std::nullopt;
      if (!blanks.empty()) blanks += ' ';
      blanks.append(part);
    }
    return "ports are separated by blanks: " + blanks;
  }
  std::string_view node = kNodePattern;  // "/dev/ttyM%d"
  node = node.substr(0, node.find('%'));
  std::string_view name = node.substr(node.rfind('/') + 1);  // "ttyM"
  std::string_view text = item;
  if (text.starts_with(node))
    text.remove_prefix(node.size());
  else if (text.starts_with(name))
    text.remove_prefix(name.size());
  else
    text = {};
  if (!text.empty() && ParsePortNumber(std::string(text)))
    return "give the port's number: " + std::string(text);
  if (item.size() > 1 && item[0] == '-' && io::ParseDigits(item.substr(1)))
    return item + " is no port";
  return std::nullopt;
}

// What a row sets from its argument (nullptr for an option without one); false, with why,
// for a value it refuses.
template <auto kField>
bool Text(Options& o, const std::string& arg, std::string&) {
  o.*kField = arg;
  return true;
}
template <auto kField>
bool Flag(Options& o, const std::string&, std::string&) {
  o.*kField = true;
  return true;
}

struct OptionRow {
  const char* name;
  const char* arg;  // the argument as the help names it; nullptr: the option takes none
  // nullptr for --help and --version, which the scan takes itself.
  bool (*set)(Options& o, const std::string& arg, std::string& why);
  const char* help;  // one line
  const char* what;  // what its argument is, for a refusal that took a word as it
};

const OptionRow kOptions[] = {
    {"record", "FILE", Text<&Options::record>, "append a line to FILE for each upload that ends",
     "the record file"},
    {"metrics", "FILE", Text<&Options::metrics>, "keep the counters in FILE for the monitoring",
     "the metrics file"},
    {"watch", nullptr, Flag<&Options::watch>, "flash each board plugged in, until stopped",
     nullptr},
    {"skarn", "PATH", Text<&Options::skarn>, "run the skarn at PATH", "skarn's path"},
    {"serials", "FILE",
     [](Options& o, const std::string& arg, std::string&) {
       o.serial.file = arg;
       return true;
     },
     "give every board its own serial number, kept in FILE", "the serial numbers file"},
    {"serial-range", "FIRST-LAST",
     [](Options& o, const std::string& arg, std::string& why) {
       return (o.serial.range = ParseSerialRange(arg, why)).has_value();
     },
     "the numbers this station may hand out", "the serial range"},
    {"serial-at", "ADDRESS",
     [](Options& o, const std::string& arg, std::string& why) {
       return (o.serial.address = ParseSerialAddress(arg, why)).has_value();
     },
     "the number's address in the image", "the serial number's address"},
    {"serial-bytes", "N",
     [](Options& o, const std::string& arg, std::string& why) {
       std::optional<int> bytes = ParseSerialBytes(arg, why);
       if (bytes) o.serial.bytes = *bytes;
       return bytes.has_value();
     },
     "the number's width, 1 to 8 bytes (default 4)", "the serial number's size"},
    {"serial-big-endian", nullptr,
     [](Options& o, const std::string&, std::string&) {
       o.serial.big_endian = true;
       return true;
     },
     "the most significant byte first (default: least)", nullptr},
    {"config", "FILE", Text<&Options::config>, "read the image, ports and options from FILE",
     "the configuration file"},
    {"help", nullptr, nullptr, "print this help and exit (-h the same)", nullptr},
    {"version", nullptr, nullptr, "print the version and exit", nullptr},
};

// The help gives these figures in its text: a change to them changes it too.
static_assert(kMaxSerialBytes == 8 && kDefaultSerialBytes == 4, "the help of --serial-bytes");
static_assert(kMaxPorts == 256, "the most ports in kHelpEnd");

const char kHelpEnd[] =
    "\n"
    "PORT is a port number, for the node /dev/ttyM<PORT> (3: /dev/ttyM3), or a range\n"
    "A-B with both ends included (0-15); at most 256 ports, none twice. Plain lines\n"
    "are stamped with UTC times.\n"
    "\n"
    "Exit status: 0 when every port ended with Success! (in watch mode: the station\n"
    "was stopped and cut no upload short) and every record was written; 1 when not;\n"
    "2 when the command line, the image, an output file or skarn was refused and\n"
    "nothing started.\n"
    "\n"
    "See man skarn-station.\n";

// The words options took, and what each was taken as: a refusal for a missing image or
// port says so, when one of them looks like the image or a port.
std::string TakenAs(const std::vector<std::pair<const OptionRow*, std::string>>& taken,
                    const std::vector<std::string>& positional) {
  auto looks_like_a_port = [](const std::string& word) {
    std::vector<int> ports;
    std::string ignored;
    return ParsePortList(word, ports, ignored);
  };
  std::string said;
  for (const auto& [row, word] : taken) {
    if (!word.ends_with(".hex") && !looks_like_a_port(word)) continue;
    said += said.empty() ? ": " : ", ";
    said += "'" + word + "' was taken as " + row->what + " (--" + row->name + " " + row->arg + ")";
  }
  if (positional.size() == 1 && !said.empty()) {
    said += " and '" + positional[0] + "' as the image";
  } else if (positional.size() == 1 && looks_like_a_port(positional[0])) {
    said = ": '" + positional[0] + "' was taken as the image";
  }
  return said;
}

}  // namespace

std::string StationHelp() {
  std::string text = std::string(kStationUsageLine) +
                     "Flashes FILE.hex to the VELK-20 boards on the ports given, one skarn per "
                     "port,\nall at once.\n\nOptions:\n";
  auto option = [](const OptionRow& row) {
    return std::string("  --") + row.name + (row.arg ? std::string(" ") + row.arg : "");
  };
  size_t column = 0;
  for (const OptionRow& row : kOptions) column = std::max(column, option(row).size() + 2);
  for (const OptionRow& row : kOptions) {
    std::string line = option(row);
    line.resize(column, ' ');
    text += line + row.help + "\n";
  }
  return text + kHelpEnd;
}

bool ParsePortList(const std::string& item, std::vector<int>& ports, std::string& why) {
  if (std::optional<std::string> mistaken = MistakenPorts(item)) {
    why = *mistaken;
    return false;
  }
  size_t dash = item.find('-');
  std::optional<int> first = ParsePortNumber(item.substr(0, dash));
  std::optional<int> last =
      dash == std::string::npos ? first : ParsePortNumber(item.substr(dash + 1));
  if (!first || !last) {
    why = "not a port or a range of ports: '" + item + "'";
    return false;
  }
  if (*last < *first) {
    why = "empty range of ports: '" + item + "'";
    return false;
  }
  // Counted before a port is added: a range of two thousand million must not be built.
  if (static_cast<long long>(*last) - *first + 1 >
      static_cast<long long>(kMaxPorts - ports.size())) {
    why = "more than " + std::to_string(kMaxPorts) + " ports given ('" + item +
          "'): one station drives at most " + std::to_string(kMaxPorts);
    return false;
  }
  for (long long port = *first; port <= *last; ++port) ports.push_back(static_cast<int>(port));
  return true;
}

std::optional<bool> OptionTakesValue(std::string_view name) {
  for (const OptionRow& row : kOptions)
    if (name == row.name) return row.arg != nullptr;
  return std::nullopt;
}

std::optional<Options> ParseArguments(const std::vector<std::string>& given, std::string& why) {
  std::optional<std::vector<std::string>> args = ExpandConfig(given, OptionTakesValue, why);
  if (!args) return std::nullopt;
  std::vector<io::OptionName> table;
  for (const OptionRow& row : kOptions) table.push_back({row.name, row.arg != nullptr});
  std::optional<io::CommandLine> line =
      io::ScanCommandLine(table, *args, io::Operands::kAnywhere, why);
  if (!line) return std::nullopt;
  Options options;
  options.help = line->help;
  options.version = line->version;
  if (options.help || options.version) return options;
  std::vector<std::pair<const OptionRow*, std::string>> taken;
  for (const io::GivenOption& given : line->options) {
    const OptionRow& row = kOptions[given.row];
    if (row.set && !row.set(options, given.value, why)) return std::nullopt;
    if (row.arg) taken.emplace_back(&row, given.value);
  }
  const std::vector<std::string>& positional = line->operands;
  if (positional.size() < 2) {
    why = positional.empty() ? "no image and no port given" : "no port given";
    why += TakenAs(taken, positional);
    return std::nullopt;
  }
  if (!CheckSerialOptions(options.serial, why)) return std::nullopt;
  options.image = positional[0];
  std::set<int> seen;
  for (size_t i = 1; i < positional.size(); ++i) {
    size_t from = options.ports.size();
    if (!ParsePortList(positional[i], options.ports, why)) return std::nullopt;
    for (size_t k = from; k < options.ports.size(); ++k) {
      if (!seen.insert(options.ports[k]).second) {
        why = "port " + std::to_string(options.ports[k]) + " given twice";
        return std::nullopt;
      }
    }
  }
  return options;
}

}  // namespace station
