// The command line: options anywhere, "--" ends them; then the image and ports.
#include <getopt.h>

#include <climits>
#include <cstdio>
#include <set>

#include "io/io.h"
#include "serial/line.h"
#include "station/core.h"

namespace {

// A port number: decimal digits only, as small as an int. skarn itself reads its port
// leniently ("3x" is port 3); the station refuses what is not plainly a port.
std::optional<int> ParsePortNumber(const std::string& text) {
  if (text.size() > 10) return std::nullopt;
  std::optional<uint64_t> value = ParseDigits(text);
  if (!value || *value > INT_MAX) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

bool ParsePortList(const std::string& item, std::vector<int>& ports, std::string& why) {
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

std::optional<Options> ParseArguments(const std::vector<std::string>& args, std::string& why) {
  // getopt_long, as the simulator parses its own: options anywhere, "--" ends them.
  enum : int {
    kRecord = 256,
    kMetrics,
    kSkarn,
    kWatch,
    kHelp,
    kSerials,
    kSerialRange,
    kSerialAt,
    kSerialBytes,
    kSerialBigEndian
  };
  static const option kLongOptions[] = {
      {"record", required_argument, nullptr, kRecord},
      {"metrics", required_argument, nullptr, kMetrics},
      {"skarn", required_argument, nullptr, kSkarn},
      {"watch", no_argument, nullptr, kWatch},
      {"help", no_argument, nullptr, kHelp},
      {"serials", required_argument, nullptr, kSerials},
      {"serial-range", required_argument, nullptr, kSerialRange},
      {"serial-at", required_argument, nullptr, kSerialAt},
      {"serial-bytes", required_argument, nullptr, kSerialBytes},
      {"serial-big-endian", no_argument, nullptr, kSerialBigEndian},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<std::string> words{"skarn-station"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  Options options;
  opterr = 0;
  optind = 0;  // a fresh scan on every call
  int id;
  while ((id = getopt_long(argc, argv.data(), ":", kLongOptions, nullptr)) != -1) {
    switch (id) {
      case kRecord:
        options.record = optarg;
        break;
      case kMetrics:
        options.metrics = optarg;
        break;
      case kSkarn:
        options.skarn = optarg;
        break;
      case kWatch:
        options.watch = true;
        break;
      case kHelp:
        options.help = true;
        break;
      case kSerials:
        options.serial.file = optarg;
        break;
      case kSerialRange:
        if (!(options.serial.range = ParseSerialRange(optarg, why))) return std::nullopt;
        break;
      case kSerialAt:
        if (!(options.serial.address = ParseSerialAddress(optarg, why))) return std::nullopt;
        break;
      case kSerialBytes:
        if (std::optional<int> bytes = ParseSerialBytes(optarg, why))
          options.serial.bytes = *bytes;
        else
          return std::nullopt;
        break;
      case kSerialBigEndian:
        options.serial.big_endian = true;
        break;
      case ':':
        why = std::string(argv[optind - 1]) + " needs a value";
        return std::nullopt;
      default:  // '?': a word that is no option of the station's
        why = "unknown option '" +
              (optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]) + "'";
        return std::nullopt;
    }
  }
  // getopt_long has moved the words that are no options, in their order, behind optind.
  std::vector<std::string> positional(argv.begin() + optind, argv.end() - 1);
  if (options.help) return options;
  if (positional.size() < 2) {
    why = positional.empty() ? "no image and no port given" : "no port given";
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
