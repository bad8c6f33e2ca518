// What the station's end-to-end tests share: the program under test and the images it
// flashes.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/board/harness.h"

inline const char* const kStation = STATION_PATH;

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
inline const std::string kSyncedLine = "echo 'VELK Synchronized, starting uploading...'\n";
inline std::string FakeSkarn(const TempDir& dir, const std::string& body) {
  std::string path = dir.Write("fake-skarn", "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}
// Script lines that wait until the test creates dir/go.
inline std::string WaitForGo(const TempDir& dir) {
  return "while [ ! -e " + dir.path() + "/go ]; do sleep 0.01; done\n";
}
