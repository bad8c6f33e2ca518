// skarn-report: the uploads in the station's records, per socket and per image, the sockets
// that stand out, and a tally.
//
//   skarn-report [--since TIME] [--until TIME] [--format FMT] [--by GROUPS] [--svg FILE]
//                RECORD...
//   skarn-report --serial N [--since TIME] [--until TIME] RECORD...
// (options.cc reads them; reading.cc reads the files' lines.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "io/files.h"
#include "io/io.h"
#include "io/options.h"
#include "report/reading.h"
#include "report/report.h"
#include "report/serials.h"
#include "report/svg.h"
#include "report/table.h"

namespace report {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoUpload = 1;  // --serial N: no upload carried N
constexpr int kExitError = 2;

// A line on standard error, after the program's name. What it quotes (a file's name, an
// option's value, a line's first bytes) is shown as the report shows text, so an escape in
// it never reaches the terminal.
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  std::string line = std::string(kReport) + ": ";
  va_list args;
  va_start(args, format);
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  line += Printable(text);
  std::fputs((line + "\n").c_str(), stderr);
}

// A file's name as its messages give it.
std::string NameOf(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

// How a file was read.
enum class Read { kWhole, kCut, kSame, kNoRecord, kRefused };

// The files read so far, by device and inode, and their names.
using FilesRead = std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>>;

// One record file ("-" for standard input), gzip or not. A file that cannot be read is
// refused; one that holds no record is set aside, its lines not counted; one cut short is
// counted up to the cut; one already read (the same device and inode) is not read again.
Read ReadRecordFile(Reading& r, FilesRead& files, const std::string& path,
                    std::vector<char>& block) {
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
  bool known = fstat(fd, &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    Say("cannot read %s: %s", name.c_str(), std::strerror(EISDIR));
    return Read::kRefused;
  }
  if (known && S_ISREG(st.st_mode)) {
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    for (const auto& [file, first] : files) {
      if (file == id) {
        Say("%s is the same file as %s: read once", name.c_str(), first.c_str());
        return Read::kSame;
      }
    }
    files.emplace_back(id, name);
  }
  std::string why;
  GzipRest rest;
  bool ok = ReadStream(r, fd, block, rest, why);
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
    Say("%s holds no record: none of its %ld lines is one (the first begins \"%s\")", name.c_str(),
        r.lines, r.first_not_record.c_str());
    r.tally->not_records -= r.not_records;
    return Read::kNoRecord;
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

// The record file (or standard input) that is the same file as st, if one is.
std::optional<std::string> RecordFileAt(const struct stat& target,
                                        const std::vector<std::string>& records) {
  for (const std::string& record : records) {
    struct stat st;
    bool seen = record == "-" ? fstat(STDIN_FILENO, &st) == 0 : stat(record.c_str(), &st) == 0;
    if (seen && st.st_dev == target.st_dev && st.st_ino == target.st_ino) return record;
  }
  return std::nullopt;
}

// Standard output may be anything but a record file being read: appending the report to
// one (>>) would put lines into the record that no station wrote.
bool MayWriteOut(const std::vector<std::string>& records, std::string& why) {
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)) return true;
  std::optional<std::string> record = RecordFileAt(out, records);
  if (record) why = "it is " + NameOf(*record) + ", a record file read";
  return !record;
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
  if (std::optional<std::string> record = RecordFileAt(target, records)) {
    why = "it is " + NameOf(*record) + ", a record file read";
    return false;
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
  return io::ReplaceFile(path, bytes, 0666, true, why);
}

}  // namespace

int Main(int argc, char** argv) {
  std::string why;
  std::optional<ReportOptions> options = ParseReportOptions(argc, argv, why);
  if (!options) {
    Say("%s", why.c_str());
    std::fputs((ReportUsageLine() + io::TryHelpLine(kReport)).c_str(), stderr);
    return kExitError;
  }
  if (options->help || options->version) {
    std::fputs((options->help ? ReportHelp() : io::VersionLine(kReport)).c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitError;
  }
  if (options->svg && !MayDrawAt(*options->svg, options->records, why)) {
    Say("will not draw the picture at %s: %s", options->svg->c_str(), why.c_str());
    return kExitError;
  }

  if (!MayWriteOut(options->records, why)) {
    Say("will not write the report to standard output: %s", why.c_str());
    return kExitError;
  }

  Tally tally;
  tally.by = options->by.value_or(Groupings{Grouping::kSocket});
  tally.zone_minutes = options->zone_minutes.value_or(0);
  Reading reading;
  reading.options = &*options;
  reading.tally = &tally;
  if (options->serial) reading.lookup = SerialLookup{*options->serial, {}, {}};
  std::vector<char> block(kBlock);
  FilesRead files;
  bool cut = false, set_aside = false, any = false;
  for (const std::string& path : options->records) {
    Read read = ReadRecordFile(reading, files, path, block);
    if (read == Read::kRefused) return kExitError;
    cut |= read == Read::kCut;
    set_aside |= read == Read::kNoRecord;
    any |= read != Read::kNoRecord;
  }
  // Given nothing but files that hold no record, there is no report to make.
  if (!any) return kExitError;
  cut |= set_aside;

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
  bool written = false;
  switch (options->format.value_or(Format::kText)) {
    case Format::kText:
      written = WriteReportText(summary, stdout);
      if (std::string serials = SerialTallyLine(reading.serials); !serials.empty())
        written = std::fprintf(stdout, "%s\n", serials.c_str()) >= 0 && written;
      break;
    case Format::kCsv:
      written = WriteTableCsv(summary, stdout);
      break;
    case Format::kJson:
      written = WriteTableJson(summary, stdout);
      break;
  }
  if (std::fflush(stdout) != 0 || !written) return kExitError;
  return cut ? kExitError : kExitOk;
}

}  // namespace report

int main(int argc, char** argv) {
  return report::Main(argc, argv);
}
