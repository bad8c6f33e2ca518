// The station's files: the image it flashes and the record it keeps.
//
//   CheckImage    loads and checks the image as skarn does, printing skarn's own lines
//                 when it is refused.
//   OpenRecord    the record file, refused unless it is a regular file or a new one.
//   AppendRecord  one record line, whole, on a fresh line of the O_APPEND record, under the
//                 file's lock, then flushed; or why not.
#pragma once

#include <optional>
#include <string>

#include "station/core.h"

// A file skarn refuses gets skarn's own lines, on the streams skarn prints them on, and
// why stays empty: they are the answer. why tells what failed in the station itself.
std::optional<Image> CheckImage(const std::string& path, std::string& why);
// The record file's descriptor, for appending: a regular file, made when it does not
// exist; refused otherwise (a FIFO, a device, a directory, a folder that is missing or not
// writable).
std::optional<int> OpenRecord(const std::string& path, std::string& why);
// false when the line was not kept: not written whole (a full disk, an I/O error; what was
// written of it is cut off again) or not flushed to disk. why: "No space left on device",
// "short write, 812 of 1024 bytes: No space left on device", "cannot flush to disk:
// Input/output error"; errno is left as the failed call set it.
bool AppendRecord(int fd, const std::string& line, std::string& why);
