// HEX image: reads an Intel HEX file into the content buffer and tests its records.
//
//   LoadHexFile   the load phase: opens, measures and filters the file, printing its lines;
//                 ends the process on every failure but "cannot open".
//   ScanPhase     the record scan: prints what it finds, returns true when it flagged an error.
//   ReadHex       the load itself on an open stream, printing nothing: BeginHex measures the
//                 stream, obtains the buffer and takes the first ':'; FinishHex reads the
//                 rest and checks that the file did not change under the read.
//   ScanRecords   the scan itself, printing nothing (used by the above).
//   validbyte     true for the characters that make up records: 0-9, A-F and ':'.
//   text2num      the byte value of a high and a low hex digit, as a signed 8-bit value.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

// Largest HEX file the board can take, in bytes.
constexpr long kMaxHexFileSize = 0x100000;
// Zero bytes kept after the measured size: the scan reads up to two places past the content.
constexpr long kContentSlack = 10;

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

enum class LoadStatus {
  kOk,
  kCannotOpen,   // a directory: it opens, but it is no file to read
  kUnknownSize,  // the stream cannot seek (a pipe, a terminal)
  kTooLarge,
  kNoMemory,
  kNotHex,       // the first character is not ':'
  kSizeChanged,  // the file changed between its measurement and the end of the read
  kReadError,
};

// What a file was when it was measured; the same file, unchanged, has the same stamp.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool regular = false;
};

struct LoadResult {
  LoadStatus status = LoadStatus::kOk;
  bool loading = false;  // the first ':' was read: "Loading HEX file..." is due
  Content content;
  long size = 0;                      // as measured
  std::optional<FileStamp> measured;  // absent for a stream with no file behind it
};

bool validbyte(signed char c);
signed char text2num(char high, char low);

LoadResult BeginHex(std::FILE* file);
// Only for a result that BeginHex left at kOk.
void FinishHex(std::FILE* file, LoadResult& result);
LoadResult ReadHex(std::FILE* file);
// std::nullopt when the file cannot be opened; the caller reports that.
std::optional<Content> LoadHexFile(const char* path);

struct ScanResult {
  bool error = false;
  std::optional<long> checksum_error_line;  // "** Checksum error on line %ld"
  std::optional<long> record_error_line;    // "** Error on line %ld" (printed after the above)
};

ScanResult ScanRecords(const char* content, int n);
bool ScanPhase(const Content& content);
