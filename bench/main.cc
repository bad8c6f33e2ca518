// skarn-bench: measures the tool against the simplest program that does the same work, side
// by side in one run, and prints the figures as a table.
//
//   skarn-bench [--quick] [--bin DIR]   the whole benchmark (DIR holds skarn, skarn-boardsim)
//   skarn-bench --report [--quick]      skarn-report's figures alone
//   skarn-bench --serials [--quick]     the station with serial numbers against without, alone
//   skarn-bench --station [--quick]     the station against bare skarns at 256 ports, alone
//   skarn-bench --startup [--quick]     the station's start-up against its record's length,
//                                        alone
//   skarn-bench --exchange [--quick] [--bin DIR]
//                                        the time per exchange on an instant board, alone
//   skarn-bench floor NODE FILE [--discards]
//                                        the minimal exchange loop for FILE on NODE
//   skarn-bench timed RESULT OUT -- CMD  runs CMD with its output in OUT, its time in RESULT
//   skarn-bench fan RESULT SKARN DIR K   K uploads at once, DIR/image<i>.hex to port i
//   skarn-bench fan-one RESULT SKARN FILE K
//                                        K uploads of FILE at once, to ports 0..K-1
//   skarn-bench station RESULT STATION FILE K [SERIALS]
//                                        skarn-station FILE 0-(K-1), its own and its
//                                        children's processor time; with SERIALS, each
//                                        board given a serial number kept in that file
//   skarn-bench station-live RESULT STATION FILE K
//                                        the same with a record and a metrics file
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor.h"
#include "bench/hexgen.h"
#include "bench/load_bench.h"
#include "bench/measure.h"
#include "bench/report_bench.h"
#include "bench/station_run.h"
#include "report/report.h"
#include "serial/line.h"

namespace fs = std::filesystem;

namespace {

// One character is 10 bit times at 9600 baud 8N1; one exchange is two characters.
constexpr double kLineLimit = double(kLineBaud) / kCharacterBits / 2;

constexpr long kBigFile = 1048576;
constexpr long kInstantFile = 64 * 1024;
constexpr long kPacedFile = 16 * 1024;
constexpr int kPorts = 16;
constexpr int kStationPorts = 256;

struct Setup {
  std::string skarn;
  std::string station;
  std::string report;
  std::string sim;
  std::string self;
  std::string work;
  bool quick = false;
  bool report_only = false;
  bool serials_only = false;
  bool exchange_only = false;
  bool station_only = false;
  bool startup_only = false;
};

struct SimRun {
  int boards = 1;
  bool paced = false;
  std::string received;  // "%d" stands for the port
};

std::vector<std::string> SimArgv(const Setup& s, const SimRun& run,
                                 const std::vector<std::string>& command) {
  std::vector<std::string> argv = {s.sim};
  if (run.boards != 1) argv.insert(argv.end(), {"--boards", std::to_string(run.boards)});
  argv.insert(argv.end(), {"--port", "0"});
  if (run.paced) argv.push_back("--pace");
  if (!run.received.empty()) argv.insert(argv.end(), {"--received", run.received});
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string Path(const Setup& s, const std::string& name) {
  return s.work + "/" + name;
}

// ---- the figures and their table ----

struct Row {
  std::string figure;
  std::string tool;
  std::string baseline;
  double ratio = 0;
  std::string goal;
  int met = -1;  // 1 met, 0 missed, -1 no goal, 2 unclear: the rounds' range spans the goal
};

std::string Fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-48s %14s %14s %7s  %-10s %s\n", "figure", "skarn", "baseline", "ratio", "goal",
              "");
  for (const Row& r : rows) {
    const char* verdict = r.met < 0 ? "" : r.met == 2 ? "unclear" : r.met ? "met" : "MISSED";
    std::printf("%-48s %14s %14s %7.3f  %-10s %s\n", r.figure.c_str(), r.tool.c_str(),
                r.baseline.c_str(), r.ratio, r.goal.c_str(), verdict);
  }
}

std::string Machine() {
  std::string model = "unknown CPU";
  std::string cpuinfo = ReadWholeFile("/proc/cpuinfo");
  if (size_t at = cpuinfo.find("model name"); at != std::string::npos) {
    size_t colon = cpuinfo.find(':', at);
    size_t end = cpuinfo.find('\n', colon);
    model = cpuinfo.substr(colon + 2, end - colon - 2);
  }
  utsname u{};
  uname(&u);
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, " +
         u.sysname + " " + u.release;
}

// ---- the measurements ----

void LoadAndMemory(const Setup& s, std::vector<Row>& rows) {
  std::string file = Path(s, "big.hex");
  WriteWholeFile(file, MakeHexFile(kBigFile, 1));
  int reps = s.quick ? 21 : 201;
  LoadFigures f = TimeLoadAndScan(file, reps);
  if (!f.clean) std::printf("!! the generated 1 MiB file did not load and scan clean\n");
  double ratio = f.tool_seconds / f.plain_seconds;
  rows.push_back({"load + scan 1 MiB file, ms (median of " + std::to_string(reps) + ")",
                  Fixed(f.tool_seconds * 1e3, 3), Fixed(f.plain_seconds * 1e3, 3) + " read", ratio,
                  "<= 3", ratio <= 3});

  // A port that cannot exist: the run loads, scans and stops at the open.
  ChildResult full =
      Spawn({s.skarn, file, std::to_string(INT_MAX)}, {Path(s, "big.out"), /*track_peak=*/true});
  ChildResult empty = Spawn({s.skarn}, {Path(s, "empty.out"), true});
  std::string out = ReadWholeFile(Path(s, "big.out"));
  if (out.find("EOL checksums OK...") == std::string::npos)
    std::printf("!! the tool did not take the 1 MiB file: %s\n", out.c_str());
  long extra = full.peak_kib - empty.peak_kib;
  long size_kib = kBigFile / 1024;
  rows.push_back({"peak resident memory over an empty run, KiB", std::to_string(extra),
                  std::to_string(size_kib) + " file", double(extra) / size_kib, "<= file+2048",
                  extra <= size_kib + 2048});
  std::printf("peak resident memory: %ld KiB with the 1 MiB file, %ld KiB for the usage run\n",
              full.peak_kib, empty.peak_kib);
}

// Who does the exchanges: the tool, or the minimal loop with or without the discards that the
// tool makes before every write.
enum class Uploader { kSkarn, kFloor, kFloorDiscarding };

std::vector<std::string> UploaderArgv(const Setup& s, Uploader who, const std::string& file) {
  switch (who) {
    case Uploader::kSkarn:
      return {s.skarn, file, "0"};
    case Uploader::kFloor:
      return {s.self, "floor", "/dev/ttyM0", file};
    case Uploader::kFloorDiscarding:
      return {s.self, "floor", "/dev/ttyM0", file, "--discards"};
  }
  return {};
}

struct Upload {
  double seconds = 0;
  double cpu_seconds = 0;
  long exchanges = 0;
  bool ok = false;
};

// One upload of `file` to board 0 through the simulator, timed inside its namespace.
Upload TimedUpload(const Setup& s, const std::string& file, bool paced, Uploader who,
                   const std::string& tag) {
  std::string result = Path(s, tag + ".time");
  std::string out = Path(s, tag + ".out");
  std::string received = Path(s, tag + ".received");
  std::vector<std::string> command = {s.self, "timed", result, out, "--"};
  for (const std::string& word : UploaderArgv(s, who, file)) command.push_back(word);
  SimRun run;
  run.paced = paced;
  run.received = received;
  Spawn(SimArgv(s, run, command));

  Upload u;
  std::sscanf(ReadWholeFile(result).c_str(), "%lf %lf", &u.seconds, &u.cpu_seconds);
  std::string wire = ReadWholeFile(received);
  u.exchanges = long(wire.size());
  std::string console = ReadWholeFile(out);
  bool said_ok = who == Uploader::kSkarn ? console.find("\nSuccess!\n") != std::string::npos
                                         : console.find("unexpected=0") != std::string::npos;
  u.ok = said_ok && wire == WireBytes(ReadWholeFile(file));
  if (!u.ok)
    std::printf("!! %s did not upload cleanly (%ld bytes reached the board)\n", tag.c_str(),
                u.exchanges);
  return u;
}

std::map<std::string, long> CountCalls(const Setup& s, const std::string& file, Uploader who,
                                       const std::string& tag) {
  std::string summary = Path(s, tag + ".strace");
  std::vector<std::string> command = {"strace", "-c", "-f", "-o", summary, "--"};
  for (const std::string& word : UploaderArgv(s, who, file)) command.push_back(word);
  Spawn(SimArgv(s, SimRun{}, command), {Path(s, tag + ".strace-out")});
  return ParseStraceSummary(ReadWholeFile(summary));
}

// The median of `values` and their range, "60.96 [58.10-65.02]", each scaled by `unit`.
std::string MedianAndRange(const std::vector<double>& values, double unit, int decimals) {
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  return Fixed(Median(values) * unit, decimals) + " [" + Fixed(*low * unit, decimals) + "-" +
         Fixed(*high * unit, decimals) + "]";
}

void PerExchange(const Setup& s, std::vector<Row>& rows) {
  std::string file = Path(s, "instant.hex");
  WriteWholeFile(file, MakeHexFile(s.quick ? kInstantFile / 4 : kInstantFile, 2));
  // The three take turns, in the opposite order every other round, so that a drift in the
  // host's load reaches all of them alike; each ratio is taken within its round.
  std::vector<double> tool, floor, discarding, tool_cpu, floor_cpu;
  std::vector<double> tool_ratio, discarding_ratio, tool_discarding_ratio;
  long exchanges = 0;
  const Uploader order[] = {Uploader::kSkarn, Uploader::kFloor, Uploader::kFloorDiscarding};
  const char* tags[] = {"instant-skarn", "instant-floor", "instant-discarding"};
  for (int i = 0; i < (s.quick ? 1 : 7); ++i) {
    Upload u[3];
    for (int k = 0; k < 3; ++k) {
      int j = i % 2 ? 2 - k : k;
      u[j] = TimedUpload(s, file, false, order[j], tags[j]);
    }
    const Upload &t = u[0], &f = u[1], &d = u[2];
    exchanges = t.exchanges;
    if (f.exchanges != t.exchanges || d.exchanges != t.exchanges)
      std::printf("!! the minimal loops made a different count of exchanges\n");
    tool.push_back(t.seconds / double(t.exchanges));
    floor.push_back(f.seconds / double(f.exchanges));
    discarding.push_back(d.seconds / double(d.exchanges));
    tool_cpu.push_back(t.cpu_seconds / double(t.exchanges));
    floor_cpu.push_back(f.cpu_seconds / double(f.exchanges));
    tool_ratio.push_back(tool.back() / floor.back());
    discarding_ratio.push_back(discarding.back() / floor.back());
    tool_discarding_ratio.push_back(tool.back() / discarding.back());
  }
  double t = Median(tool), f = Median(floor), d = Median(discarding);
  // The goal is met where every round's ratio is within it and missed where none is.
  auto [low, high] = std::minmax_element(tool_ratio.begin(), tool_ratio.end());
  int met = *high <= 1.15 ? 1 : *low > 1.15 ? 0 : 2;
  rows.push_back({"time per exchange, instant board, us (" + std::to_string(exchanges) + ")",
                  Fixed(t * 1e6, 2), Fixed(f * 1e6, 2) + " floor", Median(tool_ratio), "<= 1.15",
                  met});
  rows.push_back({"  the floor with the discards, us", Fixed(d * 1e6, 2),
                  Fixed(f * 1e6, 2) + " floor", Median(discarding_ratio), "", -1});
  rows.push_back({"  skarn against that floor with discards, us", Fixed(t * 1e6, 2),
                  Fixed(d * 1e6, 2) + " discard", Median(tool_discarding_ratio), "", -1});
  std::printf(
      "exchange, instant board, median [range] of %zu rounds, us: skarn %s, floor %s, floor "
      "with the discards %s; skarn/floor %s, with discards/floor %s, skarn/with discards %s\n",
      tool.size(), MedianAndRange(tool, 1e6, 2).c_str(), MedianAndRange(floor, 1e6, 2).c_str(),
      MedianAndRange(discarding, 1e6, 2).c_str(), MedianAndRange(tool_ratio, 1, 3).c_str(),
      MedianAndRange(discarding_ratio, 1, 3).c_str(),
      MedianAndRange(tool_discarding_ratio, 1, 3).c_str());
  // The processor time the uploader itself spends: less at the mercy of other load than the
  // wall time, which mostly waits on the pty and the simulator.
  double tc = Median(tool_cpu), fc = Median(floor_cpu);
  rows.push_back({"processor time per exchange, us", Fixed(tc * 1e6, 2),
                  Fixed(fc * 1e6, 2) + " floor", tc / fc, "", -1});
  std::printf("processor time per exchange, median [range], us: skarn %s, floor %s\n",
              MedianAndRange(tool_cpu, 1e6, 2).c_str(), MedianAndRange(floor_cpu, 1e6, 2).c_str());

  auto tcalls = CountCalls(s, file, Uploader::kSkarn, "calls-skarn");
  auto fcalls = CountCalls(s, file, Uploader::kFloor, "calls-floor");
  double tn = double(tcalls["total"]) / double(exchanges);
  double fn = double(fcalls["total"]) / double(exchanges);
  rows.push_back(
      {"system calls per exchange", Fixed(tn, 3), Fixed(fn, 3) + " floor", tn / fn, "", -1});
  std::printf("system calls per exchange, skarn/floor:");
  for (const char* name : {"write", "ioctl", "poll", "read"})
    std::printf("  %s %.3f/%.3f", name, double(tcalls[name]) / double(exchanges),
                double(fcalls[name]) / double(exchanges));
  std::printf("\n");
}

void PacedAndScale(const Setup& s, std::vector<Row>& rows) {
  long size = s.quick ? kPacedFile / 8 : kPacedFile;
  std::string file = Path(s, "paced.hex");
  WriteWholeFile(file, MakeHexFile(size, 3));
  // Every port gets an image of its own, all of one size.
  std::vector<std::string> wires;
  for (int i = 0; i < kPorts; ++i) {
    std::string image = Path(s, "image" + std::to_string(i) + ".hex");
    WriteWholeFile(image, MakeHexFile(size, 100 + i));
    wires.push_back(WireBytes(ReadWholeFile(image)));
  }

  // In the order tool, floor, 16 ports, floor, tool: a drift in the host's load over the
  // minutes this takes then reaches each figure and its baseline alike.
  Upload t1 = TimedUpload(s, file, true, Uploader::kSkarn, "paced-skarn-1");
  Upload f1 = TimedUpload(s, file, true, Uploader::kFloor, "paced-floor-1");

  std::string result = Path(s, "fan.time");
  SimRun run;
  run.boards = kPorts;
  run.paced = true;
  run.received = Path(s, "fan%d.received");
  Spawn(SimArgv(s, run, {s.self, "fan", result, s.skarn, s.work, std::to_string(kPorts)}));
  double wall = std::atof(ReadWholeFile(result).c_str());
  int good = 0;
  for (int i = 0; i < kPorts; ++i) {
    std::string n = std::to_string(i);
    std::string console = ReadWholeFile(Path(s, "console" + n + ".txt"));
    good += console.find("\nSuccess!\n") != std::string::npos &&
            ReadWholeFile(Path(s, "fan" + n + ".received")) == wires[i];
  }

  Upload f2 = TimedUpload(s, file, true, Uploader::kFloor, "paced-floor-2");
  Upload t2 = TimedUpload(s, file, true, Uploader::kSkarn, "paced-skarn-2");

  double trate = double(t1.exchanges + t2.exchanges) / (t1.seconds + t2.seconds);
  double frate = double(f1.exchanges + f2.exchanges) / (f1.seconds + f2.seconds);
  rows.push_back({"paced 9600 8N1 line, characters/s", Fixed(trate, 1),
                  Fixed(kLineLimit, 1) + " line", trate / kLineLimit, "", -1});
  rows.push_back({"paced 9600 8N1 line against the minimal loop", Fixed(trate, 1),
                  Fixed(frate, 1) + " floor", trate / frate, ">= 0.98", trate / frate >= 0.98});
  std::printf(
      "paced: minimal loop at %.1f %% of the line limit; single uploads %.2f s and "
      "%.2f s, minimal loops %.2f s and %.2f s\n",
      100 * frate / kLineLimit, t1.seconds, t2.seconds, f1.seconds, f2.seconds);

  double single = (t1.seconds + t2.seconds) / 2;
  rows.push_back({"16 ports at once, paced: wall time, s", Fixed(wall, 2),
                  Fixed(single, 2) + " single", wall / single, "<= 1.20",
                  wall / single <= 1.2 && good == kPorts});
  std::printf("16 ports: %d of %d uploads succeeded with exactly their own image on their board\n",
              good, kPorts);
}

// The station against the bare processes it replaces: the same image to 256 paced boards,
// once as 256 skarn processes started together, once through skarn-station with a record
// and a metrics file, so that every upload's end runs the socket test over all the rows,
// appends its record line and draws the metrics again. Rounds of one run each, bare first
// in one round and the station first in the next (bare, station, station, bare, ...), so
// that a drift in the host's load reaches both alike; each ratio is taken within its round.
void StationAgainstBare(const Setup& s, std::vector<Row>& rows) {
  long size = s.quick ? kPacedFile / 16 : kPacedFile;
  int ports = s.quick ? 32 : kStationPorts;
  int rounds = s.quick ? 1 : 6;
  std::string file = Path(s, "station.hex");
  WriteWholeFile(file, MakeHexFile(size, 7));
  SimRun run;
  run.boards = ports;
  run.paced = true;
  std::string k = std::to_string(ports);
  std::vector<double> bare_wall, bare_cpu, station_wall, station_own, station_children;
  std::vector<double> wall_ratio, share;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    double times[2][3] = {};  // bare, station: wall, own, children
    for (int turn = 0; turn < 2; ++turn) {
      bool bare = (turn == 0) == (round % 2 == 0);
      std::string result = Path(s, bare ? "bare.times" : "station.times");
      Spawn(SimArgv(s, run,
                    {s.self, bare ? "fan-one" : "station-live", result, bare ? s.skarn : s.station,
                     file, k}));
      double* t = times[bare ? 0 : 1];
      int status = -1;
      std::sscanf(ReadWholeFile(result).c_str(), "%lf %lf %lf %d", &t[0], &t[1], &t[2], &status);
      failures += status != 0;
    }
    bare_wall.push_back(times[0][0]);
    bare_cpu.push_back(times[0][1]);
    station_wall.push_back(times[1][0]);
    station_own.push_back(times[1][1]);
    station_children.push_back(times[1][2]);
    wall_ratio.push_back(times[1][0] / times[0][0]);
    share.push_back(times[1][1] / times[1][2]);
  }
  if (failures)
    std::printf("!! %d of the %d runs did not flash every board\n", failures, 2 * rounds);
  auto verdict = [](const std::vector<double>& v, double goal) {
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    return *high <= goal ? 1 : *low > goal ? 0 : 2;
  };
  rows.push_back({k + " ports through skarn-station: wall time, s", Fixed(Median(station_wall), 2),
                  Fixed(Median(bare_wall), 2) + " bare", Median(wall_ratio), "<= 1.03",
                  failures ? 0 : verdict(wall_ratio, 1.03)});
  rows.push_back({"  the station's own processor time, s", Fixed(Median(station_own), 3),
                  Fixed(Median(station_children), 2) + " skarns", Median(share), "<= 0.01",
                  verdict(share, 0.01)});
  std::printf(
      "station, %s paced ports, median [range] of %d rounds: wall time station %s s, bare %s s, "
      "station/bare %s; the station's own processor time %s s, its skarns' %s s, share %s %%; "
      "the bare skarns' %s s\n",
      k.c_str(), rounds, MedianAndRange(station_wall, 1, 2).c_str(),
      MedianAndRange(bare_wall, 1, 2).c_str(), MedianAndRange(wall_ratio, 1, 3).c_str(),
      MedianAndRange(station_own, 1, 3).c_str(), MedianAndRange(station_children, 1, 2).c_str(),
      MedianAndRange(share, 100, 2).c_str(), MedianAndRange(bare_cpu, 1, 2).c_str());
  std::string each;
  for (size_t r = 0; r < wall_ratio.size(); ++r)
    each += " " + Fixed(wall_ratio[r], 3) + "/" + Fixed(share[r] * 100, 2) + "%";
  std::printf("station, each round's station/bare wall time and share:%s\n", each.c_str());
}

// Serial numbers against none: the same image to K paced boards through the station, with
// --serials and without, at 16 and 64 ports, four runs of each side in the order without,
// with, with, without, twice, so that a drift in the host's load reaches both alike; the
// median of each side, since one run on a shared host can be far off. A board's number costs
// a synced take of the batch's numbers, a patched copy of the image, its digest and a sealed
// copy for skarn, all before its skarn starts.
void SerialsAgainstNone(const Setup& s, std::vector<Row>& rows) {
  long size = s.quick ? kPacedFile / 16 : kPacedFile / 4;
  std::string file = Path(s, "serials.hex");
  WriteWholeFile(file, MakeHexFile(size, 11));
  std::string serials = Path(s, "serials");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  };
  for (int k : {16, 64}) {
    SimRun run;
    run.boards = k;
    run.paced = true;
    std::vector<double> wall[2], own[2];
    int failures = 0;
    for (int round = 0; round < (s.quick ? 1 : 2); ++round) {
      for (bool numbered : {false, true, true, false}) {
        std::string result = Path(s, numbered ? "numbered.times" : "plain.times");
        std::vector<std::string> command = {s.self,    "station", result,
                                            s.station, file,      std::to_string(k)};
        if (numbered) command.push_back(serials);
        Spawn(SimArgv(s, run, command));
        double w = 0, cpu = 0, children = 0;
        int status = -1;
        std::sscanf(ReadWholeFile(result).c_str(), "%lf %lf %lf %d", &w, &cpu, &children, &status);
        failures += status != 0;
        wall[numbered].push_back(w);
        own[numbered].push_back(cpu);
      }
    }
    if (failures) std::printf("!! %d of the serial-number runs at %d ports failed\n", failures, k);
    std::string times[2];
    for (int side : {0, 1})
      for (double w : wall[side])
        times[side].append(times[side].empty() ? "" : " ").append(Fixed(w, 2));
    std::printf("serials: %d ports, wall times without: %s s; with: %s s\n", k, times[0].c_str(),
                times[1].c_str());
    double with = median(wall[1]), without = median(wall[0]);
    double ratio = with / without;
    rows.push_back({std::to_string(k) + " ports with serial numbers: wall time, s", Fixed(with, 2),
                    Fixed(without, 2) + " without", ratio, "<= 1.02",
                    ratio <= 1.02 && failures == 0});
    double own_with = median(own[1]), own_without = median(own[0]);
    rows.push_back({"  the station's own processor time, s", Fixed(own_with, 3),
                    Fixed(own_without, 3) + " without",
                    own_without > 0 ? own_with / own_without : 0, "", -1});
  }
}

// Start-up against the record's length: the station on one port whose node no machine has,
// with a skarn that says Success! at once, its record N lines long; wall time from its start
// to its exit. With the record's state kept beside it (every start but the first on a
// record) and without (the state folder removed before the run, so the station reads the
// whole record, as every start did before the state was kept), in the order with, without,
// without, with, round by round. The goal: whatever the record's length, start-up within
// 0.1 s of an empty record's.
void StartupAgainstRecordLength(const Setup& s, std::vector<Row>& rows) {
  std::string file = Path(s, "startup.hex");
  WriteWholeFile(file, MakeHexFile(1024, 11));
  std::string skarn = Path(s, "instant-skarn");
  WriteWholeFile(skarn, "#!/bin/sh\necho 'Success!'\n");
  chmod(skarn.c_str(), 0755);
  const std::string record = Path(s, "startup.jsonl"), state = Path(s, ".startup.jsonl.state");
  const std::vector<std::string> argv = {s.station, "--skarn", skarn,       "--record",
                                         record,    file,      "2147483647"};
  Spawn(argv);
  const std::string pair = ReadWholeFile(record);  // a start line and its end line
  const int rounds = s.quick ? 2 : 5;
  std::vector<long> lengths = {0, 100000, 1000000};
  if (!s.quick) lengths.push_back(5000000);
  std::optional<double> empty;
  for (long lines : lengths) {
    {
      FILE* out = std::fopen(record.c_str(), "w");
      for (long n = 0; n < lines / 2; ++n) std::fwrite(pair.data(), 1, pair.size(), out);
      std::fclose(out);
    }
    fs::remove_all(state);
    Spawn(argv);  // the first start makes the state
    std::vector<double> times[2];
    for (int round = 0; round < rounds; ++round)
      for (bool kept : {true, false, false, true}) {
        if (!kept) fs::remove_all(state);
        // Each run adds its two lines, which a long record does not feel.
        times[kept].push_back(Spawn(argv).seconds);
      }
    double with = Median(times[1]), without = Median(times[0]);
    std::printf("start-up on a record of %ld lines: state kept %s ms, record read %s ms\n", lines,
                MedianAndRange(times[1], 1e3, 1).c_str(), MedianAndRange(times[0], 1e3, 1).c_str());
    if (!empty) empty = with;
    double over = with - *empty;
    rows.push_back({"start-up on a record of " + std::to_string(lines) + " lines, ms",
                    Fixed(with * 1e3, 1), Fixed(without * 1e3, 1) + " read through",
                    without > 0 ? with / without : 0, "<= empty + 100 ms", over <= 0.1});
  }
  fs::remove(record);
  fs::remove_all(state);
}

// Watch mode's plug-to-start latency: from the moment a board's node appears to the
// station's line that its upload starts, the board plugged 500 ms after the simulator
// starts; the settle time (300 ms) and the socket check's interval (100 ms, and the 25 ms
// the loop lets output gather) bound it: three looks after the first that saw the node.
void PlugToStart(const Setup& s, std::vector<Row>& rows) {
  std::string file = Path(s, "plug.hex");
  WriteWholeFile(file, MakeHexFile(1024, 11));
  std::vector<double> latencies;
  int runs = s.quick ? 2 : 10;
  for (int i = 0; i < runs; ++i) {
    std::string result = Path(s, "plug.latency");
    WriteWholeFile(result, "");
    Spawn({s.sim, "--plug", "1:500", "--", s.self, "plug-start", result, s.station, file});
    double latency = -1;
    if (std::sscanf(ReadWholeFile(result).c_str(), "%lf", &latency) == 1 && latency >= 0)
      latencies.push_back(latency * 1000);
  }
  if (latencies.empty()) {
    std::printf("!! plug to start: no run saw its upload start\n");
    return;
  }
  double median = Median(latencies);
  double most = *std::max_element(latencies.begin(), latencies.end());
  rows.push_back({"watch mode: plug to start, median ms", Fixed(median, 0),
                  Fixed(most, 0) + " most", median / 300, "<= 1.75", most <= 550});
  std::printf(
      "plug to start: %zu runs, median %.0f ms, most %.0f ms (settle 300 ms, look every "
      "100 ms)\n",
      latencies.size(), median, most);
}

// The percentiles in fixed memory against the exact ones on the same records, and
// skarn-report on 100 million records through a pipe: its peak memory and its time per
// record beside jq's and wc's on the million.
void ReportTimesAndPipe(const Setup& s, std::vector<Row>& rows, long records,
                        const ReportRun& report, const ReportRun& jq, const ReportRun& wc) {
  SketchFigures k = CompareSketch(records);
  std::printf(
      "report: percentiles of %d sockets over %ld records, the largest error p50 %.5f %%, p95 "
      "%.5f %%, at most %zu buckets a socket; line-a port 5: p50 %.3f / %.3f s, p95 %.3f / "
      "%.3f s (exact / histogram)\n",
      k.sockets, k.records, 100 * k.worst_p50, 100 * k.worst_p95, k.most_buckets, k.example.exact50,
      k.example.sketch50, k.example.exact95, k.example.sketch95);
  double worst = std::max(k.worst_p50, k.worst_p95);
  rows.push_back({"report percentiles, largest relative error, %", Fixed(100 * worst, 4),
                  Fixed(100 * report::kTimeError, 2) + " stated", worst / report::kTimeError,
                  "<= 1", worst <= report::kTimeError});

  long block = 100000, blocks = s.quick ? 20 : 1000;
  ReportRun pipe = MeasurePipe(s.report, Path(s, "records.fifo"), block, blocks);
  double many = double(block) * double(blocks);
  if (pipe.status != 0) std::printf("!! skarn-report on the pipe exited %d\n", pipe.status);
  double per_record = pipe.seconds / many * 1e9;
  double jq_per = jq.seconds / double(records) * 1e9, wc_per = wc.seconds / double(records) * 1e9;
  double one_per = report.seconds / double(records) * 1e9;
  std::printf(
      "report: %.0f records through a pipe in %.1f s, %.0f ns a record, peak memory %ld KiB; "
      "on the %ld-record file: skarn-report %.0f ns, jq -c 'select(.ok)' %.0f ns, wc -l %.1f ns "
      "a record\n",
      many, pipe.seconds, per_record, pipe.peak_kib, records, one_per, jq_per, wc_per);
  std::string n = s.quick ? "2,000,000" : "100,000,000";
  double mb = pipe.peak_kib / 1024.0;
  double mb_file = std::max(report.peak_kib, report.maxrss_kib) / 1024.0;
  rows.push_back({"skarn-report on " + n + " piped records, peak MB", Fixed(mb, 1),
                  Fixed(mb_file, 1) + " on 1 M", mb / mb_file, "<= 50 MB", mb <= 50});
  double ratio = per_record / jq_per;
  rows.push_back({"  time per record, ns", Fixed(per_record, 0), Fixed(jq_per, 0) + " jq", ratio,
                  "<= 0.10", ratio <= 0.10});
  rows.push_back({"  against reading the file (wc -l), ns", Fixed(per_record, 0),
                  Fixed(wc_per, 1) + " wc", per_record / wc_per, "", -1});
}

// The table grouped by day and image, as CSV, against the report by socket on the same file,
// the two alternated round by round: what a grouping costs.
void ReportGrouped(const Setup& s, std::vector<Row>& rows, const std::string& file) {
  std::vector<double> plain, grouped;
  for (int round = 0; round < (s.quick ? 2 : 5); ++round) {
    plain.push_back(MeasureRun({s.report, file}, 1).seconds);
    grouped.push_back(
        MeasureRun({s.report, "--by", "day,image", "--format", "csv", file}, 1).seconds);
  }
  auto range = [](const std::vector<double>& v) {
    return Fixed(*std::min_element(v.begin(), v.end()), 3) + "-" +
           Fixed(*std::max_element(v.begin(), v.end()), 3);
  };
  std::printf("report: by socket %.3f s (%s), by day and image as CSV %.3f s (%s), %zu rounds\n",
              Median(plain), range(plain).c_str(), Median(grouped), range(grouped).c_str(),
              plain.size());
  double ratio = Median(grouped) / Median(plain);
  rows.push_back({"  grouped by day and image (csv), s", Fixed(Median(grouped), 3),
                  Fixed(Median(plain), 3) + " by socket", ratio, "<= 1.25", ratio <= 1.25});
}

// skarn-report on a million records (about 300 MB) against jq and wc -l on the same file,
// in the order wc, report, jq, so the file is in the page cache for all; and the socket
// test on seeded shifts.
void ReportAgainstJq(const Setup& s, std::vector<Row>& rows) {
  long records = s.quick ? 50000 : 1000000;
  std::string file = Path(s, "uploads.jsonl");
  WriteRecords(file, records);
  long bytes = long(fs::file_size(file));
  int runs = s.quick ? 1 : 3;
  ReportRun wc = MeasureRun({"wc", "-l", file}, runs);
  ReportRun report = MeasureRun({s.report, file}, runs);
  ReportRun jq = MeasureRun({"jq", "-c", "select(.ok)", file}, s.quick ? 1 : 2);
  if (report.status != 0 || jq.status != 0 || wc.status != 0)
    std::printf("!! a run failed: skarn-report %d, jq %d, wc %d\n", report.status, jq.status,
                wc.status);
  std::printf(
      "report: %ld records, %.1f MB; wall time skarn-report %.3f s, jq %.3f s, wc -l %.3f s; "
      "peak memory (VmHWM / ru_maxrss) skarn-report %ld / %ld KiB, jq %ld / %ld KiB, wc %ld / "
      "%ld KiB\n",
      records, bytes / 1e6, report.seconds, jq.seconds, wc.seconds, report.peak_kib,
      report.maxrss_kib, jq.peak_kib, jq.maxrss_kib, wc.peak_kib, wc.maxrss_kib);
  std::string n = s.quick ? "50,000" : "1,000,000";
  double ratio = report.seconds / jq.seconds;
  rows.push_back({"skarn-report on " + n + " records, s", Fixed(report.seconds, 3),
                  Fixed(jq.seconds, 3) + " jq", ratio, "<= 0.15", ratio <= 0.15});
  rows.push_back({"  against reading the file (wc -l), s", Fixed(report.seconds, 3),
                  Fixed(wc.seconds, 3) + " wc", report.seconds / wc.seconds, "", -1});
  double mb = std::max(report.peak_kib, report.maxrss_kib) / 1024.0;
  rows.push_back({"skarn-report peak memory, MB", Fixed(mb, 1), Fixed(bytes / 1e6, 1) + " file",
                  mb / (bytes / 1e6), "<= 50 MB", mb <= 50});

  ReportTimesAndPipe(s, rows, records, report, jq, wc);
  ReportGrouped(s, rows, file);

  SocketTestFigures f = SimulateSocketTest(s.quick ? 100 : 1000);
  double rate = double(f.false_alarms) / f.shifts;
  rows.push_back({"socket test false alarms, 16 ports x 625 at 2 %", std::to_string(f.false_alarms),
                  std::to_string(f.shifts) + " shifts", rate, "<= 0.01", rate <= 0.01});
  rows.push_back({"  a 20 % port named, uploads on it (median)", Fixed(f.median_uploads, 0),
                  std::to_string(f.most_uploads) + " most", f.median_uploads / 100, "most <= 100",
                  f.detections == f.shifts && f.most_uploads <= 100});
}

std::string SelfDir() {
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

int RunAll(int argc, char** argv) {
  Setup s;
  std::string bin = SelfDir();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      s.quick = true;
    else if (std::strcmp(argv[i], "--report") == 0)
      s.report_only = true;
    else if (std::strcmp(argv[i], "--serials") == 0)
      s.serials_only = true;
    else if (std::strcmp(argv[i], "--exchange") == 0)
      s.exchange_only = true;
    else if (std::strcmp(argv[i], "--station") == 0)
      s.station_only = true;
    else if (std::strcmp(argv[i], "--startup") == 0)
      s.startup_only = true;
    else if (std::strcmp(argv[i], "--bin") == 0 && i + 1 < argc)
      bin = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: skarn-bench [--quick] [--report | --serials | --exchange | --startup | "
                   "--station] [--bin "
                   "DIR]\n");
      return 2;
    }
  }
  s.self = fs::read_symlink("/proc/self/exe").string();
  s.skarn = bin + "/skarn";
  s.sim = bin + "/skarn-boardsim";
  s.station = bin + "/skarn-station";
  s.report = bin + "/skarn-report";
  char temp[] = "/tmp/skarn-bench-XXXXXX";
  if (!mkdtemp(temp)) return 1;
  s.work = temp;

  std::printf("skarn benchmark on %s%s\n", Machine().c_str(),
              s.quick ? " (quick: smaller files, figures not for the record)" : "");
  std::vector<Row> rows;
  if (s.serials_only || s.exchange_only || s.startup_only || s.station_only) {
    // one part's figures alone
    if (s.serials_only) SerialsAgainstNone(s, rows);
    if (s.station_only) StationAgainstBare(s, rows);
    if (s.exchange_only) PerExchange(s, rows);
    if (s.startup_only) StartupAgainstRecordLength(s, rows);
    PrintTable(rows);
    fs::remove_all(s.work);
    return 0;
  }
  if (!s.report_only) LoadAndMemory(s, rows);
  ReportAgainstJq(s, rows);
  if (s.report_only) {
    // the report's figures alone
  } else if (access(s.sim.c_str(), X_OK) == 0) {
    PerExchange(s, rows);
    PacedAndScale(s, rows);
    if (access(s.station.c_str(), X_OK) == 0) {
      StationAgainstBare(s, rows);
      SerialsAgainstNone(s, rows);
      PlugToStart(s, rows);
      StartupAgainstRecordLength(s, rows);
    } else
      std::printf("!! no station at %s: its figures are left out\n", s.station.c_str());
  } else {
    std::printf("!! no simulator at %s: the exchange figures are left out\n", s.sim.c_str());
  }
  PrintTable(rows);
  fs::remove_all(s.work);
  return 0;
}

// ---- the subcommands the benchmark runs inside the simulator ----

int Floor(const std::string& node, const std::string& file, bool discards) {
  FloorResult r = RunFloor(node, file, discards);
  std::printf("exchanges=%ld unexpected=%ld synchronised=%d\n", r.exchanges, r.unexpected,
              r.synchronised);
  return r.synchronised && r.unexpected == 0 ? 0 : 1;
}

int Timed(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) return 2;
  std::vector<std::string> command(argv + 5, argv + argc);
  ChildResult r = Spawn(command, {argv[3], false});
  WriteWholeFile(argv[2], Fixed(r.seconds, 9) + " " + Fixed(r.cpu_seconds, 6) + " " +
                              std::to_string(r.status) + "\n");
  return 0;
}

int Fan(const std::string& result, const std::string& skarn, const std::string& dir, int k) {
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> outs;
  for (int i = 0; i < k; ++i) {
    std::string n = std::to_string(i);
    argvs.push_back({skarn, dir + "/image" + n + ".hex", n});
    outs.push_back(dir + "/console" + n + ".txt");
  }
  FanResult fan = SpawnAll(argvs, outs);
  WriteWholeFile(result, Fixed(fan.seconds, 9) + "\n");
  return 0;
}

// Times in RESULT: wall, processor time of all K, 0, and 0 when every one succeeded.
int FanOne(const std::string& result, const std::string& skarn, const std::string& file, int k) {
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> outs;
  for (int i = 0; i < k; ++i) {
    argvs.push_back({skarn, file, std::to_string(i)});
    outs.push_back(file + ".console" + std::to_string(i));
  }
  FanResult fan = SpawnAll(argvs, outs);
  double cpu = 0;
  int failed = 0;
  for (int i = 0; i < k; ++i) {
    cpu += fan.children[i].cpu_seconds;
    failed += ReadWholeFile(outs[i]).find("\nSuccess!\n") == std::string::npos;
  }
  WriteWholeFile(result, Fixed(fan.seconds, 9) + " " + Fixed(cpu, 6) + " 0 " +
                             std::to_string(failed ? 1 : 0) + "\n");
  return 0;
}

// Times in RESULT: wall, the station's own processor time, its skarns', its exit status.
// With live, the station keeps a record and a metrics file.
int StationOnce(const std::string& result, const std::string& station, const std::string& file,
                int k, const std::string& serials = "", bool live = false) {
  std::vector<std::string> options;
  if (!serials.empty())
    options = {"--serials", serials, "--serial-range", "1-4000000000", "--serial-at", "0x10"};
  if (live) {
    // A fresh record and metrics file for each run.
    std::string record = file + ".record", metrics = file + ".prom";
    unlink(record.c_str());
    unlink(metrics.c_str());
    options = {"--record", record, "--metrics", metrics};
  }
  StationTimes t = RunStationOnce(station, file, k, file + ".station.log", options);
  WriteWholeFile(result, Fixed(t.seconds, 9) + " " + Fixed(t.own_cpu, 6) + " " +
                             Fixed(t.children_cpu, 6) + " " + std::to_string(t.status) + "\n");
  return 0;
}

// Inside the simulator: starts the station in watch mode on port 0, notes when the node
// appears and when the station says the upload starts, and writes the seconds between.
int PlugStart(const std::string& result, const std::string& station, const std::string& file) {
  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(station.c_str(), station.c_str(), "--watch", file.c_str(), "0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  double appeared = -1, started = -1;
  std::string seen;
  for (double until = Now() + 10; Now() < until && started < 0;) {
    struct stat st;
    if (appeared < 0 && lstat("/dev/ttyM0", &st) == 0) appeared = Now();
    pollfd wake{out[0], POLLIN, 0};
    if (poll(&wake, 1, 1) > 0) {
      char block[4096];
      ssize_t got = read(out[0], block, sizeof block);
      if (got <= 0) break;
      seen.append(block, size_t(got));
      if (seen.find("port 0: checking") != std::string::npos) started = Now();
    }
  }
  kill(pid, SIGINT);
  char drain[4096];
  while (read(out[0], drain, sizeof drain) > 0) {
  }
  waitpid(pid, nullptr, 0);
  if (appeared >= 0 && started >= appeared)
    WriteWholeFile(result, Fixed(started - appeared, 6) + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string sub = argc > 1 ? argv[1] : "";
  if (sub == "floor" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--discards") == 0)))
    return Floor(argv[2], argv[3], argc == 5);
  if (sub == "timed") return Timed(argc, argv);
  if (sub == "fan" && argc == 6) return Fan(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (sub == "fan-one" && argc == 6) return FanOne(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (sub == "station" && (argc == 6 || argc == 7))
    return StationOnce(argv[2], argv[3], argv[4], std::atoi(argv[5]), argc == 7 ? argv[6] : "");

  if (sub == "station-live" && argc == 6)
    return StationOnce(argv[2], argv[3], argv[4], std::atoi(argv[5]), "", true);
  if (sub == "plug-start" && argc == 5) return PlugStart(argv[2], argv[3], argv[4]);
  if (sub == "station" && argc == 6)
    return StationOnce(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  return RunAll(argc, argv);
}
