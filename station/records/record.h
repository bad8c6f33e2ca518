// The station's record lines: one upload as one line of JSON, in record/record.h's format.
//
//   RecordJson       the line at an upload's end, from its row.
//   RecordStartJson  the line at its start.
#pragma once

#include <string>

#include "station/image/image.h"
#include "station/rows/row.h"

namespace station {

// The end line of the row's upload, ended (its outcome set); ends in '\n'.
std::string RecordJson(const Row& row, const Image& image, const std::string& host);
// The start line, written when the upload starts: no end, outcome or duration yet.
std::string RecordStartJson(const Row& row, const Image& image, const std::string& host);

}  // namespace station
