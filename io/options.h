// The command line as every program of the tree reads it: each program keeps a table of its
// options, and this scan turns the words into the options given and the operands.
//
//   ScanCommandLine  the words into options and operands, or why they are refused.
//   NearestName      the known name a mistyped one was most likely meant as.
//   TryHelpLine      the line every refusal ends with: "Try 'PROG --help'.".
//   VersionLine      what --version prints: "PROG 0.1.0".
//
// The rules are the same for every program: options are whole names ("--record"; never an
// abbreviation), each with its value after a blank or '=', and "--" ends them; -h is
// --help; an option that takes one value may be given once, unless its row says it may come
// again; an empty value is refused; an unknown option is answered with the nearest known
// one. A word of '-' and digits ("-1") is no option: it is left to the program among its
// operands, as is "-" alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace io {

// One row of a program's table, as the scan needs it.
struct OptionName {
  std::string_view name;  // "record", for --record
  bool takes_value = false;
  bool repeatable = false;  // an option with a value that may be given more than once
};

struct GivenOption {
  size_t row = 0;     // in the table
  std::string value;  // when the row takes one, never empty
};

struct CommandLine {
  std::vector<GivenOption> options;  // in the order given
  std::vector<std::string> operands;
  bool help = false;     // --help or -h
  bool version = false;  // --version
};

enum class Operands {
  kAnywhere,          // options and operands mixed
  kFirstEndsOptions,  // the first operand and every word after it are operands (a command)
};

// why, for the program to put after its name: "unknown option '--recrod'; did you mean
// '--record'?", "--record given twice", "--record needs a value", "--record needs a value,
// not an empty one", "--watch takes no value".
std::optional<CommandLine> ScanCommandLine(const std::vector<OptionName>& table,
                                           const std::vector<std::string>& words, Operands operands,
                                           std::string& why);

// The name of names nearest to typed, when one is near enough to be what was meant (a
// letter or two wrong, missing, extra or swapped), else none.
std::optional<std::string_view> NearestName(std::string_view typed,
                                            const std::vector<std::string_view>& names);

// Each ends in '\n'.
std::string TryHelpLine(std::string_view program);
std::string VersionLine(std::string_view program);

}  // namespace io
