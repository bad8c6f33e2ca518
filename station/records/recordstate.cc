// The record's state folder: a port's open start and its highest serial number, kept beside
// the record where no rotation goes.
#include "station/records/recordstate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include "io/files.h"
#include "io/io.h"
#include "station/image/sha256.h"

namespace station {

// "logs/uploads.jsonl" gives "logs/.uploads.jsonl.state", and "uploads.jsonl" gives
// ".uploads.jsonl.state". The slash stays with the folder part, so a record in the root folder
// works too.
std::string StateFolderOf(const std::string& record_path) {
  size_t slash = record_path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : record_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? record_path : record_path.substr(slash + 1);
  return folder + "." + name + ".state";
}

RecordState::RecordState(RecordState&& other) noexcept
    : folder(std::move(other.folder)), host(std::move(other.host)), ports(std::move(other.ports)) {
  // A moved-from map may still hold entries. Left there, their descriptors would be closed by the
  // other object's destructor while this one uses them.
  other.ports.clear();
}

RecordState& RecordState::operator=(RecordState&& other) noexcept {
  if (this != &other) {
    // The descriptors held so far are closed before their map is replaced, as nothing else would
    // close them afterwards.
    for (auto& [port, file] : ports)
      if (file.fd >= 0) close(file.fd);
    folder = std::move(other.folder);
    host = std::move(other.host);
    ports = std::move(other.ports);
    other.ports.clear();
  }
  return *this;
}

RecordState::~RecordState() {
  // An entry can be without a descriptor: NoteStart adds it to the map before it opens the file,
  // and the opening may fail.
  for (auto& [port, file] : ports)
    if (file.fd >= 0) close(file.fd);
}

namespace {

// A port's file holds three kinds of line: a start line as in the record, "end 1700000000000" with
// the start time of the upload that ended, and "serial 41". The trailing space belongs to the
// prefix, so only the number is left after it.
constexpr std::string_view kEnd = "end ";
constexpr std::string_view kSerial = "serial ";
// More than a port's file ever holds: what lies past it is not the station's.
constexpr size_t kMostStateFile = 4 << 20;

// The host as a file name: as it is when it is a plain name, else by its digest.
std::string HostTag(const std::string& host) {
  // The characters allowed here leave out the slash, so a host's name cannot lead out of the state
  // folder.
  bool plain = !host.empty() && host.size() <= 64 && host[0] != '.' &&
               std::all_of(host.begin(), host.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
               });
  if (plain) return host;
  std::string tag = "h";
  // The digest's first 16 characters follow the "h", 17 in all, whatever the host's length.
  return tag.append(Sha256Hex(host), 0, 16);
}

// "PORT.HOST": the port's file of the host.
std::string FileName(int port, const std::string& host) {
  // Port 7 of host "bench-2" has the file "7.bench-2". OpenRecordState takes the name apart again
  // by the same HostTag, so the two must change together.
  return std::to_string(port) + "." + HostTag(host);
}

// Puts the names in the folder on the disk: flushing a new file's content does not by itself keep
// its directory entry through a power cut.
bool SyncFolder(const std::string& folder, std::string& why) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = fd >= 0 && fsync(fd) == 0;
  if (!synced) why = std::strerror(errno);
  if (fd >= 0) close(fd);
  return synced;
}

void KeepHighest(std::optional<uint64_t>& highest, std::optional<uint64_t> serial) {
  if (serial && (!highest || *serial > *highest)) highest = serial;
}

// What a port's file holds, read from fd.
bool ReadPortFile(int fd, const std::string& host, RecordState::Port& port) {
  std::string text;
  char block[65536];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // Looked at before the block is added, so the text can pass the limit by up to one block.
    if (got == 0 || text.size() > kMostStateFile) break;
    text.append(block, size_t(got));
  }
  record::RecordLine fields;
  std::string scratch;
  // The lines are replayed in the order they were written: a start opens, an end takes it away,
  // and what remains is open. Starts at 1000 and 2000 followed by "end 1000" leave only 2000.
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // torn by a crash: never acted on
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.starts_with(kEnd)) {
      std::string_view digits = line.substr(kEnd.size());
      // The sign is taken off before the digits are parsed and put back for the key: "end -5"
      // closes the start at -5, a time before the epoch.
      bool negative = digits.starts_with('-');
      if (std::optional<uint64_t> at = io::ParseDigits(digits.substr(negative ? 1 : 0)))
        port.open.erase(negative ? -int64_t(*at) : int64_t(*at));
    } else if (line.starts_with(kSerial)) {
      KeepHighest(port.highest_serial, io::ParseDigits(line.substr(kSerial.size())));
    } else {
      bool unknown = false;
      // The host inside the line decides, not the file's name, since a name made from a shortened
      // digest does not spell the host out.
      if (record::ParseRecordLine(line, fields, scratch, unknown) == record::LineVerdict::kStart &&
          fields.host == host) {
        // The line feed cut off above is put back: Compact writes these lines out as they are, and
        // OpenRecordState takes exactly one character off the end.
        port.open[fields.started_ms] = std::string(line) + "\n";
        KeepHighest(port.highest_serial, fields.serial);
      }
    }
  }
  return true;
}

int OpenPortFile(const std::string& path, int flags) {
  // O_NOFOLLOW refuses a symbolic link in the file's place. O_APPEND sends each write to the end,
  // while a read on the fresh descriptor still starts at the first byte, as ReadPortFile needs.
  return open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | flags, 0666);
}

// The port's file made anew: its highest number and its open starts, whole whichever name a
// power cut leaves (the old one holds the same).
bool Compact(RecordState& state, int number, RecordState::Port& port, std::string& why) {
  std::string text;
  // The highest number needs a line of its own, because the start that carried it may have ended
  // and is then dropped from the new file.
  if (port.highest_serial)
    text += std::string(kSerial) + std::to_string(*port.highest_serial) + "\n";
  for (const auto& [at, line] : port.open) text += line;
  const std::string path = state.folder + "/" + FileName(number, state.host);
  if (!io::ReplaceFile(path, text, 0666, true, why)) return false;
  // The descriptor held so far was opened on the old file, so later lines must go through one
  // opened on the new. The old one is closed only once the new one is there.
  int again = OpenPortFile(path, 0);
  if (again < 0) {
    why = std::strerror(errno);
    return false;
  }
  close(port.fd);
  port.fd = again;
  return true;
}

}  // namespace

std::optional<RecordState> OpenRecordState(const std::string& record_path, const std::string& host,
                                           StateRead& read, std::string& why) {
  RecordState state;
  state.folder = StateFolderOf(record_path);
  state.host = host;
  read = StateRead{};
  auto fail = [&](const std::string& reason) {
    why = "cannot keep the record's state in " + state.folder + ": " + reason;
    return std::nullopt;
  };
  // A folder made just now has nothing to read: read.made tells the caller so, and the state comes
  // back with no ports. An existing folder is read port by port below.
  if (mkdir(state.folder.c_str(), 0777) == 0) {
    read.made = true;
    // The folder that holds the new name: "logs" for "logs/uploads.jsonl", "." without a slash,
    // and "/" for "/uploads.jsonl", where the minimum of 1 keeps the path from becoming empty.
    std::string parent = record_path.rfind('/') == std::string::npos
                             ? "."
                             : record_path.substr(0, std::max<size_t>(record_path.rfind('/'), 1));
    if (std::string reason; !SyncFolder(parent, reason)) return fail(reason);
    return state;
  }
  if (errno != EEXIST) return fail(std::strerror(errno));
  DIR* folder = opendir(state.folder.c_str());
  if (!folder) return fail(std::strerror(errno));
  // Picks out this host's files where several hosts share the folder. For host "b", the file "7.b"
  // leaves "7", while "7.a.b", of host "a.b", leaves "7.a", which is no port number and is passed
  // over.
  const std::string suffix = "." + HostTag(host);
  while (dirent* entry = readdir(folder)) {
    std::string_view name = entry->d_name;
    if (!name.ends_with(suffix)) continue;
    std::optional<uint64_t> number = io::ParseDigits(name.substr(0, name.size() - suffix.size()));
    // The bound keeps the conversion to int below from changing the number.
    if (!number || *number > uint64_t(INT32_MAX)) continue;
    int fd = OpenPortFile(state.folder + "/" + std::string(name), 0);
    RecordState::Port port;
    port.fd = fd;
    // One port's file that cannot be opened or read fails the whole call, so a port is not taken
    // for one with nothing open when its starts are simply unknown.
    if (fd < 0 || !ReadPortFile(fd, host, port)) {
      closedir(folder);
      return fail(std::string(name) + ": " + std::strerror(errno));
    }
    for (const auto& [at, line] : port.open) {
      record::RecordLine fields;
      std::string scratch;
      bool unknown = false;
      // The verdict is not looked at: ReadPortFile kept this line only after parsing it as a
      // start. The last character, its line feed, is left out as the parser was given it without
      // one there too.
      record::ParseRecordLine(std::string_view(line).substr(0, line.size() - 1), fields, scratch,
                              unknown);
      read.open_starts.push_back(fields);
    }
    KeepHighest(read.highest_serial, port.highest_serial);
    state.ports[int(*number)] = std::move(port);
  }
  closedir(folder);
  // readdir gives the files in no set order. Sorted by start time, then port, a start at 1000 on
  // port 7 comes before one at 2000 on port 3.
  std::sort(read.open_starts.begin(), read.open_starts.end(),
            [](const record::RecordLine& a, const record::RecordLine& b) {
              return std::tie(a.started_ms, a.port) < std::tie(b.started_ms, b.port);
            });
  return state;
}

// Works in the order file, disk, memory: the port's file is opened at its first use, the line is
// checked and appended, and only then do the open starts and the highest number change. A failed
// append leaves them as they were.
bool NoteStart(RecordState& state, int number, const std::string& start_line,
               std::optional<uint64_t> serial, std::string& why) {
  RecordState::Port& port = state.ports[number];
  auto fail = [&](const std::string& reason) {
    why = "cannot keep the record's state in " + state.folder + ": " + reason;
    return false;
  };
  if (port.fd < 0) {
    const std::string path = state.folder + "/" + FileName(number, state.host);
    // O_EXCL tells a file made by this call from one already there. Only a new one needs the
    // folder flushed; an existing one is opened again without creating.
    port.fd = OpenPortFile(path, O_CREAT | O_EXCL);
    bool made = port.fd >= 0;
    if (!made && errno == EEXIST) port.fd = OpenPortFile(path, 0);
    if (port.fd < 0) return fail(std::strerror(errno));
    // A new file's name must be on the disk with its line.
    if (std::string reason; made && !SyncFolder(state.folder, reason)) return fail(reason);
  }
  record::RecordLine fields;
  std::string scratch;
  bool unknown = false;
  std::string_view text = start_line;
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Checked before the append, so no line goes into the file that ReadPortFile would not later
  // take as a start. The parse also gives started_ms, the key its end will name.
  if (record::ParseRecordLine(text, fields, scratch, unknown) != record::LineVerdict::kStart)
    return fail("not a start line");
  // Flushed, unlike the end in NoteEndOf: a start lost in a power cut would leave no trace here of
  // an upload to close.
  if (std::string reason; !AppendRecord(port.fd, start_line, reason)) return fail(reason);
  port.open[fields.started_ms] = std::string(text) + "\n";
  // Marks the start this station noted itself, apart from those read from the file, so that
  // NoteEnd knows which one to end.
  port.mine = fields.started_ms;
  KeepHighest(port.highest_serial, serial);
  return true;
}

namespace {

// Ends one start by its time, for NoteEnd with this station's own and for CloseLeftOpen with those
// of a station before.
bool NoteEndOf(RecordState& state, int number, int64_t started_ms, std::string& why) {
  RecordState::Port& port = state.ports[number];
  auto fail = [&](const std::string& reason) {
    why = "cannot keep the record's state in " + state.folder + ": " + reason;
    return false;
  };
  if (port.fd < 0) return true;  // nothing was noted
  // Not flushed: an end a power cut takes from here is in the record's tail, which the next
  // start reads before it closes anything.
  if (std::string reason;
      !AppendRecord(port.fd, std::string(kEnd) + std::to_string(started_ms) + "\n", reason, false))
    return fail(reason);
  // Must come before the size check: Compact writes whatever is still in port.open, and would
  // bring the ended start back as an open one.
  port.open.erase(started_ms);
  // When CloseLeftOpen ends an older start, a different one noted by this station stays marked.
  if (port.mine == started_ms) port.mine.reset();
  struct stat st;
  if (fstat(port.fd, &st) == 0 && size_t(st.st_size) > kStateCompactAt)
    if (std::string reason; !Compact(state, number, port, reason)) return fail(reason);
  return true;
}

}  // namespace

bool NoteEnd(RecordState& state, int number, std::string& why) {
  // Looked up with find, since the index operator would add an empty entry for a port never noted.
  // With no start of this station open there is nothing to end, which counts as success, so a
  // second call does no harm.
  auto found = state.ports.find(number);
  if (found == state.ports.end() || !found->second.mine) return true;
  return NoteEndOf(state, number, *found->second.mine, why);
}

// For each start, the end line goes into the record first and the "end" into the port's file
// after. Stopped between the two, the start is still open in the state, and the next run finds its
// end in the record's tail instead of writing another. A failure returns at once, leaving the
// starts not reached open in the state.
bool CloseLeftOpen(RecordState& state, RecordFile& file,
                   const std::vector<record::RecordLine>& starts, WallTime now,
                   std::vector<int>& closed, std::string& why) {
  closed.clear();
  if (starts.empty()) return true;
  // An end written just before the station ended, its "end" not yet noted, is in the tail.
  std::set<std::pair<uint64_t, int64_t>> ended;
  struct stat st;
  if (fstat(file.fd, &st) == 0 && st.st_size > 0) {
    size_t length = std::min<size_t>(size_t(st.st_size), kTailRead);
    std::string tail(length, '\0');
    ssize_t got = pread(file.fd, tail.data(), length, st.st_size - off_t(length));
    tail.resize(got > 0 ? size_t(got) : 0);
    std::string_view rest = tail;
    if (length < size_t(st.st_size)) {  // the first line read is likely a part of one
      size_t first = rest.find('\n');
      // Skips through the first line feed; with none in the whole tail, nothing is left to parse.
      rest.remove_prefix(first == std::string_view::npos ? rest.size() : first + 1);
    }
    record::RecordLine fields;
    std::string scratch;
    while (!rest.empty()) {
      // find gives npos, the largest size_t, when no line feed is left, so the minimum makes the
      // remainder the last line. The same bound below keeps the step past the line feed within the
      // text.
      size_t end = std::min(rest.find('\n'), rest.size());
      bool unknown = false;
      if (record::ParseRecordLine(rest.substr(0, end), fields, scratch, unknown) ==
              record::LineVerdict::kRecord &&
          fields.host == state.host)
        ended.insert({fields.port, fields.started_ms});
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  const int64_t ended_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (const record::RecordLine& start : starts) {
    // A start whose end is already in the record gets no second end line and is not reported in
    // closed, but its "end" is still noted below, so it does not come up again at the next start.
    if (!ended.contains({start.port, start.started_ms})) {
      if (!FollowRecord(file, why) ||
          !AppendRecord(file.fd, record::WriteRecordLine(record::EndedBefore(start, ended_ms)),
                        why))
        return false;
      closed.push_back(static_cast<int>(start.port));
    }
    if (!NoteEndOf(state, int(start.port), start.started_ms, why)) return false;
  }
  return true;
}

}  // namespace station
