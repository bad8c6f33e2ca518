// The station's edges: the image, the skarn it runs, the processes, the record file.
//
//   CheckImage    loads and checks the image as skarn does, printing skarn's own lines
//                 when it is refused.
//   FindSkarn     the skarn to run: beside this program, else on PATH.
//   SpawnSkarn    starts skarn FILE PORT in a process group of its own, its output
//                 through a pipe.
//   OpenRecord    the record file, refused unless it is a regular file or a new one.
//   AppendRecord  one record line, whole, on a fresh line of the O_APPEND record, under the
//                 file's lock, then flushed; or why not.
//   RunStation    the loop over the uploads (run.cc); returns the exit status.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "station/core.h"

// A file skarn refuses gets skarn's own lines, on the streams skarn prints them on, and
// why stays empty: they are the answer. why tells what failed in the station itself.
std::optional<Image> CheckImage(const std::string& path, std::string& why);
std::optional<std::string> FindSkarn(const std::optional<std::string>& given, std::string& why);
// The signals the station blocks and takes through a signalfd; skarn gets them back, with
// SIGPIPE (ignored here), at their defaults.
inline constexpr int kStationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH};
struct Child {
  pid_t pid = -1;
  int output = -1;  // non-blocking read end of skarn's standard output and error
};
// skarn is killed when the station ends, however it ends.
std::optional<Child> SpawnSkarn(const std::string& skarn, const std::string& image, int port,
                                std::string& why);
// The record file's descriptor, for appending: a regular file, made when it does not
// exist; refused otherwise (a FIFO, a device, a directory, a folder that is missing or not
// writable).
std::optional<int> OpenRecord(const std::string& path, std::string& why);
// false when the line was not kept: not written whole (a full disk, an I/O error; what was
// written of it is cut off again) or not flushed to disk. why: "No space left on device",
// "short write, 812 of 1024 bytes: No space left on device", "cannot flush to disk:
// Input/output error"; errno is left as the failed call set it.
bool AppendRecord(int fd, const std::string& line, std::string& why);
int RunStation(const Options& options, const Image& image, const std::string& skarn, int record_fd);
