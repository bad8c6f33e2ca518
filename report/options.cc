// skarn-report's command line: one table of options, from which the scan's table, the parse,
// the usage line and --help are made.
#include <algorithm>
#include <charconv>

#include "io/io.h"
#include "io/options.h"
#include "report/report.h"

namespace report {

namespace {

// Shared by --since and --until: name goes into the message without its dashes, and time is the
// field of options to fill. On text ParseIsoTime refuses, why is set and the false ends the whole
// parse.
bool SetTime(const char* name, const char* arg, std::optional<int64_t>& time,
             ReportOptions& options, std::string& why) {
  std::optional<int> zone;
  time = record::ParseIsoTime(arg, &zone);
  if (!time) {
    why = std::string("--") + name +
          " takes an ISO 8601 time, such as 2026-12-18T06:00:00Z, not '" + arg + "'";
    return false;
  }
  // The first time that names a zone decides the one for the picture's hours and the days of --by
  // day. Z counts as naming one: --since 2026-12-18T00:00Z before --until 2026-12-19T00:00+02:00
  // keeps 0, while a bare --since 2026-12-18 leaves the choice to --until, giving 120.
  if (zone && !options.zone_minutes) options.zone_minutes = zone;
  return true;
}

bool SetSerial(const char* arg, ReportOptions& options, std::string& why) {
  std::optional<uint64_t> serial = io::ParseDigits(arg);
  if (!serial) {
    why = "--serial takes a serial number, a decimal number below 2^64, not '" + std::string(arg) +
          "'";
    return false;
  }
  options.serial = serial;
  return true;
}

bool SetFormat(const char* arg, ReportOptions& options, std::string& why) {
  constexpr std::pair<std::string_view, Format> kFormats[] = {
      {"text", Format::kText}, {"csv", Format::kCsv}, {"json", Format::kJson}};
  for (const auto& [name, format] : kFormats) {
    // Compares the whole text, case included, so "CSV" is refused.
    if (name == arg) {
      options.format = format;
      return true;
    }
  }
  why = std::string("--format takes text, csv or json, not '") + arg + "'";
  return false;
}

// Takes the names from left to right and keeps their order. The list is built in a local and
// stored only once every name has passed.
bool SetBy(const char* arg, ReportOptions& options, std::string& why) {
  Groupings by;
  std::string_view rest = arg;
  while (true) {
    // Without a comma find gives npos, and substr then takes all that is left.
    std::string_view name = rest.substr(0, rest.find(','));
    auto known = std::find_if(std::begin(kGroupingNames), std::end(kGroupingNames),
                              [&](const auto& g) { return g.first == name; });
    if (known == std::end(kGroupingNames)) {
      why = "--by takes socket, image, day or device, or several of them apart by commas, not '" +
            std::string(arg) + "'";
      return false;
    }
    if (std::find(by.begin(), by.end(), known->second) != by.end()) {
      why = "--by names " + std::string(name) + " twice in '" + arg + "'";
      return false;
    }
    by.push_back(known->second);
    // The sizes are equal only when no comma is left. "socket," has 6 against 7, so the loop goes
    // round once more with an empty name, which is looked up like the others instead of being
    // dropped.
    if (name.size() == rest.size()) break;
    rest.remove_prefix(name.size() + 1);
  }
  options.by = by;
  return true;
}

// One option. A new one is a row here and its field in ReportOptions.
struct OptionRow {
  const char* name;
  const char* arg;  // as the help names it; nullptr: the option takes none
  // nullptr for --help and --version, which the scan takes itself.
  bool (*set)(const char* arg, ReportOptions& options, std::string& why);
  const char* help;                  // one line
  bool instead_of_previous = false;  // the usage line offers it in place of the row before
};

// Row order matters: ParseReportOptions finds a given option's row by its index here, usage and
// help list the rows in this order, and a row with instead_of_previous has to follow the one it is
// an alternative to.
const OptionRow kOptions[] = {
    {"since", "TIME",
     [](const char* arg, ReportOptions& o, std::string& why) {
       return SetTime("since", arg, o.since, o, why);
     },
     "count only the uploads that started at TIME or later"},
    {"until", "TIME",
     [](const char* arg, ReportOptions& o, std::string& why) {
       return SetTime("until", arg, o.until, o, why);
     },
     "count only the uploads that started before TIME"},
    {"format", "FMT", SetFormat, "text (the default), or the report's table as csv or json"},
    {"by", "GROUPS", SetBy, "group the table by socket (the default), image, day or device"},
    {"svg", "FILE",
     [](const char* arg, ReportOptions& o, std::string&) {
       // Only keeps the name; Main asks MayDrawAt about it before any record is read.
       o.svg = arg;
       return true;
     },
     "draw the yield per socket and the uploads per hour into FILE"},
    {"serial", "N", SetSerial, "list the uploads that carried serial number N, not the report",
     true},
    {"help", nullptr, nullptr, "print this text (-h the same)"},
    {"version", nullptr, nullptr, "print the version"},
};

// Where the help texts start. The longest options, such as "  --since TIME", are 14 characters
// with their indent, which leaves just the two spaces ReportHelp wants.
constexpr int kHelpColumn = 16;

std::string Option(const OptionRow& row) {
  return std::string("--") + row.name + (row.arg ? std::string(" ") + row.arg : "");
}

}  // namespace

// Scans the whole line first, then runs each given option's setter, then checks the combinations
// no single setter can see. On nullopt Main prints why and the usage line.
std::optional<ReportOptions> ParseReportOptions(int argc, char** argv, std::string& why) {
  std::vector<io::OptionName> table;
  // Filled in the order of kOptions, so that given.row below indexes both tables alike.
  for (const OptionRow& row : kOptions) table.push_back({row.name, row.arg != nullptr});
  // Options anywhere, "--" ends them.
  std::optional<io::CommandLine> line = io::ScanCommandLine(
      table, std::vector<std::string>(argv + 1, argv + argc), io::Operands::kAnywhere, why);
  if (!line) return std::nullopt;
  ReportOptions options;
  options.help = line->help;
  options.version = line->version;
  // Returns before the setters and checks, so --help needs no record file and is not stopped by a
  // bad --since value.
  if (options.help || options.version) return options;
  for (const io::GivenOption& given : line->options) {
    const OptionRow& row = kOptions[given.row];
    if (row.set && !row.set(given.value.c_str(), options, why)) return std::nullopt;
  }
  options.records = line->operands;
  if (options.serial && options.svg) {
    why = "--serial lists one number's uploads and --svg draws the whole report: give one";
    return std::nullopt;
  }
  // With both given, the message names --format only.
  if (options.serial && (options.format || options.by)) {
    why = std::string("--serial lists one number's uploads and --") +
          (options.format ? "format" : "by") + " is for the report's table: give one";
    return std::nullopt;
  }
  if (!options.help && options.records.empty()) {
    why = "no record file given ('-' reads standard input)";
    // --svg uploads.jsonl*, the picture's name left out, takes the first record file.
    if (options.svg) why += "; " + *options.svg + " was taken as the picture's file (--svg FILE)";
    return std::nullopt;
  }
  return options;
}

std::string ReportUsageLine() {
  std::string line = "usage: skarn-report";
  for (const OptionRow& row : kOptions) {
    // A null setter marks --help and --version, which the usage line leaves out.
    if (!row.set) continue;
    // Goes in before the last character, the previous row's closing bracket: "[--svg FILE]"
    // becomes "[--svg FILE | --serial N]".
    if (row.instead_of_previous)
      line.insert(line.size() - 1, " | " + Option(row));
    else
      line += " [" + Option(row) + "]";
  }
  return line + " RECORD...\n";
}

std::string ReportHelp() {
  std::string help = ReportUsageLine();
  help +=
      "Reads skarn-station's record files (RECORD '-' is standard input; gzip files are\n"
      "read as they are) and tells per socket and per image how the uploads went, which\n"
      "sockets stand out, and a tally.\n\n";
  for (const OptionRow& row : kOptions) {
    std::string option = "  " + Option(row);
    // Pads to the help column, or to two spaces past an option too long for it, so a long row
    // shifts its own text but never runs into it.
    option.resize(std::max<size_t>(option.size() + 2, kHelpColumn), ' ');
    help += option + row.help + "\n";
  }
  help +=
      "\n"
      "TIME is ISO 8601, UTC unless a zone is given: 2026-12-18, 2026-12-18T06:00,\n"
      "2026-12-18T06:00:00.5Z, 2026-12-18T07:00+01:00. The picture's hours are in the\n"
      "zone of --since or --until when one is given, and so are the days of --by day.\n"
      "GROUPS is one grouping or several apart by commas, such as image,socket.\n"
      "\n"
      "Exit status: 0 the report was printed; 1 with --serial, no upload carried N;\n"
      "2 the command line, a record file or the picture's file was refused (nothing\n"
      "printed), or a gzip file was cut short or a file held no record (the report of\n"
      "the rest printed).\n"
      "\n"
      "See man skarn-report.\n";
  return help;
}

}  // namespace report
