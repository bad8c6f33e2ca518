// A station's configuration file: `skarn-station --config FILE` reads the image, the ports
// and options from FILE, one `key = value` line each, as if they were given on the command
// line. Every key is an option's name (record = uploads.jsonl is --record uploads.jsonl),
// or image (the image's file) or ports (port numbers and ranges, separated by blanks); an
// option without a value takes yes or no (watch = yes). Blank lines and lines beginning
// with '#' are left out. The keys come from the command line's option table, which also
// checks their values: this file only turns lines into words.
//
//   ConfWords     a configuration's text into the words it stands for, split into the
//                 options' words and the image and ports; an unknown key, a key given twice,
//                 or one the command line gives as well, refused naming the file and line.
//   ExpandConfig  the command line with the words of the file its --config names put in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// Whether the option --NAME takes a value; nullopt when there is no such option: the
// command line's table, which the caller holds.
using OptionLookup = std::optional<bool> (*)(std::string_view name);

struct ConfWordList {
  std::vector<std::string> options;     // "--record", "uploads.jsonl", "--watch", ...
  std::vector<std::string> positional;  // the image, then the ports, when the file gives them
};

// file names the configuration in the refusals; given are the command line's words, whose
// options and image the file may not give again.
std::optional<ConfWordList> ConfWords(const std::string& file, std::string_view text,
                                      const std::vector<std::string>& given,
                                      OptionLookup takes_value_of, std::string& why);

// args as they stand when no --config is among the options; otherwise the options of its
// FILE right behind "--config FILE", and the image and ports FILE gives at the end. A file
// that cannot be read, or more than one --config, is refused.
std::optional<std::vector<std::string>> ExpandConfig(const std::vector<std::string>& args,
                                                     OptionLookup takes_value_of, std::string& why);

}  // namespace station
