// The pure steps under LoadHex and ScanHex: they print nothing and end nothing, and hand
// back what they found. As everywhere in the tool, the phase that prints is named for its
// step (LoadHex, ScanHex, RsInit) and the step under it for what it builds (Build...).
//
//   BeginContent     measures the stream, obtains the buffer and takes the first ':'.
//   FinishContent    reads the rest into the buffer and checks that the file did not change.
//   BuildContent     both steps in order.
//   BuildScanReport  the record scan of a content buffer.
//   validbyte        true for the characters that make up records: 0-9, A-F and ':'.
//   HexDigitValue    the value of one of them that is a digit.
//   text2num         the byte value of a high and a low hex digit, as a signed 8-bit value.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <optional>

#include "hex/hex.h"

// Largest HEX file the board can take, in bytes.
constexpr long kMaxHexFileSize = 0x100000;
// Zero bytes kept after the measured size: the scan reads up to two places past the content.
constexpr long kContentSlack = 10;
// After the first ':' the load reads the stream in blocks of this size; the characters are
// filtered one by one exactly as if they had been read singly.
constexpr size_t kReadBlock = 64 * 1024;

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
  Content content;
  long size = 0;                      // as measured
  std::optional<FileStamp> measured;  // absent for a stream with no file behind it
};

// kOk once the first ':' is taken: the rest of the file is due.
LoadResult BeginContent(std::FILE* file);
// Only for a result that BeginContent left at kOk.
void FinishContent(std::FILE* file, LoadResult& result);
LoadResult BuildContent(std::FILE* file);

// The record that failed its checksum, and the record in which a ':' fell on a low digit;
// one pass of the scan can find both, the second in the record after the first.
struct ScanReport {
  std::optional<long> checksum_error_line;  // "** Checksum error on line %ld"
  std::optional<long> record_error_line;    // "** Error on line %ld", printed after the above
};

inline bool HasError(const ScanReport& report) {
  return report.checksum_error_line || report.record_error_line;
}

// content holds at least n + 2 bytes, zero from n on.
ScanReport BuildScanReport(const char* content, int n);

// The test is on the character as a signed 8-bit value: bytes 0x80 to 0xFF and EOF fail it.
constexpr bool validbyte(signed char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == ':';
}
// 0-15 for an upper-case hex digit, -1 for anything else: validbyte's characters but the mark.
constexpr int HexDigitValue(signed char c) {
  if (!validbyte(c) || c == ':') return -1;
  return c <= '9' ? c - '0' : c - 'A' + 10;
}
signed char text2num(char high, char low);
