// Feeds arbitrary bytes through the report's reading of a whole stream, as a record file
// would come in: lines, gzip members, the 64 KiB limit on a line, NUL runs.
//
// Besides the sanitizers' word, it holds the reading to three things: a stream read whole
// from a descriptor, read through a small buffer, and (plain) handed over in pieces of any
// size give the same report; no line is kept past the limit, however it is cut; and every
// line of a plain stream is counted once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report/reading.h"
#include "report/report.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

struct Run {
  report::ReportOptions options;
  report::Tally tally;
  report::Reading reading;
  Run() {
    reading.options = &options;
    reading.tally = &tally;
  }
};

// The lines of a plain stream as the reading must count them: each '\n' ends one, and a run
// of NUL bytes ends the one before it when it has any byte, as does the stream's end.
long LinesOf(const uint8_t* data, size_t size) {
  long lines = 0;
  size_t open = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      ++lines;
      open = 0;
    } else if (data[i] == 0) {
      lines += open > 0;
      open = 0;
    } else {
      ++open;
    }
  }
  return lines + (open > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("report-fuzz", MFD_CLOEXEC);
  static std::vector<char> block(report::kBlock);
  if (fd < 0) Fail("memfd_create");
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size) ||
      lseek(fd, 0, SEEK_SET) != 0)
    Fail("memfd write");

  Run whole;
  report::GzipRest rest;
  std::string why;
  bool ok = report::ReadStream(whole.reading, fd, block, rest, why);
  Check(ok || !why.empty(), "a failed reading says why");
  Check(whole.reading.partial.empty() && !whole.reading.overlong, "a line left open at the end");
  const report::Tally& t = whole.tally;
  Check(t.records + t.not_records + t.out_of_range <= whole.reading.lines,
        "more lines counted than read");
  std::string text = report::ReportText(report::Summarise(whole.tally));

  // Read again through a small buffer: the decompressed lines come in other pieces.
  Run small;
  std::vector<char> little(2 + (size ? data[size / 2] * 37u % 8192 : 0));
  report::GzipRest small_rest;
  if (lseek(fd, 0, SEEK_SET) != 0) Fail("memfd seek");
  Check(report::ReadStream(small.reading, fd, little, small_rest, why) == ok,
        "the reading's end differs by the buffer");
  Check(small.reading.lines == whole.reading.lines && small_rest.zeros == rest.zeros &&
            small_rest.other == rest.other,
        "lines differ by the buffer");
  Check(report::ReportText(report::Summarise(small.tally)) == text,
        "the report differs by the buffer");

  bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (gzip) return 0;
  Check(ok && rest.zeros == 0 && rest.other == 0, "a plain stream read as gzip");
  Check(whole.reading.lines == LinesOf(data, size), "lines miscounted");

  // The same bytes in pieces whose sizes the input's own bytes choose.
  Run pieces;
  size_t at = 0, step = size ? data[size - 1] % 7 : 0;
  while (at < size) {
    size_t n = std::min(size - at, size_t(1) << (data[at] % 3 + step) % 17);
    report::TakeBytes(pieces.reading,
                      std::string_view(reinterpret_cast<const char*>(data) + at, n));
    Check(pieces.reading.partial.size() <= record::kMostRecordLine, "a line kept past the limit");
    at += n;
  }
  report::EndStream(pieces.reading);
  Check(pieces.reading.lines == whole.reading.lines, "lines differ by how the bytes came");
  Check(report::ReportText(report::Summarise(pieces.tally)) == text,
        "the report differs by how the bytes came");
  return 0;
}
