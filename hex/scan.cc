// The record scan: digits come in pairs between record marks, and each record's bytes sum
// to zero modulo 256. The scan does not interpret record fields.
#include <array>
#include <cstdio>

#include "hex/hex_core.h"

namespace {

constexpr std::array<signed char, 256> MakeDigitValues() {
  std::array<signed char, 256> value{};
  for (int c = 0; c < 256; ++c) {
    value[c] = static_cast<signed char>(HexDigitValue(static_cast<signed char>(c)));
  }
  return value;
}
// Looked up, not tested: in a file's data, digit and letter come as good as at random, and a
// branch between them is mispredicted so often that it set the pace of the whole scan.
constexpr std::array<signed char, 256> kDigitValue = MakeDigitValues();

// 0-15 for an upper-case hex digit, -1 for anything else.
int DigitValue(char c) {
  return kDigitValue[static_cast<unsigned char>(c)];
}

bool SumIsZero(int sum) {
  return (sum & 0xFF) == 0;
}

}  // namespace

signed char text2num(char high, char low) {
  int h = DigitValue(high);
  int l = DigitValue(low);
  if (h < 0 || l < 0) return 0;
  return static_cast<signed char>(static_cast<unsigned char>(h * 16 + l));
}

// Indexes at or past n read the buffer's zero bytes, which count 0: a digit left without a
// partner at the end adds nothing, and content ending in ':' reads index n + 1.
ScanReport BuildScanReport(const char* content, int n) {
  // Kept in locals and returned at the end: written straight into the returned report, the
  // record numbers cost the scan of a 1 MiB file some 8% more instructions.
  std::optional<long> checksum_error;
  std::optional<long> record_error;
  bool flagged = false;  // the pass that flags runs to its end, and no pass follows
  int p = 0;
  int sum = 0;
  long record = 1;
  while (p < n) {
    char high = content[p++];
    if (high == ':') {
      if (!SumIsZero(sum)) {
        checksum_error = record;
        flagged = true;
      }
      sum = 0;
      ++record;
      high = content[p++];
    }
    char low = content[p++];
    if (low == ':') {
      record_error = record;
      flagged = true;
    }
    sum += text2num(high, low);
    if (flagged) break;
  }
  if (!flagged && !SumIsZero(sum)) checksum_error = record;
  return {checksum_error, record_error};
}

bool ScanHex(const Content& content, std::FILE* out) {
  ScanReport report = BuildScanReport(content.data.get(), content.n);
  if (report.checksum_error_line)
    std::fprintf(out, kChecksumErrorLine, *report.checksum_error_line);
  if (report.record_error_line) std::fprintf(out, kRecordErrorLine, *report.record_error_line);
  return HasError(report);
}
