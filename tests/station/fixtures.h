// What the station's end-to-end tests share: the program under test and the images it
// flashes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/board/harness.h"

inline const char* const kStation = STATION_PATH;

// The station's command line, and a command run under the simulator.
inline std::vector<std::string> Station(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kStation};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
inline std::vector<std::string> Sim(std::vector<std::string> options,
                                    const std::vector<std::string>& command) {
  options.insert(options.begin(), kBoardSim);
  options.push_back("--");
  options.insert(options.end(), command.begin(), command.end());
  return options;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Reads until needle shows n times; false at the end of the stream or after kHang.
inline bool ReadUntilCount(LiveRun& run, const std::string& needle, size_t n) {
  return ReadUntil(run.out, run.out_seen,
                   [&](const std::string& seen) { return Count(seen, needle) >= n; });
}

// A record line read as JSON: a flat object whose strings come back decoded and whose other
// values come back as the station wrote them ("100.00", "true", "null"). A line that is not
// valid JSON, or not a flat object, fails the test and comes back empty.
using StationRecord = std::map<std::string, std::string>;
inline StationRecord ParseRecord(const std::string& line) {
  struct Flat : nlohmann::json_sax<nlohmann::json> {
    StationRecord fields;
    std::string name;
    int depth = 0;
    bool Put(std::string value) {
      fields[name] = std::move(value);
      return depth == 1;
    }
    bool null() override { return Put("null"); }
    bool boolean(bool value) override { return Put(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return Put(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return Put(std::to_string(value)); }
    bool number_float(number_float_t, const string_t& text) override { return Put(text); }
    bool string(string_t& value) override { return Put(value); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return ++depth == 1; }
    bool key(string_t& text) override {
      name = text;
      return true;
    }
    bool end_object() override { return --depth == 0; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } flat;
  if (!nlohmann::json::sax_parse(line, &flat)) {
    ADD_FAILURE() << "not a record: " << line;
    return {};
  }
  return flat.fields;
}

// The end lines of a record file, an upload each; StartLines: the lines the station wrote
// as each upload started.
inline std::vector<StationRecord> RecordLines(const std::string& path, bool starts) {
  std::vector<StationRecord> records;
  for (const std::string& line : Lines(ReadFile(path))) {
    StationRecord record = ParseRecord(line);
    if (record.count("event") == starts) records.push_back(std::move(record));
  }
  return records;
}
inline std::vector<StationRecord> Records(const std::string& path) {
  return RecordLines(path, false);
}
inline std::vector<StationRecord> StartLines(const std::string& path) {
  return RecordLines(path, true);
}

// "2026-01-02T03:04:05.678Z" as seconds since the epoch.
inline double ParseIso(const std::string& text) {
  std::tm t{};
  int ms = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon,
                        &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms),
            7)
      << text;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return double(timegm(&t)) + ms / 1000.0;
}

inline std::string Host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Four records in CR LF lines; the first record mark after sync is received byte 16.
inline const std::string kFw =
    ":020000040000FA\r\n:10000000482B3770565E35D1A211DEEA82C96BAF3C\r\n"
    ":1000100094AC9B176ABB3BBCF2D07834A757E43151\r\n:00000001FF\r\n";
inline const std::string kFwRecords =
    ":020000040000FA\n:10000000482B3770565E35D1A211DEEA82C96BAF3C\n"
    ":1000100094AC9B176ABB3BBCF2D07834A757E43151\n:00000001FF\n";
inline const std::string kFwSha256 =
    "5eb80b1d33fc422a81788d341bf644ec51fd480b02b1c1ac60ff8cecacfeeea5";

// About 1.9 s at 9600 baud: long enough to stop or resize while it runs.
inline std::string LongImage() {
  std::string hex;
  for (int r = 0; r < 20; ++r) {
    char body[48];
    std::snprintf(body, sizeof body, "10%04X00", r * 16);
    std::string record = body;
    for (int i = 0; i < 16; ++i) record += "A5";
    hex += WithChecksum(record) + "\n";
  }
  return hex + ":00000001FF\n";
}

// A stand-in for skarn, run as `skarn IMAGE PORT`: a shell script for what the real one
// cannot be made to do (print without end, ignore SIGTERM, die by a signal, wait for the
// test). The line that makes the station show the port as uploading:
inline const std::string kSyncedEcho = "echo 'VELK Synchronized, starting uploading...'\n";
inline std::string FakeSkarn(const TempDir& dir, const std::string& body) {
  std::string path = dir.Write("fake-skarn", "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}
// Script lines that wait until the test creates dir/go.
inline std::string WaitForGo(const TempDir& dir) {
  return "while [ ! -e " + dir.path() + "/go ]; do sleep 0.01; done\n";
}
