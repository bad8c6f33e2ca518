// skarn-report's reading of a stream of record lines, a file, standard input or gzip data
// (decompressed in-process with zlib), into the tally:
//
//   ReadStream   a whole stream from a descriptor: gzip or not, then its lines.
//   TakeBytes    the next bytes of a stream's lines; EndStream its last line.
//   ReadSome     up to a number of bytes from a descriptor, fewer only at its end.
//
// A line longer than record::kMostRecordLine is not a record, and is kept only by its first
// kSampleBytes: memory does not grow with a line's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"
#include "report/report.h"
#include "report/serials.h"

namespace report {

// The size of a read, and of the buffer ReadStream is given.
inline constexpr size_t kBlock = 1 << 20;
// How much of a file that holds no record is shown.
inline constexpr size_t kSampleBytes = 40;

// A stream's reading: where its lines go, and what it has of the line not yet ended.
struct Reading {
  const ReportOptions* options = nullptr;
  Tally* tally = nullptr;
  SerialTally serials;
  std::optional<SerialLookup> lookup;  // with --serial
  record::RecordLine fields;
  std::string scratch;
  std::string partial;  // a line not yet ended
  bool overlong = false;
  // The file being read: its lines, how many were not records, and the first of those.
  long lines = 0;
  long not_records = 0;
  std::string first_not_record;
};

// What a gzip file held besides its members, told once and ignored.
struct GzipRest {
  uint64_t zeros = 0;
  uint64_t other = 0;
};

// One stream from fd, block (kBlock bytes) its buffer: a gzip stream of one member or more
// (as log rotation makes them), told by its first two bytes, or lines as they are. The
// lines before a cut, a damaged member or a failed read are counted; false with why.
// rest gets what followed the last gzip member. The counts of the stream's own lines start
// from nothing.
bool ReadStream(Reading& r, int fd, std::vector<char>& block, GzipRest& rest, std::string& why);

// Bytes of the stream. A run of NUL bytes, which a crash leaves where the end of a file had
// not been written, ends the line before it and is no line itself: no record holds a NUL, and
// the record after the run is read.
void TakeBytes(Reading& r, std::string_view bytes);
// The last line of a stream, when it has no line end.
void EndStream(Reading& r);

// Reads up to size bytes, fewer only at the end; nullopt with errno set when a read fails.
std::optional<size_t> ReadSome(int fd, char* into, size_t size);

}  // namespace report
