// The configuration file's lines into command-line words: the option table in args.cc says
// which keys there are and whether each takes a value; ParseArguments checks the values.
#include "station/args/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace station {

namespace {

// The keys that are no option: the words the command line gives after its options.
constexpr std::string_view kImageKey = "image";
constexpr std::string_view kPortsKey = "ports";
// A configuration is a few lines: a larger file is not one.
constexpr size_t kMaxConfBytes = 64 * 1024;

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> SplitAtBlanks(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
    size_t end = std::min(text.find_first_of(" \t", at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Whether the command line names the option key itself, as --key or --key=VALUE (options are
// whole names).
bool GivesOption(const std::vector<std::string>& given, std::string_view key) {
  for (const std::string& word : given) {
    if (word == "--") return false;
    if (!word.starts_with("--")) continue;
    std::string_view name = std::string_view(word).substr(2);
    name = name.substr(0, name.find('='));
    if (name == key) return true;
  }
  return false;
}

// Whether the command line gives an image or a port: a word that is neither an option nor
// an option's value, or one after "--".
bool GivesPositional(const std::vector<std::string>& given, OptionLookup takes_value_of) {
  for (size_t i = 0; i < given.size(); ++i) {
    const std::string& word = given[i];
    if (word == "--") return i + 1 < given.size();
    if (!word.starts_with("--")) return true;
    if (word.find('=') != std::string::npos) continue;
    std::optional<bool> takes_value = takes_value_of(std::string_view(word).substr(2));
    if (takes_value && *takes_value) ++i;
  }
  return false;
}

std::optional<std::string> ReadConf(const std::string& file, std::string& why) {
  auto refuse = [&](const std::string& what) {
    why = "cannot read the configuration file " + file + ": " + what;
    return std::nullopt;
  };
  // Not blocking: a FIFO in the file's place must not hold the station before it is refused.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refuse(std::strerror(errno));
  std::string text;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[4096];
  ssize_t n = 0;
  while (regular && text.size() <= kMaxConfBytes &&
         ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  int error = errno;
  close(fd);
  if (!regular) return refuse("not a regular file");
  if (n < 0) return refuse(std::strerror(error));
  if (text.size() > kMaxConfBytes)
    return refuse("larger than " + std::to_string(kMaxConfBytes / 1024) + " KiB");
  return text;
}

}  // namespace

std::optional<ConfWordList> ConfWords(const std::string& file, std::string_view text,
                                      const std::vector<std::string>& given,
                                      OptionLookup takes_value_of, std::string& why) {
  ConfWordList words;
  std::map<std::string, int, std::less<>> seen;  // each key, and the line that gave it
  std::vector<std::string> image, ports;
  int number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = Trim(text.substr(at, end - at));
    at = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto refuse = [&](const std::string& what) {
      why = file + " line " + std::to_string(number) + ": " + what;
      return std::nullopt;
    };
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return refuse("not a 'key = value' line");
    std::string key(Trim(line.substr(0, equals)));
    std::string_view value = Trim(line.substr(equals + 1));
    bool positional = key == kImageKey || key == kPortsKey;
    std::optional<bool> takes_value = takes_value_of(key);
    if (!positional && (!takes_value || key == "help" || key == "version" || key == "config"))
      return refuse("unknown key '" + key + "'");
    if (auto [first, fresh] = seen.emplace(key, number); !fresh)
      return refuse("'" + key + "' is given twice (first on line " + std::to_string(first->second) +
                    ")");
    if (positional ? GivesPositional(given, takes_value_of) : GivesOption(given, key))
      return refuse("'" + key + "' is given on the command line as well");
    if (value.empty()) return refuse("'" + key + "' has no value");
    if (key == kImageKey) {
      image.emplace_back(value);
    } else if (key == kPortsKey) {
      ports = SplitAtBlanks(value);
    } else if (*takes_value) {
      words.options.insert(words.options.end(), {"--" + key, std::string(value)});
    } else if (value == "yes") {
      words.options.push_back("--" + key);
    } else if (value != "no") {
      return refuse("'" + key + "' is yes or no, not '" + std::string(value) + "'");
    }
  }
  words.positional = image;
  words.positional.insert(words.positional.end(), ports.begin(), ports.end());
  return words;
}

std::optional<std::vector<std::string>> ExpandConfig(const std::vector<std::string>& args,
                                                     OptionLookup takes_value_of,
                                                     std::string& why) {
  std::optional<size_t> config;  // where "--config FILE" ends
  std::string file;
  bool ended = false;  // a "--" among the words
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      ended = true;
      break;
    }
    bool joined = args[i].starts_with("--config=");
    if (args[i] != "--config" && !joined) continue;
    if (config) {
      why = "--config given twice";
      return std::nullopt;
    }
    if (!joined && i + 1 == args.size()) return args;  // ParseArguments says it needs a value
    file = joined ? args[i].substr(std::strlen("--config=")) : args[++i];
    if (file.empty()) {
      why = "--config needs a value, not an empty one";
      return std::nullopt;
    }
    config = i + 1;
  }
  if (!config) return args;
  std::optional<std::string> text = ReadConf(file, why);
  if (!text) return std::nullopt;
  std::optional<ConfWordList> words = ConfWords(file, *text, args, takes_value_of, why);
  if (!words) return std::nullopt;
  std::vector<std::string> expanded(args.begin(), args.begin() + static_cast<long>(*config));
  expanded.insert(expanded.end(), words->options.begin(), words->options.end());
  expanded.insert(expanded.end(), args.begin() + static_cast<long>(*config), args.end());
  // Behind a "--" of their own: an image named "-x.hex" is no option.
  if (!words->positional.empty() && !ended) expanded.push_back("--");
  expanded.insert(expanded.end(), words->positional.begin(), words->positional.end());
  return expanded;
}

}  // namespace station
