// A serial number placed into a HEX image: each board's image is the base image with N bytes
// of its memory replaced and the checksums of the records holding them made right again. The
// image is read as skarn reads it: only '0'-'9', 'A'-'F' and ':' count (validbyte), so the
// records mapped here are exactly the records a board receives, and a patch writes only over
// such characters, never moving one.
//
//   PlanPatch     where the N bytes at an address of the image's memory lie in its text, as
//                 the extended segment (02) and extended linear (04) address records place
//                 it; or why they cannot be placed there.
//   PatchImage    the image with a number in those bytes, the checksums of the records
//                 touched made right, and each of those records checked again; or why not.
//   SerialFits    whether a number fits in N bytes.
//   AddressText   an address as people write it: "0x1F000".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

inline constexpr int kMaxSerialBytes = 8;
// A serial number's width when none is given.
inline constexpr int kDefaultSerialBytes = 4;

// Where a serial number goes: N bytes at an address, least significant first unless big-endian.
struct SerialPlace {
  uint64_t address = 0;
  int bytes = kDefaultSerialBytes;  // 1 to kMaxSerialBytes
  bool big_endian = false;
};

// A data record that holds some of the number's bytes.
struct TouchedRecord {
  long number = 0;             // counted from 1 in file order, as skarn's scan counts them
  std::vector<size_t> digits;  // where each of its hex digits is in the text, length to checksum
};
// One of the number's bytes in one record (a byte that two records both hold is in both).
struct PatchSpot {
  size_t record = 0;  // in PatchPlan::records
  size_t byte = 0;    // the record's byte: 4 is its first data byte
  int index = 0;      // which of the number's bytes, 0 at the address
};
struct PatchPlan {
  SerialPlace place;
  std::vector<TouchedRecord> records;
  std::vector<PatchSpot> spots;
};

// The text must begin with ':'. Every record up to the end-of-file record (01) must be whole
// (its length byte agreeing with its digits), and each of the N bytes must lie in a data
// record (00) before it.
std::optional<PatchPlan> PlanPatch(std::string_view text, const SerialPlace& place,
                                   std::string& why);
// text is the one the plan was made from; the result has its size.
std::optional<std::string> PatchImage(std::string_view text, const PatchPlan& plan, uint64_t number,
                                      std::string& why);

constexpr bool SerialFits(uint64_t number, int bytes) {
  return bytes >= kMaxSerialBytes || number >> (8 * bytes) == 0;
}

std::string AddressText(uint64_t address);

}  // namespace station
