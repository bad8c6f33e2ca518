// The command lines of the programs around skarn, read by one set of rules: whole option
// names, a one-value option once, an empty value refused by name, the nearest option offered
// for a typo, -h as --help, --version; every refusal ends pointing to --help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

const std::string kStation = STATION_PATH;
const std::string kReport = REPORT_PATH;

struct Program {
  std::string path;
  std::string name;
  int refused;        // the exit status of a refusal
  std::string usage;  // the lines between the reason and the pointer to --help
};

const Program kStationProgram{kStation, "skarn-station", 2,
                              "usage: skarn-station [OPTION...] FILE.hex PORT...\n"};
const Program kReportProgram{
    kReport, "skarn-report", 2,
    "usage: skarn-report [--since TIME] [--until TIME] [--format FMT] [--by GROUPS] [--svg FILE "
    "| --serial N] RECORD...\n"};
const Program kBoardSimProgram{kBoardSim, "skarn-boardsim", 125, ""};

TEST(CommandLines, RefusedByTheSameRulesWithTheirReasons) {
  struct Case {
    const Program& program;
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      // Whole names only, and the nearest one offered.
      {kStationProgram,
       {"--recor", "r", "fw.hex", "0"},
       "unknown option '--recor'; did you mean '--record'?"},
      {kStationProgram,
       {"--recrod=r", "fw.hex", "0"},
       "unknown option '--recrod'; did you mean '--record'?"},
      {kStationProgram,
       {"--metric", "m", "fw.hex", "0"},
       "unknown option '--metric'; did you mean '--metrics'?"},
      {kStationProgram, {"--verbose", "fw.hex", "0"}, "unknown option '--verbose'"},
      {kStationProgram, {"-x", "fw.hex", "0"}, "unknown option '-x'"},
      {kReportProgram,
       {"--sinse", "2026-12-18", "r.jsonl"},
       "unknown option '--sinse'; did you mean '--since'?"},
      {kReportProgram,
       {"--sv", "a.svg", "r.jsonl"},
       "unknown option '--sv'; did you mean '--svg'?"},
      {kBoardSimProgram, {"--bords", "2"}, "unknown option '--bords'; did you mean '--boards'?"},
      // A one-value option given twice.
      {kStationProgram, {"--record", "a", "--record", "b", "fw.hex", "0"}, "--record given twice"},
      {kReportProgram, {"--svg", "a.svg", "--svg=b.svg", "r.jsonl"}, "--svg given twice"},
      {kBoardSimProgram, {"--boards", "2", "--boards", "3"}, "--boards given twice"},
      {kBoardSimProgram,
       {"--for", "0", "--plug", "2", "--for", "0", "--plug", "3"},
       "--plug given twice for port 0"},
      // An empty value, by name.
      {kStationProgram, {"--record=", "fw.hex", "0"}, "--record needs a value, not an empty one"},
      {kStationProgram,
       {"--serials", "", "fw.hex", "0"},
       "--serials needs a value, not an empty one"},
      {kReportProgram, {"--svg=", "r.jsonl"}, "--svg needs a value, not an empty one"},
      {kBoardSimProgram, {"--received="}, "--received needs a value, not an empty one"},
      // No value, or one where none is taken.
      {kStationProgram, {"fw.hex", "0", "--record"}, "--record needs a value"},
      {kStationProgram, {"--watch=1", "fw.hex", "0"}, "--watch takes no value"},
      {kReportProgram, {"--help=1"}, "--help takes no value"},
      // Ports in the forms people use elsewhere.
      {kStationProgram, {"fw.hex", "0-3,5"}, "ports are separated by blanks: 0-3 5"},
      {kStationProgram, {"fw.hex", "/dev/ttyM0"}, "give the port's number: 0"},
      {kStationProgram, {"fw.hex", "ttyM1"}, "give the port's number: 1"},
      {kStationProgram, {"fw.hex", "2", "-1"}, "-1 is no port"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{c.program.path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = ::Run(argv);
    SCOPED_TRACE(c.program.name + " " + c.why);
    EXPECT_EQ(r.status, c.program.refused);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.program.name + ": " + c.why + "\n" + c.program.usage + "Try '" +
                         c.program.name + " --help'.\n");
  }
}

TEST(CommandLines, DashHIsTheHelpAndVersionTellsTheVersion) {
  for (const Program* program : {&kStationProgram, &kReportProgram, &kBoardSimProgram}) {
    SCOPED_TRACE(program->name);
    RunResult help = ::Run({program->path, "--help"});
    RunResult h = ::Run({program->path, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out, "");
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
    RunResult version = ::Run({program->path, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, program->name + " " + SKARN_VERSION + "\n");
  }
}

}  // namespace
