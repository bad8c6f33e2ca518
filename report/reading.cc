// Reading a stream of record lines: its lines, gzip members, and what is past them.
#include "report/reading.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace report {

namespace {

void NotRecord(Reading& r, std::string_view line) {
  ++r.tally->not_records;
  if (r.not_records++ == 0) r.first_not_record = line.substr(0, kSampleBytes);
}

bool OutsideTimes(const Reading& r) {
  return (r.options->since && r.fields.started_ms < *r.options->since) ||
         (r.options->until && r.fields.started_ms >= *r.options->until);
}

// The serial numbers a line carries, start lines too: an upload whose end line is missing
// still used its number.
void TakeSerial(Reading& r, bool start) {
  AddToSerialTally(r.serials, r.fields, start);
  if (r.lookup) AddToLookup(*r.lookup, r.fields, start);
}

// The byte-order mark some editors put at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void TakeLine(Reading& r, std::string_view line) {
  if (++r.lines == 1 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  bool unknown = false;
  switch (record::ParseRecordLine(line, r.fields, r.scratch, unknown)) {
    case record::LineVerdict::kRecord:
      if (OutsideTimes(r)) {
        ++r.tally->outside_times;
      } else {
        AddRecord(*r.tally, r.fields);
        r.tally->unknown_fields += unknown;
        TakeSerial(r, false);
      }
      break;
    case record::LineVerdict::kStart:  // its upload is counted by its end line
      if (!OutsideTimes(r)) TakeSerial(r, true);
      break;
    case record::LineVerdict::kNotRecord:
      NotRecord(r, line);
      break;
    case record::LineVerdict::kOutOfRange:
      ++r.tally->out_of_range;
      break;
  }
}

// The end of a line too long to be a record: not one, its first bytes kept as the sample.
void EndOverlong(Reading& r) {
  ++r.lines;
  NotRecord(r, r.partial);
  r.partial.clear();
  r.overlong = false;
}

// Bytes of lines that end in '\n'; a line not ended yet is kept for the next bytes.
void TakeText(Reading& r, std::string_view bytes) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    size_t end = found ? static_cast<const char*>(found) - bytes.data() : bytes.size();
    std::string_view piece = bytes.substr(0, end);
    if (!r.overlong) {
      // A record is a few hundred bytes; a longer line is something else, skipped unread.
      if (r.partial.size() + piece.size() > record::kMostRecordLine) {
        r.overlong = true;
        r.partial.append(piece.substr(0, kSampleBytes));
        r.partial.resize(std::min(r.partial.size(), kSampleBytes));
      } else if (found && r.partial.empty()) {
        TakeLine(r, piece);  // the usual case: a whole line inside the block
      } else {
        r.partial.append(piece);
        if (found) {
          TakeLine(r, r.partial);
          r.partial.clear();
        }
      }
    }
    if (!found) return;
    if (r.overlong) EndOverlong(r);
    bytes.remove_prefix(end + 1);
  }
}

// Why a file could not be read to its end, after a read failed.
std::string ReadFailure() {
  return std::string("could not be read to its end: ") + std::strerror(errno);
}

// The rest of the input after the last member (held, and what fd still has unless at_end):
// how much of it is zeros, how much not.
bool CountRest(int fd, bool at_end, std::string_view held, std::vector<char>& block,
               GzipRest& rest) {
  auto count = [&](std::string_view bytes) {
    for (char c : bytes) (c == 0 ? rest.zeros : rest.other) += 1;
  };
  count(held);
  while (!at_end) {
    std::optional<size_t> got = ReadSome(fd, block.data(), block.size());
    if (!got) return false;
    count(std::string_view(block.data(), *got));
    at_end = *got < block.size();
  }
  return true;
}

// A gzip stream of one member or more (as log rotation makes them), head its first bytes,
// decompressed in-process. The records before a cut or damage are counted; false with why.
bool ReadGzip(Reading& r, int fd, std::string_view head, std::vector<char>& block, GzipRest& rest,
              std::string& why) {
  std::vector<char> input(kBlock);
  std::memcpy(input.data(), head.data(), head.size());
  size_t held = head.size();
  bool at_end = held < 2;  // the caller read as much as it could
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    why = "could not be read: zlib did not start";
    return false;
  }
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(held);
  while (true) {
    if (z.avail_in == 0 && !at_end) {
      std::optional<size_t> got = ReadSome(fd, input.data(), input.size());
      if (!got) {
        why = ReadFailure();
        return false;
      }
      at_end = *got < input.size();
      z.next_in = reinterpret_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(*got);
    }
    if (z.avail_in == 0) {
      why = "is cut short inside a gzip member";
      return false;
    }
    z.next_out = reinterpret_cast<Bytef*>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    int status = inflate(&z, Z_NO_FLUSH);
    TakeBytes(r, std::string_view(block.data(), block.size() - z.avail_out));
    if (status == Z_STREAM_END) {
      // Another member, or the end: at least two bytes to tell.
      std::memmove(input.data(), z.next_in, z.avail_in);
      held = z.avail_in;
      if (held < 2 && !at_end) {
        std::optional<size_t> got = ReadSome(fd, input.data() + held, input.size() - held);
        if (!got) {
          why = ReadFailure();
          return false;
        }
        at_end = *got < input.size() - held;
        held += *got;
      }
      if (held == 0) return true;
      std::string_view next(input.data(), held);
      if (next.size() < 2 || next[0] != '\x1f' || next[1] != '\x8b') {
        if (!CountRest(fd, at_end, next, block, rest)) {
          why = ReadFailure();
          return false;
        }
        return true;
      }
      inflateReset(&z);
      z.next_in = reinterpret_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(held);
    } else if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_in == 0)) {
      why = std::string("holds damaged gzip data") + (z.msg ? std::string(" (") + z.msg + ")" : "");
      return false;
    }
  }
}

}  // namespace

// The last line of a stream, when it has no line end.
void EndStream(Reading& r) {
  if (r.overlong) {
    EndOverlong(r);
  } else if (!r.partial.empty()) {
    TakeLine(r, r.partial);
    r.partial.clear();
  }
}

// Bytes of the stream. A run of NUL bytes, which a crash leaves where the end of a file had
// not been written, ends the line before it and is no line itself: no record holds a NUL, and
// the record after the run is read.
void TakeBytes(Reading& r, std::string_view bytes) {
  while (!bytes.empty()) {
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    if (!nul) {
      TakeText(r, bytes);
      return;
    }
    size_t at = static_cast<const char*>(nul) - bytes.data();
    TakeText(r, bytes.substr(0, at));
    EndStream(r);
    bytes.remove_prefix(at);
    while (!bytes.empty() && bytes[0] == '\0') bytes.remove_prefix(1);
  }
}

// Reads up to size bytes, fewer only at the end; nullopt with errno set when a read fails.
std::optional<size_t> ReadSome(int fd, char* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, into + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

bool ReadStream(Reading& r, int fd, std::vector<char>& block, GzipRest& rest, std::string& why) {
  r.lines = r.not_records = 0;
  r.first_not_record.clear();
  // A gzip stream begins with 1f 8b; a record file with '{'.
  std::optional<size_t> got = ReadSome(fd, block.data(), 2);
  bool ok = got.has_value();
  if (!ok) {
    why = ReadFailure();
  } else if (*got == 2 && block[0] == '\x1f' && block[1] == '\x8b') {
    std::string head(block.data(), 2);
    ok = ReadGzip(r, fd, head, block, rest, why);
  } else {
    TakeBytes(r, std::string_view(block.data(), *got));
    while (ok && *got > 0) {
      got = ReadSome(fd, block.data(), block.size());
      if (!got) {
        ok = false;
        why = ReadFailure();
      } else {
        TakeBytes(r, std::string_view(block.data(), *got));
      }
    }
  }
  EndStream(r);
  return ok;
}

}  // namespace report
