// skarn-report: the uploads in the station's records, per socket and per image, the sockets
// that stand out, and a tally.
//
//   skarn-report [--since TIME] [--until TIME] [--svg FILE] RECORD...
//   skarn-report --serial N [--since TIME] [--until TIME] RECORD...
#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "report/report.h"
#include "report/serials.h"

extern char** environ;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoUpload = 1;  // --serial N: no upload carried N
constexpr int kExitError = 2;
constexpr const char* kUsage =
    "usage: skarn-report [--since TIME] [--until TIME] [--svg FILE | --serial N] RECORD...\n";
constexpr size_t kBlock = 1 << 20;
// A record is a few hundred bytes; a longer line is something else, skipped unread.
constexpr size_t kLongestLine = 64 * 1024;
// The decompressor a gzip file is read through: a fixed program, given the file as its
// standard input, so no name from the command line reaches it.
constexpr const char* kGzip = "/bin/gzip";

struct Options {
  std::optional<int64_t> since, until;
  std::optional<std::string> svg;
  std::optional<uint64_t> serial;
  std::vector<std::string> records;
  bool help = false;
};

// getopt_long, as the station and the simulator read theirs: options anywhere, "--" ends
// them, "-" is standard input.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  enum : int { kSince = 256, kUntil, kSvg, kSerial, kHelp };
  static const option kLongOptions[] = {
      {"since", required_argument, nullptr, kSince},
      {"until", required_argument, nullptr, kUntil},
      {"svg", required_argument, nullptr, kSvg},
      {"serial", required_argument, nullptr, kSerial},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  opterr = 0;
  int id;
  while ((id = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1) {
    switch (id) {
      case kSvg:
        options.svg = optarg;
        break;
      case kSerial: {
        std::string_view text = optarg;
        uint64_t serial = 0;
        auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), serial);
        if (text.empty() || fault != std::errc() || end != text.data() + text.size()) {
          error = "--serial takes a serial number, a decimal number below 2^64, not '" +
                  std::string(text) + "'";
          return std::nullopt;
        }
        options.serial = serial;
        break;
      }
      case kHelp:
        options.help = true;
        break;
      case kSince:
      case kUntil: {
        std::optional<int64_t> t = ParseIsoTime(optarg);
        if (!t) {
          error = std::string(id == kSince ? "--since" : "--until") +
                  " takes an ISO 8601 time, such as 2026-12-18T06:00:00Z, not '" + optarg + "'";
          return std::nullopt;
        }
        (id == kSince ? options.since : options.until) = t;
        break;
      }
      case ':':
        error = std::string(argv[optind - 1]) + " needs a value";
        return std::nullopt;
      default:  // '?'
        error = "unknown option '" +
                (optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]) + "'";
        return std::nullopt;
    }
  }
  options.records.assign(argv + optind, argv + argc);
  if (options.serial && options.svg) {
    error = "--serial lists one number's uploads and --svg draws the whole report: give one";
    return std::nullopt;
  }
  if (!options.help && options.records.empty()) {
    error = "no record file given ('-' reads standard input)";
    return std::nullopt;
  }
  return options;
}

struct Reading {
  const Options* options = nullptr;
  Tally* tally = nullptr;
  SerialTally serials;
  std::optional<SerialLookup> lookup;  // with --serial
  RecordFields fields;
  std::string scratch;
  std::string partial;  // a line not yet ended
  bool overlong = false;
};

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
  switch (ParseRecordLine(line, r.fields, r.scratch)) {
    case LineVerdict::kRecord:
      if (OutsideTimes(r)) {
        ++r.tally->outside_times;
      } else {
        AddRecord(*r.tally, r.fields);
        TakeSerial(r, false);
      }
      break;
    case LineVerdict::kStart:  // its upload is counted by its end line
      if (!OutsideTimes(r)) TakeSerial(r, true);
      break;
    case LineVerdict::kNotRecord:
      ++r.tally->not_records;
      break;
    case LineVerdict::kUnknownField:
      ++r.tally->unknown_fields;
      break;
    case LineVerdict::kOutOfRange:
      ++r.tally->out_of_range;
      break;
  }
}

void TakeBytes(Reading& r, std::string_view bytes) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    size_t end = found ? static_cast<const char*>(found) - bytes.data() : bytes.size();
    std::string_view piece = bytes.substr(0, end);
    if (!r.overlong) {
      if (r.partial.size() + piece.size() > kLongestLine) {
        r.overlong = true;
        r.partial.clear();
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
    if (r.overlong) {
      ++r.tally->not_records;
      r.overlong = false;
    }
    bytes.remove_prefix(end + 1);
  }
}

// The last line of a stream, when it has no line end.
void EndStream(Reading& r) {
  if (r.overlong)
    ++r.tally->not_records;
  else if (!r.partial.empty())
    TakeLine(r, r.partial);
  r.partial.clear();
  r.overlong = false;
}

// Reads fd to its end; false with errno set when a read fails.
bool ReadAll(Reading& r, int fd, std::vector<char>& block) {
  while (true) {
    ssize_t got = read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    TakeBytes(r, std::string_view(block.data(), static_cast<size_t>(got)));
  }
}

// Reads a gzip file through gzip -dc, the file as its standard input; false with the reason.
bool ReadGzip(Reading& r, int fd, std::vector<char>& block, std::string& error) {
  int out[2];
  if (lseek(fd, 0, SEEK_SET) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char arg0[] = "gzip", arg1[] = "-dc";
  char* args[] = {arg0, arg1, nullptr};
  pid_t pid;
  int spawned = posix_spawn(&pid, kGzip, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    error = std::string("cannot run ") + kGzip + ": " + std::strerror(spawned);
    return false;
  }
  bool read_ok = ReadAll(r, out[0], block);
  int read_errno = errno;
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read_ok) {
    error = std::strerror(read_errno);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "gzip -dc could not decompress it";
    return false;
  }
  return true;
}

// One record file ("-" for standard input); false with the reason when it cannot be read.
bool ReadRecordFile(Reading& r, const std::string& path, std::vector<char>& block,
                    std::string& error) {
  bool standard_input = path == "-";
  int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = true;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    error = std::strerror(EISDIR);
    ok = false;
  } else if (!standard_input && S_ISREG(st.st_mode)) {
    // A gzip file begins with 1f 8b; a record file with '{'.
    unsigned char magic[2] = {};
    ssize_t got = pread(fd, magic, sizeof magic, 0);
    if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
      ok = ReadGzip(r, fd, block, error);
      if (!standard_input) close(fd);
      if (ok) EndStream(r);
      return ok;
    }
  }
  if (ok && !ReadAll(r, fd, block)) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!standard_input) close(fd);
  if (ok) EndStream(r);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& bytes, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  std::optional<Options> options = ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "skarn-report: %s\n%s", error.c_str(), kUsage);
    return kExitError;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }

  Tally tally;
  Reading reading;
  reading.options = &*options;
  reading.tally = &tally;
  if (options->serial) reading.lookup = SerialLookup{*options->serial, {}, {}};
  std::vector<char> block(kBlock);
  for (const std::string& path : options->records) {
    if (!ReadRecordFile(reading, path, block, error)) {
      std::fprintf(stderr, "skarn-report: cannot read %s: %s\n",
                   path == "-" ? "standard input" : path.c_str(), error.c_str());
      return kExitError;
    }
  }

  if (reading.lookup) {
    std::string text = SerialLookupText(*reading.lookup);
    if (text.empty())
      text = "serial " + std::to_string(*options->serial) + ": no upload carried it\n";
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0) return kExitError;
    return reading.lookup->ends.empty() && reading.lookup->starts.empty() ? kExitNoUpload : kExitOk;
  }

  Summary summary = Summarise(tally);
  if (options->svg && !WriteFile(*options->svg, ReportSvg(summary), error)) {
    std::fprintf(stderr, "skarn-report: cannot write %s: %s\n", options->svg->c_str(),
                 error.c_str());
    return kExitError;
  }
  bool written = WriteReportText(summary, stdout);
  if (std::string serials = SerialTallyLine(reading.serials); !serials.empty())
    written = std::fprintf(stdout, "%s\n", serials.c_str()) >= 0 && written;
  return std::fflush(stdout) == 0 && written ? kExitOk : kExitError;
}
