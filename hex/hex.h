// HEX image: reads an Intel HEX file into the content buffer and tests its records.
//
//   LoadHex  the load phase: opens, measures and filters the file, printing its lines; ends
//            the process on every failure but "cannot open", which is left to the caller.
//   ScanHex  the record scan: prints what it finds, returns true when it flagged an error.
//
// The pure steps under them, for tests and the benchmark, are in hex/hex_core.h.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>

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
bool ScanHex(const Content& content);
