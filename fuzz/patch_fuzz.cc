// Feeds the serial patcher a place and an image: the input's first 16 bytes choose the place
// and the number, the rest is the image's text. A small model of a board's memory, read by
// Intel's rules (a data record's offset wraps within 64 KiB under an extended segment address
// record, or none, and runs on under an extended linear one), decides what must happen: the
// number's bytes at the address and nothing else changed, every record touched summing to
// zero, and a refusal only where the model cannot place the number either.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "station/image/patch.h"

namespace {

using namespace station;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

int Digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The image as a board takes it: only '0'-'9', 'A'-'F' and ':' count.
struct Record {
  std::vector<size_t> digits;  // where each hex digit is in the text
  std::vector<int> bytes;
};
struct Model {
  bool whole = true;  // every record up to the end-of-file record has its length
  std::vector<Record> records;
  std::map<uint64_t, int> memory;
  std::map<uint64_t, std::vector<size_t>> holders;  // address: the records holding it
};

Model Read(std::string_view text) {
  Model model;
  std::vector<Record> records;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':')
      records.emplace_back();
    else if (Digit(text[i]) >= 0 && !records.empty())
      records.back().digits.push_back(i);
  }
  uint64_t base = 0;
  bool linear = false;
  for (Record& r : records) {
    if (r.digits.size() % 2 == 0)
      for (size_t k = 0; k < r.digits.size(); k += 2)
        r.bytes.push_back(Digit(text[r.digits[k]]) * 16 + Digit(text[r.digits[k + 1]]));
    if (r.digits.empty() && &r == &records.back()) break;  // a closing mark
    model.records.push_back(r);
    if (r.digits.size() % 2 != 0 || r.bytes.size() < 5 ||
        size_t(r.bytes[0]) + 5 != r.bytes.size()) {
      model.whole = false;
      break;
    }
    int type = r.bytes[3];
    uint64_t offset = uint64_t(r.bytes[1]) << 8 | uint64_t(r.bytes[2]);
    if (type == 1) break;
    if (type == 2 || type == 4) {
      if (r.bytes[0] != 2) {
        model.whole = false;
        break;
      }
      uint64_t value = uint64_t(r.bytes[4]) << 8 | uint64_t(r.bytes[5]);
      base = type == 4 ? value << 16 : value << 4;
      linear = type == 4;
    } else if (type == 0) {
      for (int k = 0; k < r.bytes[0]; ++k) {
        uint64_t address = linear ? base + offset + k : base + ((offset + k) & 0xFFFF);
        model.memory[address] = r.bytes[4 + k];
        model.holders[address].push_back(model.records.size() - 1);
      }
    }
  }
  return model;
}

uint64_t Get(const uint8_t* data, int n) {
  uint64_t value = 0;
  for (int k = 0; k < n; ++k) value = value << 8 | data[k];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 16, size - 16);
  Model before = Read(text);
  SerialPlace place;
  place.bytes = 1 + data[0] % kMaxSerialBytes;
  place.big_endian = data[0] & 0x80;
  uint64_t number = Get(data + 1, 8);
  if (place.bytes < 8) number &= (uint64_t(1) << (8 * place.bytes)) - 1;
  // Mostly an address near the image's memory, or 64 KiB away from it, where an offset
  // that wraps would land; else any at all.
  uint64_t chooser = Get(data + 9, 7);
  if (!before.memory.empty() && (data[0] & 0x40) == 0) {
    auto at = before.memory.begin();
    std::advance(at, (chooser >> 8) % before.memory.size());
    static constexpr int64_t kAway[] = {0, 0x10000, -0x10000, 0x20000};
    place.address = at->first + int8_t(chooser & 0xFF) % 9 + kAway[(data[0] >> 4) & 3];
  } else {
    place.address = chooser << 8 | data[0];
  }

  std::string why;
  std::optional<PatchPlan> plan = PlanPatch(text, place, why);
  bool placeable = !text.empty() && text[0] == ':' && before.whole &&
                   place.address <= UINT64_MAX - uint64_t(place.bytes - 1);
  for (int k = 0; placeable && k < place.bytes; ++k)
    placeable = before.memory.count(place.address + k) > 0;
  Check(plan.has_value() == placeable, plan ? "placed where no memory is" : "refused a place");
  if (!plan) return 0;

  std::optional<std::string> patched = PatchImage(text, *plan, number, why);
  Check(patched.has_value(), "a planned patch failed");
  Check(patched->size() == text.size(), "the image changed size");
  Model after = Read(*patched);
  // The number's bytes at the address, the rest of the memory as it was.
  std::map<uint64_t, int> expected = before.memory;
  for (int k = 0; k < place.bytes; ++k) {
    int shift = 8 * (place.big_endian ? place.bytes - 1 - k : k);
    expected[place.address + k] = int((number >> shift) & 0xFF);
  }
  Check(after.memory == expected, "the memory is not the image's with the number in place");
  // Only data and checksum digits of the records holding the number changed, and each of
  // those records sums to zero.
  std::vector<bool> touched(before.records.size(), false);
  for (int k = 0; k < place.bytes; ++k)
    for (size_t r : before.holders[place.address + k]) touched[r] = true;
  std::vector<bool> may_change(text.size(), false);
  for (size_t r = 0; r < before.records.size(); ++r) {
    if (!touched[r]) continue;
    const Record& record = after.records[r];
    int sum = 0;
    for (int b : record.bytes) sum += b;
    Check((sum & 0xFF) == 0, "a patched record's checksum is wrong");
    for (size_t d = 8; d < record.digits.size(); ++d) may_change[record.digits[d]] = true;
  }
  for (size_t i = 0; i < text.size(); ++i)
    if ((*patched)[i] != text[i]) Check(may_change[i], "a character outside the number's records");
  return 0;
}
