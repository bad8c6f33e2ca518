// Serial numbers: every board gets a number of its own, patched into its own sealed copy of
// the image, and no number is handed out twice.
//
//   ParseSerialRange    "FIRST-LAST" (decimal, 64 bits unsigned) into a range.
//   ParseSerialAddress  "0x1F000" or "126976" into an address.
//   StartSerials        before anything starts: where the number goes in the image, and the
//                       numbers file opened (made with the range when new) and checked.
//   TakeSerial          the next number, under the file's lock, written and synced to the file
//                       before it is handed out; TakeSerials the next few at once, for a
//                       batch that starts together. Neither waits for a lock another holds.
//   ReserveSerials      numbers taken at once for the boards about to start, which
//                       BoardImageFor (image.h) hands out before it takes more.
//
// The numbers file is text: a first line `skarn-station serial numbers FIRST-LAST`, then every
// number handed out, in order, one a line, each appended and synced before its board is
// flashed. A line cut short by a crash was never handed out, and is cut off at the next take.
// Stations sharing a file take turns under its flock. A file that is not whole so (empty,
// headless, a line out of the range or not above the one before, shorter than it was) is
// refused, naming the line: numbers may have gone out twice already.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "station/image/patch.h"

namespace station {

struct SerialRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const SerialRange&) const = default;
};

// The command line's serial options; serial numbers are on when file is set.
struct SerialOptions {
  std::optional<std::string> file = std::nullopt;   // --serials FILE
  std::optional<SerialRange> range = std::nullopt;  // --serial-range FIRST-LAST
  std::optional<uint64_t> address = std::nullopt;   // --serial-at ADDRESS
  int bytes = kDefaultSerialBytes;                  // --serial-bytes N
  bool big_endian = false;                          // --serial-big-endian
};

std::optional<SerialRange> ParseSerialRange(std::string_view text, std::string& why);
std::optional<uint64_t> ParseSerialAddress(std::string_view text, std::string& why);
std::optional<int> ParseSerialBytes(std::string_view text, std::string& why);
// The options together: the file, range and address given (or none of them and no other
// serial option), and the whole range fitting the bytes.
bool CheckSerialOptions(const SerialOptions& options, std::string& why);

// What has been read of a numbers file: its whole lines, every one checked.
struct SerialLines {
  uint64_t lines = 0;            // the first line among them
  std::optional<uint64_t> last;  // the last number handed out
  uint64_t end = 0;              // where the whole lines end
};
// Reads the whole lines of text, the file's bytes from read.end on (to its end when at_end),
// into read, checking each: the first line names range, every other is a number of range
// above the one before. At the end of the file, what follows the last whole line may be
// only the digits and zeros a take cut short by a crash leaves. Otherwise why says which
// line of the file at path is wrong, and read holds the lines before it.
bool ReadSerialText(std::string_view text, bool at_end, const std::string& path, SerialRange range,
                    SerialLines& read, std::string& why);

// The numbers file, open and locked only while a number is taken.
struct SerialFile {
  int fd = -1;
  std::string path;
  SerialRange range;
  bool used_up = false;  // the last number of the range has been handed out
  bool busy = false;     // the last take found the lock held by another: try again later
  SerialLines read;      // each take reads on from there: what other stations took
};

// A file that does not exist is made whole with the range as its first line (through a
// temporary file put in its place, synced with its folder); any other file must be a numbers
// file of the same range, every line of it right. An empty one is refused: a station never
// leaves one, and the numbers it held may have gone out.
std::optional<SerialFile> OpenSerialFile(const std::string& path, SerialRange range,
                                         std::string& why);
// On a used-up range, nothing is taken: used_up is set and why says so. A take never waits
// for the lock: while another holds it, nothing is taken and busy is set.
std::optional<uint64_t> TakeSerial(SerialFile& file, std::string& why);
// Whether a take would find the lock free now: a look that takes nothing.
bool SerialsFree(const SerialFile& file);
struct SerialBlock {
  uint64_t first = 0;
  uint64_t count = 0;
};
// count numbers (fewer where the range ends, at most a station's ports, kMaxPorts) in one
// synced write.
std::optional<SerialBlock> TakeSerials(SerialFile& file, uint64_t count, std::string& why);

struct SerialNumbers {
  SerialFile file;
  PatchPlan plan;
  std::string base;      // the image's bytes, as checked
  SerialBlock reserved;  // taken and not yet handed out
};
// image_path is the sealed copy the image check made.
std::optional<SerialNumbers> StartSerials(const SerialOptions& options,
                                          const std::string& image_path, std::string& why);

// One sync for a batch: its boards' numbers taken before the first starts. On failure nothing
// is reserved, and each board takes its own.
bool ReserveSerials(SerialNumbers& serials, uint64_t count, std::string& why);

}  // namespace station
