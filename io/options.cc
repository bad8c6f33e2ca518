// The scan of a command line by the rules of every program of the tree.
#include "io/options.h"

#include <algorithm>

namespace io {

namespace {

// The edits from one word to another: a letter replaced, added, left out, or two side by
// side swapped, each one edit.
size_t Distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits from the first i letters of a to the first j of b; row and column 0
  // are pure leaving out or adding.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The swap: "recrod" to "record" reaches d[5][5] from d[3][3] with one edit, where replacing
      // both letters would cost two.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

constexpr std::string_view kHelp = "help";
constexpr std::string_view kVersion = "version";

// A word the program reads for itself: "-" (standard input, say) and "-1" (a number).
bool IsOperand(std::string_view word) {
  // The size test takes "" and "-" and keeps word[1] in range. Only one digit is looked at, so
  // "-1x" is an operand too.
  return word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9');
}

std::string Unknown(std::string_view word, const std::vector<OptionName>& table) {
  // The scan knows these two without a table row, so they are added here to be suggested as well.
  std::vector<std::string_view> names{kHelp, kVersion};
  for (const OptionName& row : table) names.push_back(row.name);
  std::string_view typed = word.substr(0, word.find('='));
  std::string why = "unknown option '" + std::string(typed) + "'";
  std::string_view bare = typed.substr(typed.find_first_not_of('-'));
  if (std::optional<std::string_view> near = NearestName(bare, names))
    why += "; did you mean '--" + std::string(*near) + "'?";
  return why;
}

}  // namespace

std::optional<std::string_view> NearestName(std::string_view typed,
                                            const std::vector<std::string_view>& names) {
  std::optional<std::string_view> nearest;
  size_t best = 0;
  for (std::string_view name : names) {
    size_t d = Distance(typed, name);
    // Only a strictly smaller distance replaces the nearest, so on a tie the earlier name wins.
    if (!nearest || d < best) nearest = name, best = d;
  }
  // Two edits at the most, and at most one for every three letters of the name: "recrod" is
  // "record", "metric" is "metrics", but "verbose" is not "version".
  if (!nearest || best == 0 || best > 2 || best * 3 > nearest->size()) return std::nullopt;
  return nearest;
}

// One pass over the words, ending at the first refusal, the only case that sets why. The program's
// own name must not be among the words, or it would count as an operand.
std::optional<CommandLine> ScanCommandLine(const std::vector<OptionName>& table,
                                           const std::vector<std::string>& words, Operands operands,
                                           std::string& why) {
  CommandLine line;
  std::vector<bool> given(table.size(), false);
  bool options_over = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Tested before anything else, so once options are over even "--" or "--record" is kept as an
    // operand.
    if (options_over || IsOperand(word)) {
      line.operands.push_back(word);
      options_over |= operands == Operands::kFirstEndsOptions;
      continue;
    }
    if (word == "--") {
      options_over = true;
      continue;
    }
    if (word == "-h") {
      line.help = true;
      continue;
    }
    if (!word.starts_with("--")) {
      why = Unknown(word, table);
      return std::nullopt;
    }
    size_t equals = word.find('=');
    // Without '=' the count is npos - 2, which substr cuts to the word's end. In "--record=a=b"
    // the first '=' splits, leaving the value "a=b".
    std::string_view name = std::string_view(word).substr(2, equals - 2);
    std::optional<std::string> value;
    if (equals != std::string::npos) value = word.substr(equals + 1);
    std::string option = "--" + std::string(name);
    auto row = std::find_if(table.begin(), table.end(),
                            [&](const OptionName& r) { return r.name == name; });
    bool takes_value = row != table.end() && row->takes_value;
    if (row == table.end() && name != kHelp && name != kVersion) {
      why = Unknown(word, table);
      return std::nullopt;
    }
    if (!takes_value) {
      // "--help=" is refused too: its value is empty but present.
      if (value) {
        why = option + " takes no value";
        return std::nullopt;
      }
      if (name == kHelp) line.help = true;
      if (name == kVersion) line.version = true;
      // Options without a value skip the check for repeats: each occurrence adds an entry.
      if (row != table.end()) line.options.push_back({size_t(row - table.begin()), ""});
      continue;
    }
    if (!value) {
      if (i + 1 == words.size()) {
        why = option + " needs a value";
        return std::nullopt;
      }
      // The next word is taken whatever it looks like, so "--record --watch" gives record the
      // value "--watch". The ++i keeps the loop from reading it again.
      value = words[++i];
    }
    if (value->empty()) {
      why = option + " needs a value, not an empty one";
      return std::nullopt;
    }
    size_t index = size_t(row - table.begin());
    if (given[index] && !row->repeatable) {
      why = option + " given twice";
      return std::nullopt;
    }
    given[index] = true;
    line.options.push_back({index, std::move(*value)});
  }
  // --help and --version only set flags and do not end the scan, so a bad word after them is still
  // refused.
  return line;
}

std::string TryHelpLine(std::string_view program) {
  return "Try '" + std::string(program) + " --help'.\n";
}

std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + SKARN_VERSION + "\n";
}

}  // namespace io
