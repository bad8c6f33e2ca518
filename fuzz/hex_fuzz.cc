// Feeds arbitrary bytes through the load and the record scan, as a file would come in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hex/hex_core.h"

namespace {

// fuzz/run checks from the line printed at exit that its long phase really went past the
// load's first read block.
size_t inputs = 0, past_block = 0, longest = 0;

void ReportLengths() {
  std::fprintf(stderr, "hex_fuzz: %zu of %zu inputs longer than 1 + %zu bytes, the longest %zu\n",
               past_block, inputs, kReadBlock, longest);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The characters the load must keep: what follows the first byte, filtered.
std::string Filtered(const uint8_t* data, size_t size) {
  std::string kept;
  for (size_t i = 1; i < size; ++i)
    if (validbyte(static_cast<signed char>(data[i]))) kept.push_back(char(data[i]));
  return kept;
}

void CheckScan(const Content& content) {
  ScanReport full = BuildScanReport(content.data.get(), content.n);

  // The scan may read two places past the content and no further: in a buffer with exactly
  // that much room any read beyond shows under the address sanitizer. It must also agree.
  std::unique_ptr<char[]> tight(new char[size_t(content.n) + 2]());
  std::memcpy(tight.get(), content.data.get(), size_t(content.n));
  ScanReport again = BuildScanReport(tight.get(), content.n);
  Check(full.checksum_error_line == again.checksum_error_line &&
            full.record_error_line == again.record_error_line,
        "scan depends on bytes past n + 1");

  long marks = 0;
  for (int i = 0; i < content.n; ++i) marks += content.data[i] == ':';
  for (const auto& line : {full.checksum_error_line, full.record_error_line})
    Check(!line || (*line >= 1 && *line <= marks + 1), "record number out of range");
  if (full.checksum_error_line && full.record_error_line)
    Check(*full.record_error_line == *full.checksum_error_line + 1,
          "two lines from one pass must name consecutive records");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(ReportLengths);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ++inputs;
  past_block += size > 1 + kReadBlock;
  if (size > longest) longest = size;
  uint8_t none = 0;
  std::FILE* file = fmemopen(size ? const_cast<uint8_t*>(data) : &none, size, "r");
  if (!file) Fail("fmemopen");
  // An in-memory stream measures right and reads without fault: only the first byte decides.
  const bool hex = size > 0 && data[0] == ':';
  LoadResult result = BeginContent(file);
  Check(result.status == (hex ? LoadStatus::kOk : LoadStatus::kNotHex), "first step");
  if (result.status == LoadStatus::kOk) FinishContent(file, result);
  std::fclose(file);
  Check(result.status == (hex ? LoadStatus::kOk : LoadStatus::kNotHex), "load status");
  if (result.status != LoadStatus::kOk) return 0;

  const Content& content = result.content;
  Check(content.data != nullptr, "no buffer");
  Check(content.capacity == long(size) + kContentSlack, "capacity");
  Check(content.n >= 0 && content.n <= content.capacity - kContentSlack, "count");
  for (long i = content.n; i < content.capacity; ++i)
    Check(content.data[i] == 0, "byte past the content not zero");
  for (int i = 0; i < content.n; ++i)
    Check(validbyte(static_cast<signed char>(content.data[i])), "content byte not kept");
  Check(std::string(content.data.get(), size_t(content.n)) == Filtered(data, size),
        "content is not the filtered file");

  CheckScan(content);
  return 0;
}
