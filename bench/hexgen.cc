/*
 * Builds HEX text of an exact length and derives the bytes its upload puts on the line.
 * MakeHexFile writes full records while enough room remains, then spreads the remainder over two
 * last data lines so that the end record lands on the requested size. Writer carries the growing
 * text and the generator state, so the data depends on the order of calls.
 */
#include "bench/hexgen.h"

#include <cstdio>
#include <vector>

#include "hex/hex_core.h"

namespace {

constexpr int kDataRecord = 16;
constexpr long kFullLine = 1 + 2 + 4 + 2 + 2 * kDataRecord + 2 + 2;  // with CR LF
constexpr long kAddressLine = 17;
constexpr long kEndLine = 13;
constexpr long kSegment = 0x10000;

struct Writer {
  std::string out;
  std::uint32_t state;

  std::uint8_t Next() {
    // xorshift32: cheap, and different for every seed.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<std::uint8_t>(state);
  }

  void Record(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t>& data,
              bool crlf) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                       static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    // The low byte of the negated sum: 02 00 00 04 00 01 adds up to 7, giving F9.
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    out += ':';
    char hex[3];
    for (std::uint8_t b : bytes) {
      std::snprintf(hex, sizeof hex, "%02X", b);
      out += hex;
    }
    out += crlf ? "\r\n" : "\n";
  }

  void Data(long& address, int length, bool crlf) {
    std::vector<std::uint8_t> data(length);
    for (auto& b : data) b = Next();
    Record(0x00, static_cast<std::uint16_t>(address), data, crlf);
    address += length;
  }

  // A data record of exactly `line` bytes: odd sizes end in CR LF, even sizes in LF.
  void DataLine(long& address, long line) {
    bool crlf = line % 2 == 1;
    // Besides its data a line has 11 characters and its ending: 45 gives (45 - 13) / 2 = 16 bytes,
    // 22 gives (22 - 12) / 2 = 5.
    Data(address, int((line - (crlf ? 13 : 12)) / 2), crlf);
  }
};

}  // namespace

std::string MakeHexFile(long size, std::uint32_t seed) {
  Writer w{{}, seed * 2654435761u + 1};
  w.out.reserve(size);
  long address = 0;
  long announced = 0;  // the segment base that the last address record set
  for (;;) {
    // Base 0 gets no record because announced starts at 0; at 0x10000 the second test keeps the
    // loop from repeating the address record.
    bool segment_due = address % kSegment == 0 && address != announced;
    long next = segment_due ? kAddressLine : kFullLine;
    long left = size - long(w.out.size());
    if (left - next < kEndLine + kFullLine) break;
    if (segment_due) {
      std::uint16_t upper = static_cast<std::uint16_t>(address / kSegment);
      w.Record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)},
               true);
      announced = address;
    } else {
      w.Data(address, kDataRecord, true);
    }
  }
  // 45 to 89 bytes are left before the end record: two lines of 22 to 45 bytes each.
  long rest = size - long(w.out.size()) - kEndLine;
  // With size 120, one full line leaves 75, so rest is 62 and both lines get 31 characters, 9 data
  // bytes each.
  long first = rest / 2;
  w.DataLine(address, first);
  w.DataLine(address, rest - first);
  w.Record(0x01, 0, {}, true);
  return w.out;
}

std::string WireBytes(const std::string& file) {
  std::string wire = ":";
  bool first_mark = true;
  for (char c : file) {
    bool kept = validbyte(c);
    if (!kept) continue;
    // The ':' already in wire stands for the file's first mark; later marks stay.
    if (c == ':' && first_mark) {
      first_mark = false;
      continue;
    }
    wire += c;
  }
  wire += ':';
  return wire;
}
