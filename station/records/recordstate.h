// The record's state: what a station that ends without a word (a kill, a power cut) leaves
// for the next one, kept apart from the record so that no rotation moves it and no start
// has to read the record through.
//
// It is a folder beside the record, named after it with a leading dot (.uploads.jsonl.state
// for uploads.jsonl), so that logrotate's globs, which skip dot files, never take it. It
// holds a small file per host and port, appended to and flushed before the step it guards:
//   - a port's start line, as the record has it, once that line is on the record's disk and
//     before skarn runs;
//   - "end STARTED" (its start's time, in milliseconds since the epoch), once the upload's end
//     line is on the record's disk; not flushed itself, since the record's tail, which the
//     next start reads, holds that end line when a power cut takes the note;
//   - "serial N", the highest serial number the port has recorded, when the file is made
//     anew (it is, from that and its open start, once it has grown past kStateCompactAt).
// A start without its "end" is an upload left open: the next station alone on the
// record closes it, in the record file at the path, wherever rotation took its start line.
//
//   OpenRecordState  the folder, made when missing (then read says it was new), and the
//                    files of this host read: the starts left open, the highest serial.
//   NoteStart        the port's start line, flushed; NoteEnd its "end", and the file made
//                    anew when it has grown.
//   CloseLeftOpen    appends to the record an end line for each start left open, except
//                    those whose end the record's last kTailRead bytes already hold, then
//                    notes their ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/record.h"
#include "station/records/recordfile.h"

namespace station {

// A port's file is made anew from what it holds once it is this long.
inline constexpr size_t kStateCompactAt = 16384;
// How far back from its end the record is read for ends already written.
inline constexpr size_t kTailRead = 1 << 20;

// The record's state folder for the record at path: "DIR/.NAME.state".
std::string StateFolderOf(const std::string& record_path);

struct StateRead {
  bool made = false;                            // the folder did not exist
  std::vector<record::RecordLine> open_starts;  // of this host, by port
  std::optional<uint64_t> highest_serial;       // of this host
};

class RecordState {
 public:
  RecordState() = default;
  RecordState(RecordState&& other) noexcept;
  RecordState& operator=(RecordState&& other) noexcept;
  ~RecordState();
  RecordState(const RecordState&) = delete;
  RecordState& operator=(const RecordState&) = delete;

  std::string folder;
  std::string host;
  struct Port {
    int fd = -1;
    std::optional<uint64_t> highest_serial;
    std::map<int64_t, std::string> open;  // start lines noted and not yet ended, by start
    std::optional<int64_t> mine;          // the start this station noted last
  };
  std::map<int, Port> ports;
};

std::optional<RecordState> OpenRecordState(const std::string& record_path, const std::string& host,
                                           StateRead& read, std::string& why);
bool NoteStart(RecordState& state, int port, const std::string& start_line,
               std::optional<uint64_t> serial, std::string& why);
// The end of the start this station noted last on the port.
bool NoteEnd(RecordState& state, int port, std::string& why);
// closed: the port of each upload it wrote an end line for.
bool CloseLeftOpen(RecordState& state, RecordFile& file,
                   const std::vector<record::RecordLine>& starts, WallTime now,
                   std::vector<int>& closed, std::string& why);

}  // namespace station
