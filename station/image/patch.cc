// The image's records read as skarn sends them, mapped onto the memory they fill, and the
// serial number written into the digits that hold it.
#include "station/image/patch.h"

#include <cstdio>

#include "hex/hex_core.h"

namespace station {

namespace {

// Upper case only: validbyte counts no lower-case letter, so a digit written as 'a' would drop out
// of its record when the image is read.
constexpr char kHexDigits[] = "0123456789ABCDEF";
// A data record's first data byte, after its length, address (two bytes) and type.
constexpr size_t kDataStart = 4;

enum RecordType : int {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegment = 0x02,
  kExtendedLinear = 0x04,
};

// digits holds the text position of each hex digit of the record, so line ends and other skipped
// characters between them do no harm. Byte n needs 2n + 2 entries; callers make sure of that.
int ByteAt(std::string_view text, const std::vector<size_t>& digits, size_t byte) {
  return HexDigitValue(text[digits[2 * byte]]) * 16 + HexDigitValue(text[digits[2 * byte + 1]]);
}

void PutByte(std::string& text, const std::vector<size_t>& digits, size_t byte, int value) {
  text[digits[2 * byte]] = kHexDigits[(value >> 4) & 0xF];
  text[digits[2 * byte + 1]] = kHexDigits[value & 0xF];
}

// For 0x1234 in 4 bytes, least significant first, index 0 gives 0x34 and index 1 gives 0x12;
// big-endian, index 2 gives 0x12 and index 3 gives 0x34.
int SerialByte(uint64_t number, const SerialPlace& place, int index) {
  int shift = 8 * (place.big_endian ? place.bytes - 1 - index : index);
  return static_cast<int>((number >> shift) & 0xFF);
}

// Where the extended address records have put the records that follow: a segment base, whose
// records wrap within their 64 KiB (also the state before any such record), or a linear one.
struct Base {
  uint64_t address = 0;
  bool linear = false;
};

// The byte of a data record (counted from its length byte) that holds memory address target.
std::optional<size_t> ByteHolding(const Base& base, uint64_t offset, uint64_t length,
                                  uint64_t target) {
  // Tested before the unsigned subtraction, which would otherwise wrap to a huge distance.
  if (target < base.address) return std::nullopt;
  uint64_t within = target - base.address;
  if (base.linear) {
    if (within < offset || within - offset >= length) return std::nullopt;
    return kDataStart + (within - offset);
  }
  if (within >= 0x10000) return std::nullopt;
  // The mask carries a record over the end of its segment: with offset 0xFFFE, length 4 and within
  // 1, at is 3, the record's fourth data byte.
  uint64_t at = (within - offset) & 0xFFFF;
  if (at >= length) return std::nullopt;
  return kDataStart + at;
}

}  // namespace

// The longest text is "0x", 16 digits and the closing null, 19 characters, so the buffer never
// cuts it.
std::string AddressText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// One pass in file order, since an address record governs only the records after it. StartSerials
// plans before it opens the numbers file, so an image with no place for the number uses none up.
std::optional<PatchPlan> PlanPatch(std::string_view text, const SerialPlace& place,
                                   std::string& why) {
  if (place.bytes < 1 || place.bytes > kMaxSerialBytes) {
    why = "a serial number takes 1 to " + std::to_string(kMaxSerialBytes) + " bytes, not " +
          std::to_string(place.bytes);
    return std::nullopt;
  }
  // Written as a subtraction so that the test cannot overflow itself; past it, place.address +
  // index never wraps.
  if (place.address > UINT64_MAX - (place.bytes - 1)) {
    why =
        "the serial number's bytes at " + AddressText(place.address) + " run past the last address";
    return std::nullopt;
  }
  if (text.empty() || text[0] != ':') {
    why = "the image does not begin with ':'";
    return std::nullopt;
  }
  PatchPlan plan;
  plan.place = place;
  std::vector<bool> placed(place.bytes, false);
  Base base;
  std::vector<size_t> digits;
  size_t at = 1;  // past the record's ':'
  for (long number = 1;; ++number) {
    digits.clear();
    for (; at < text.size() && text[at] != ':'; ++at)
      if (validbyte(text[at])) digits.push_back(at);
    // No further ':' follows, so this record is the text's last; a text without an end-of-file
    // record stops here.
    bool last = at >= text.size();
    ++at;
    // The text may end with a mark, as the closing ':' skarn sends.
    if (last && digits.empty()) break;
    size_t bytes = digits.size() / 2;
    // The 5 bytes besides the data are length, address (two), type and checksum: ":0100000012ED"
    // has 6 bytes and length byte 1. The size tests come first, so ByteAt never reads past digits.
    if (digits.size() % 2 != 0 || bytes < 5 || ByteAt(text, digits, 0) + 5u != bytes) {
      why = "record " + std::to_string(number) + " is not a whole record (" +
            std::to_string(digits.size()) + " hex digits" +
            (digits.size() >= 2 ? ", length byte " + std::to_string(ByteAt(text, digits, 0))
                                : std::string()) +
            ")";
      return std::nullopt;
    }
    int type = ByteAt(text, digits, 3);
    uint64_t length = bytes - 5;
    if (type == kEndOfFile) break;
    if (type == kExtendedSegment || type == kExtendedLinear) {
      if (length != 2) {
        why = "record " + std::to_string(number) + " is an extended address record of " +
              std::to_string(length) + " data bytes, not 2";
        return std::nullopt;
      }
      uint64_t value = uint64_t(ByteAt(text, digits, 4)) << 8 | ByteAt(text, digits, 5);
      // Both kinds replace the base outright: linear 0x0001 and segment 0x1000 each give 0x10000,
      // but only the segment wraps.
      base = type == kExtendedLinear ? Base{value << 16, true} : Base{value << 4, false};
    } else if (type == kData) {
      uint64_t offset = uint64_t(ByteAt(text, digits, 1)) << 8 | ByteAt(text, digits, 2);
      bool touched = false;
      // Bytes already placed are looked for again, so that where records overlap each one gets the
      // number, whichever is written last.
      for (int index = 0; index < place.bytes; ++index) {
        std::optional<size_t> byte = ByteHolding(base, offset, length, place.address + index);
        if (!byte) continue;
        // Added once per record, at its first matching byte; the spots that follow share its
        // index.
        if (!touched) plan.records.push_back({number, digits});
        touched = true;
        plan.spots.push_back({plan.records.size() - 1, *byte, index});
        placed[index] = true;
      }
    }
    if (last) break;
  }
  for (int index = 0; index < place.bytes; ++index) {
    if (placed[index]) continue;
    why = "the serial number's byte at " + AddressText(place.address + index) + " (byte " +
          std::to_string(index + 1) + " of " + std::to_string(place.bytes) +
          ") lies in no data record of the image";
    return std::nullopt;
  }
  return plan;
}

std::optional<std::string> PatchImage(std::string_view text, const PatchPlan& plan, uint64_t number,
                                      std::string& why) {
  const SerialPlace& place = plan.place;
  if (!SerialFits(number, place.bytes)) {
    why = "serial number " + std::to_string(number) + " does not fit in " +
          std::to_string(place.bytes) + " bytes";
    return std::nullopt;
  }
  for (const TouchedRecord& record : plan.records) {
    // Positions rise within a record, so the last one being inside the text means all are.
    if (record.digits.empty() || record.digits.back() >= text.size()) {
      why = "the image is not the one the serial number's place was found in";
      return std::nullopt;
    }
  }
  // Digits are overwritten in place, so the plan's positions hold for the copy too, and the same
  // plan serves every board.
  std::string patched(text);
  for (const PatchSpot& spot : plan.spots)
    PutByte(patched, plan.records[spot.record].digits, spot.byte,
            SerialByte(number, place, spot.index));
  // Only after all spots are written, since one record may hold several of them.
  for (const TouchedRecord& record : plan.records) {
    size_t checksum = record.digits.size() / 2 - 1;
    int sum = 0;
    for (size_t byte = 0; byte < checksum; ++byte) sum += ByteAt(patched, record.digits, byte);
    // The low byte of the negated sum brings the record's total to zero modulo 256: a sum of 0x13
    // gives 0xED.
    PutByte(patched, record.digits, checksum, -sum & 0xFF);
  }
  // Read back as the board will take them: every touched record sums to zero and holds the
  // number's bytes where they belong.
  for (const TouchedRecord& record : plan.records) {
    int sum = 0;
    for (size_t byte = 0; byte < record.digits.size() / 2; ++byte)
      sum += ByteAt(patched, record.digits, byte);
    if ((sum & 0xFF) != 0) {
      why = "record " + std::to_string(record.number) + " fails its checksum once patched";
      return std::nullopt;
    }
  }
  // A matching checksum does not show that the right bytes were written, so they are compared one
  // by one.
  for (const PatchSpot& spot : plan.spots) {
    const TouchedRecord& record = plan.records[spot.record];
    if (ByteAt(patched, record.digits, spot.byte) != SerialByte(number, place, spot.index)) {
      why = "record " + std::to_string(record.number) + " does not hold the serial number";
      return std::nullopt;
    }
  }
  return patched;
}

}  // namespace station
