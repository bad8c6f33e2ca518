// The station's record lines: one upload as one line of JSON, in record/record.h's format.
//
//   RecordJson       the line at an upload's end.
//   RecordStartJson  the line at its start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "station/image/image.h"
#include "station/rows/clock.h"

namespace station {

struct Record {
  int port = 0;
  std::string node;
  std::optional<std::string> device;
  std::string outcome;
  WallTime started;
  WallTime ended;
  double percent = 0;  // the last percentage skarn showed, 0 before any
  // Why the node could not be opened (DiagnoseNode), apart from skarn's own outcome line.
  std::optional<std::string> diagnosis = std::nullopt;
  // The upload's duration from the steady clock; without it, ended - started.
  std::optional<double> seconds = std::nullopt;
  std::optional<uint64_t> serial = std::nullopt;           // when serial numbers are on
  std::optional<std::string> board_sha256 = std::nullopt;  // the image the board received
  std::optional<std::string> adapter = std::nullopt;       // the socket's adapter's identity
};
// The end line of an upload; ends in '\n'.
std::string RecordJson(const Record& record, const Image& image, const std::string& host);
// The start line, written when the upload starts: no end, outcome or duration yet.
std::string RecordStartJson(const Record& record, const Image& image, const std::string& host);

}  // namespace station
