// skarn-report: the uploads in the station's records, per socket and per image, the sockets
// that stand out, and a tally.
//
//   skarn-report [--since TIME] [--until TIME] [--svg FILE] RECORD...
//   skarn-report --serial N [--since TIME] [--until TIME] RECORD...
// (options.cc reads them.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "io/io.h"
#include "report/report.h"
#include "report/serials.h"
#include "report/svg.h"

namespace report {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoUpload = 1;  // --serial N: no upload carried N
constexpr int kExitError = 2;
constexpr size_t kBlock = 1 << 20;
// A record is a few hundred bytes; a longer line is something else, skipped unread.
constexpr size_t kLongestLine = 64 * 1024;
// How much of a file that holds no record is shown.
constexpr size_t kSampleBytes = 40;

// A line on standard error, after the program's name.
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  std::string line = "skarn-report: ";
  va_list args;
  va_start(args, format);
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  line += text;
  std::fputs((line + "\n").c_str(), stderr);
}

// A file's name as its messages give it.
std::string NameOf(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

struct Reading {
  const ReportOptions* options = nullptr;
  Tally* tally = nullptr;
  SerialTally serials;
  std::optional<SerialLookup> lookup;  // with --serial
  record::RecordLine fields;
  std::string scratch;
  std::string partial;  // a line not yet ended
  bool overlong = false;
  // The file being read: its lines, how many were not records, and the first of those.
  long lines = 0;
  long not_records = 0;
  std::string first_not_record;
};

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

void TakeLine(Reading& r, std::string_view line) {
  ++r.lines;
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

void TakeBytes(Reading& r, std::string_view bytes) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    size_t end = found ? static_cast<const char*>(found) - bytes.data() : bytes.size();
    std::string_view piece = bytes.substr(0, end);
    if (!r.overlong) {
      if (r.partial.size() + piece.size() > kLongestLine) {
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

// The last line of a stream, when it has no line end.
void EndStream(Reading& r) {
  if (r.overlong) {
    EndOverlong(r);
  } else if (!r.partial.empty()) {
    TakeLine(r, r.partial);
    r.partial.clear();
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

// Why a file could not be read to its end, after a read failed.
std::string ReadFailure() {
  return std::string("could not be read to its end: ") + std::strerror(errno);
}

// What a gzip file held besides its members, told once and ignored.
struct GzipRest {
  uint64_t zeros = 0;
  uint64_t other = 0;
};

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

// How a file was read.
enum class Read { kWhole, kCut, kRefused };

// One record file ("-" for standard input), gzip or not. A file that cannot be read, or
// holds no record, is refused; one cut short is counted up to the cut.
Read ReadRecordFile(Reading& r, const std::string& path, std::vector<char>& block) {
  bool standard_input = path == "-";
  std::string name = NameOf(path);
  int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Say("cannot read %s: %s", name.c_str(), std::strerror(errno));
    return Read::kRefused;
  }
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) close(fd);
    }
  } closer{fd, !standard_input};
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    Say("cannot read %s: %s", name.c_str(), std::strerror(EISDIR));
    return Read::kRefused;
  }
  r.lines = r.not_records = 0;
  r.first_not_record.clear();
  std::string why;
  // A gzip stream begins with 1f 8b; a record file with '{'.
  std::optional<size_t> got = ReadSome(fd, block.data(), 2);
  bool ok = got.has_value();
  GzipRest rest;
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
  if (rest.zeros > 0 && rest.other == 0)
    Say("%s: %llu bytes of zeros after the gzip data, ignored", name.c_str(),
        static_cast<unsigned long long>(rest.zeros));
  else if (rest.zeros + rest.other > 0)
    Say("%s: %llu bytes after the gzip data that are not gzip, ignored", name.c_str(),
        static_cast<unsigned long long>(rest.zeros + rest.other));
  if (!ok) {
    Say("%s %s; the %ld lines before it are counted", name.c_str(), why.c_str(), r.lines);
    return Read::kCut;
  }
  if (r.lines > 0 && r.not_records == r.lines) {
    std::string sample;
    for (unsigned char c : r.first_not_record) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
      sample += escaped;
    }
    Say("%s holds no record: none of its %ld lines is one (the first begins \"%s\")", name.c_str(),
        r.lines, sample.c_str());
    return Read::kRefused;
  }
  return Read::kWhole;
}

// Whether the picture may be written to path: never over a record file being read, nor
// over a file that is not a picture this program wrote. A symbolic link there is replaced,
// never followed. False with why.
bool IsReportSvg(std::string_view head) {
  // Drawn before pictures carried the mark.
  constexpr std::string_view kOlderHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
      "width=\"800\" height=\"600\" viewBox=\"0 0 800 600\" font-family=\"sans-serif\" "
      "fill=\"#000000\">\n";
  return head.starts_with(kSvgHead) || head.starts_with(kOlderHead);
}

bool MayDrawAt(const std::string& path, const std::vector<std::string>& records, std::string& why) {
  struct stat target;
  if (lstat(path.c_str(), &target) != 0) {
    if (errno == ENOENT) return true;
    why = std::strerror(errno);
    return false;
  }
  if (S_ISLNK(target.st_mode)) return true;
  if (!S_ISREG(target.st_mode)) {
    why = S_ISDIR(target.st_mode) ? "it is a directory" : "it is not a regular file";
    return false;
  }
  for (const std::string& record : records) {
    struct stat st;
    bool seen = record == "-" ? fstat(STDIN_FILENO, &st) == 0 : stat(record.c_str(), &st) == 0;
    if (seen && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      why = "it is " + NameOf(record) + ", a record file read";
      return false;
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  char head[256];
  std::optional<size_t> got = fd < 0 ? std::nullopt : ReadSome(fd, head, sizeof head);
  if (fd >= 0) close(fd);
  if (target.st_size > 0 && !(got && IsReportSvg(std::string_view(head, *got)))) {
    why = "it exists and is not a picture skarn-report drew";
    return false;
  }
  return true;
}

// Written to a new file in the target's folder and renamed into place, so the target is
// whole or as it was, and a link there is replaced, not followed. False with why.
bool WritePicture(const std::string& path, const std::string& bytes, std::string& why) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + "/." + base + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  ok = ok && WriteAll(fd, bytes);
  if (ok && fsync(fd) != 0) ok = false;
  if (!ok) why = std::strerror(errno);
  if (close(fd) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace

int Main(int argc, char** argv) {
  std::string why;
  std::optional<ReportOptions> options = ParseReportOptions(argc, argv, why);
  if (!options) {
    Say("%s", why.c_str());
    std::fputs(ReportUsageLine().c_str(), stderr);
    return kExitError;
  }
  if (options->help) {
    std::fputs(ReportHelp().c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitError;
  }
  if (options->svg && !MayDrawAt(*options->svg, options->records, why)) {
    Say("will not draw the picture at %s: %s", options->svg->c_str(), why.c_str());
    return kExitError;
  }

  Tally tally;
  Reading reading;
  reading.options = &*options;
  reading.tally = &tally;
  if (options->serial) reading.lookup = SerialLookup{*options->serial, {}, {}};
  std::vector<char> block(kBlock);
  bool cut = false;
  for (const std::string& path : options->records) {
    Read read = ReadRecordFile(reading, path, block);
    if (read == Read::kRefused) return kExitError;
    cut |= read == Read::kCut;
  }

  if (reading.lookup) {
    std::fputs(SerialLookupText(*reading.lookup).c_str(), stdout);
    if (std::fflush(stdout) != 0 || cut) return kExitError;
    return reading.lookup->ends.empty() && reading.lookup->starts.empty() ? kExitNoUpload : kExitOk;
  }

  Summary summary = Summarise(tally);
  if (options->svg &&
      !WritePicture(*options->svg, ReportSvg(summary, options->zone_minutes.value_or(0)), why)) {
    Say("cannot write %s: %s", options->svg->c_str(), why.c_str());
    return kExitError;
  }
  bool written = WriteReportText(summary, stdout);
  if (std::string serials = SerialTallyLine(reading.serials); !serials.empty())
    written = std::fprintf(stdout, "%s\n", serials.c_str()) >= 0 && written;
  if (std::fflush(stdout) != 0 || !written) return kExitError;
  return cut ? kExitError : kExitOk;
}

}  // namespace report

int main(int argc, char** argv) {
  return report::Main(argc, argv);
}
