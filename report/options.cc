// skarn-report's command line: one table of options, from which the getopt table, the parse,
// the usage line and --help are made.
#include <getopt.h>

#include <algorithm>
#include <charconv>

#include "report/report.h"

namespace report {

namespace {

bool SetTime(const char* name, const char* arg, std::optional<int64_t>& time,
             ReportOptions& options, std::string& why) {
  std::optional<int> zone;
  time = record::ParseIsoTime(arg, &zone);
  if (!time) {
    why = std::string("--") + name +
          " takes an ISO 8601 time, such as 2026-12-18T06:00:00Z, not '" + arg + "'";
    return false;
  }
  if (zone && !options.zone_minutes) options.zone_minutes = zone;
  return true;
}

bool SetSerial(const char* arg, ReportOptions& options, std::string& why) {
  std::string_view text = arg;
  uint64_t serial = 0;
  auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), serial);
  if (text.empty() || fault != std::errc() || end != text.data() + text.size()) {
    why = "--serial takes a serial number, a decimal number below 2^64, not '" + std::string(text) +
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
    if (name == arg) {
      options.format = format;
      return true;
    }
  }
  why = std::string("--format takes text, csv or json, not '") + arg + "'";
  return false;
}

bool SetBy(const char* arg, ReportOptions& options, std::string& why) {
  Groupings by;
  std::string_view rest = arg;
  while (true) {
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
  bool (*set)(const char* arg, ReportOptions& options, std::string& why);
  const char* help;                  // one line
  bool instead_of_previous = false;  // the usage line offers it in place of the row before
};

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
       o.svg = arg;
       return true;
     },
     "draw the yield per socket and the uploads per hour into FILE"},
    {"serial", "N", SetSerial, "list the uploads that carried serial number N, not the report",
     true},
    {"help", nullptr,
     [](const char*, ReportOptions& o, std::string&) {
       o.help = true;
       return true;
     },
     "print this text"},
};

constexpr int kFirstOptionId = 256;  // above every character getopt may return
constexpr int kHelpColumn = 16;

std::string Option(const OptionRow& row) {
  return std::string("--") + row.name + (row.arg ? std::string(" ") + row.arg : "");
}

}  // namespace

std::optional<ReportOptions> ParseReportOptions(int argc, char** argv, std::string& why) {
  std::vector<option> table;
  for (const OptionRow& row : kOptions) {
    int id = kFirstOptionId + static_cast<int>(table.size());
    table.push_back({row.name, row.arg ? required_argument : no_argument, nullptr, id});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  ReportOptions options;
  // Options anywhere, "--" ends them; getopt's own messages are replaced by ours.
  opterr = 0;
  optind = 1;
  int id;
  std::vector<bool> given(std::size(kOptions));
  while ((id = getopt_long(argc, argv, ":", table.data(), nullptr)) != -1) {
    if (id == ':') {
      why = std::string(argv[optind - 1]) + " needs a value";
      return std::nullopt;
    }
    if (id < kFirstOptionId) {
      why = "unknown option '" +
            (optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]) + "'";
      return std::nullopt;
    }
    const OptionRow& row = kOptions[id - kFirstOptionId];
    // A second value would silently take the first one's place.
    if (row.arg && given[id - kFirstOptionId]) {
      why = "--" + std::string(row.name) + " is given twice: give it once";
      return std::nullopt;
    }
    given[id - kFirstOptionId] = true;
    if (!row.set(optarg, options, why)) return std::nullopt;
  }
  options.records.assign(argv + optind, argv + argc);
  if (options.serial && options.svg) {
    why = "--serial lists one number's uploads and --svg draws the whole report: give one";
    return std::nullopt;
  }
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
    if (std::string_view(row.name) == "help") continue;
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
