// The record file as a running station keeps it: followed when it is rotated, appended to
// without ever holding up the loop, and closed for the uploads a station before left open.
//
//   OpenRecord       the record file, refused unless it is a regular file or a new one.
//   AppendRecord     one record line, whole, on a fresh line of the O_APPEND record, under the
//                    file's lock, then flushed; or why not.
//   OpenRecordFile   the file at path, for appending (OpenRecord's rules).
//   QueueRecord      a line: appended at once when the file's lock is free, else queued;
//                    RetryRecords tries the queue again from the loop, and a line whose
//                    lock stays held goes without it once kRecordLockWait is over. Lines
//                    go in the order they came. Each returns the lines it finished, with
//                    whether they were kept (written whole and flushed).
//   NextRetry        when the queue wants trying again, for the loop's poll.
//   CloseDeadStarts  at start-up, before any upload, on a record kept before its state
//                    folder (recordstate.h) was: reads the whole file, and appends an end
//                    line for every start line of this host that has none, the mark of an
//                    upload whose station ended before it did.
//   FollowRecord     the open file still the one at the path, or the path's opened instead.
// Before each append the path is looked at: when it no longer names the open file (moved
// aside by logrotate, removed), the file at the path is opened, made when missing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "station/rows/clock.h"

namespace station {

// The record file's descriptor, for appending: a regular file, made when it does not
// exist; refused otherwise (a FIFO, a device, a directory, a folder that is missing or not
// writable).
std::optional<int> OpenRecord(const std::string& path, std::string& why);
// false when the line was not kept: not written whole (a full disk, an I/O error; what was
// written of it is cut off again) or not flushed to disk. why: "No space left on device",
// "short write, 812 of 1024 bytes: No space left on device", "cannot flush to disk:
// Input/output error"; errno is left as the failed call set it. Without flush, a line written
// whole is kept, and left for the system to put on the disk.
bool AppendRecord(int fd, const std::string& line, std::string& why, bool flush = true);

// Stations hold the lock for one write; whatever holds it longer (a person's flock(1)) only
// delays a line this long, after which it is appended without the lock, in one write.
inline constexpr std::chrono::milliseconds kRecordLockWait{1000};
// How often a queued line tries the lock again.
inline constexpr std::chrono::milliseconds kRecordLockRetry{10};

struct QueuedLine {
  std::string line;
  size_t tag = 0;  // the caller's: which upload it ends
  SteadyTime since;
};

struct AppendResult {
  size_t tag = 0;
  bool kept = false;
  std::string why;        // when not kept: AppendRecord's reasons, or the reopen's
  bool unlocked = false;  // written without the lock, another having held it too long
  std::string holder;     // then who held it: "held by pid 4242 (flock)"
};

class RecordFile {
 public:
  RecordFile() = default;
  RecordFile(RecordFile&& other) noexcept;
  RecordFile& operator=(RecordFile&& other) noexcept;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  std::string path;
  int fd = -1;
  std::deque<QueuedLine> queue;
};

std::optional<RecordFile> OpenRecordFile(const std::string& path, std::string& why);
std::vector<AppendResult> QueueRecord(RecordFile& file, std::string line, size_t tag,
                                      SteadyTime now);
std::vector<AppendResult> RetryRecords(RecordFile& file, SteadyTime now);
std::optional<SteadyTime> NextRetry(const RecordFile& file, SteadyTime now);
// This machine's name, as the record's "host" holds it.
std::string HostName();
// closed: the port of each upload it closed; highest_serial: the highest serial number of
// this host's lines. false, with why, when the file cannot be read or a line not written.
bool CloseDeadStarts(RecordFile& file, const std::string& host, WallTime now,
                     std::vector<int>& closed, std::optional<uint64_t>& highest_serial,
                     std::string& why);
// why: "cannot open the record file uploads.jsonl again: ..."
bool FollowRecord(RecordFile& file, std::string& why);

}  // namespace station
