// A program's options as its --help and its manual page list them, for the tests that hold
// the two to the same rows.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The options "--name" or "--name ARG" in order, each as "name" or "name ARG": from --help,
// its lines "  --name[ ARG]  help"; from the manual page, the .B or .BI line of each entry
// of its OPTIONS section.
inline std::vector<std::string> HelpOptions(const std::string& help) {
  std::vector<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    // The option and its argument end where two blanks start the help.
    std::string option = line.substr(4, line.find("  ", 4) - 4);
    size_t blank = option.find(' ');
    options.push_back(blank == std::string::npos ? option : option.substr(0, blank) + " ARG");
  }
  return options;
}

inline std::vector<std::string> PageOptions(const std::string& page) {
  std::vector<std::string> options;
  std::istringstream lines(page);
  bool in_options = false, entry = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
    if (!in_options) continue;
    if (entry && line.rfind(".B \\-\\-", 0) == 0) options.push_back(line.substr(7));
    if (entry && line.rfind(".BI \\-\\-", 0) == 0)
      options.push_back(line.substr(8, line.find(' ', 8) - 8) + " ARG");
    entry = line == ".TP";
  }
  for (std::string& option : options)
    for (size_t at; (at = option.find("\\-")) != std::string::npos;) option.erase(at, 1);
  return options;
}

