// HEX image: reads an Intel HEX file into the content buffer and tests its records.
//
//   LoadHex     the load phase: opens, measures and filters the file, printing its lines;
//               ends the process on every failure but "cannot open", left to the caller.
//               The file is closed once it is loaded.
//   OpenHex     opens the file for the load without waiting: a FIFO with no writer opens
//               at once, and its size cannot be measured.
//   ReportLoad  the load phase on an open file for a caller that goes on (the production
//               station): the same lines on a given stream, and nothing ended; it can
//               keep the bytes it read.
//   ScanHex     the record scan: prints what it finds on `out`, returns true when it
//               flagged an error.
//
// Every line they print is in console/lines.h.
//
// The pure steps under them, for tests and the benchmark, are in hex/hex_core.h.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "console/lines.h"

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The filtered file: its upper-case hex digits and record marks in file order, without the
// file's first ':'. data holds `capacity` bytes, zero from index n on.
struct Content {
  std::unique_ptr<char[], FreeDeleter> data;
  long capacity = 0;
  int n = 0;
};

// std::nullopt when the file cannot be opened; the caller reports that.
std::optional<Content> LoadHex(const char* path);

// Opened for reading, blocking as a stream, closed on exec; nullptr with errno when the
// path cannot be opened.
std::FILE* OpenHex(const char* path);

enum class LoadEnd { kLoaded, kCannotOpen, kRefused };
// path is the one `file` was opened from: it must still name that file after the read.
// content is filled when the file loaded; on kCannotOpen nothing is printed. bytes, when
// given, gets every byte read from the file, unfiltered: on kLoaded the file's bytes
// exactly as they were measured and checked.
LoadEnd ReportLoad(std::FILE* file, const char* path, std::FILE* out, Content& content,
                   std::string* bytes = nullptr);

bool ScanHex(const Content& content, std::FILE* out);
