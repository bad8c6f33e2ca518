// The image the station flashes, checked once before any upload, and each board's own copy.
//
//   CheckImage       loads and checks the image as skarn does, printing skarn's own lines
//                    when it is refused.
//   BoardImageFor    the next serial number and the board's sealed image holding it.
//   CloseBoardImage  the board's copy let go once its skarn has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "station/image/serials.h"

namespace station {

struct Image {
  std::string path;  // as given
  std::string sha256;
  long bytes = 0;
  // What skarn is given: a sealed copy of the bytes checked and digested, so every board
  // gets the image the records name even if the file is replaced while the station runs.
  std::string upload_path;
};

// A file skarn refuses gets skarn's own lines, on the streams skarn prints them on, and why
// the station's own words for it: "cannot use the image fw.hex: No such file or directory".
// why also tells what failed in the station itself.
std::optional<Image> CheckImage(const std::string& path, std::string& why);

// A board's own image, for skarn: a sealed in-memory copy reached through upload_path.
struct BoardImage {
  uint64_t serial = 0;
  std::string sha256;  // of the bytes the board is sent
  std::string upload_path;
  int fd = -1;
};
std::optional<BoardImage> BoardImageFor(SerialNumbers& serials, std::string& why);
void CloseBoardImage(BoardImage& image);

}  // namespace station
