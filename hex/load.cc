// Loading: the file is measured, then read once and filtered down to the characters that
// make up records. Everything else (line ends, blanks, lower-case digits, other bytes) is
// dropped, so CR LF, LF and one-line files give the same content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "hex/hex_core.h"

namespace {

// One lookup per byte in the read loop, built from validbyte at compile time so that the
// two can never disagree.
constexpr std::array<bool, 256> MakeKeepTable() {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c) keep[c] = validbyte(static_cast<signed char>(c));
  return keep;
}
constexpr std::array<bool, 256> kKeep = MakeKeepTable();

// The line LoadHex prints for each failure before it ends the run.
struct FailureLine {
  LoadStatus status;
  const char* line;
};

constexpr FailureLine kFailureLines[] = {
    {LoadStatus::kUnknownSize, kSizeUnknownLine}, {LoadStatus::kTooLarge, kTooLargeLine},
    {LoadStatus::kNoMemory, kNoMemoryLine},       {LoadStatus::kNotHex, kNotHexLine},
    {LoadStatus::kSizeChanged, kSizeChangedLine}, {LoadStatus::kReadError, kReadErrorLine},
};

bool IsDirectory(std::FILE* file) {
  struct stat st;
  int fd = fileno(file);
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The size in bytes, or -1 when the stream cannot be measured.
long MeasureSize(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  long size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

FileStamp StampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, S_ISREG(st.st_mode)};
}

// The stream's file as it is now; std::nullopt for a stream with no descriptor.
std::optional<FileStamp> StampStream(std::FILE* file) {
  struct stat st;
  int fd = fileno(file);
  if (fd < 0 || fstat(fd, &st) != 0) return std::nullopt;
  return StampOf(st);
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && SameTime(a.mtime, b.mtime) &&
         SameTime(a.ctime, b.ctime) && a.regular == b.regular;
}

// The path must still name the file that was read: one renamed over it during the read is
// another image.
bool NamesFile(const char* path, const FileStamp& measured) {
  struct stat st;
  return stat(path, &st) == 0 && SameStamp(measured, StampOf(st));
}

}  // namespace

LoadResult BeginContent(std::FILE* file) {
  LoadResult result;
  if (IsDirectory(file)) {
    result.status = LoadStatus::kCannotOpen;
    return result;
  }
  // The stamp is taken before the size, so a change that lands in between still shows.
  result.measured = StampStream(file);
  long size = MeasureSize(file);
  if (size < 0) {
    result.status = LoadStatus::kUnknownSize;
    return result;
  }
  if (size > kMaxHexFileSize) {
    result.status = LoadStatus::kTooLarge;
    return result;
  }
  result.size = size;
  Content& content = result.content;
  content.capacity = size + kContentSlack;
  content.data.reset(static_cast<char*>(std::calloc(content.capacity, 1)));
  if (!content.data) {
    result.status = LoadStatus::kNoMemory;
    return result;
  }

  int first = std::getc(file);
  if (first != ':')
    result.status =
        first == EOF && std::ferror(file) ? LoadStatus::kReadError : LoadStatus::kNotHex;
  return result;
}

namespace {

// FinishContent, and with raw the bytes read, unfiltered, for a caller that keeps them.
void ReadRest(std::FILE* file, LoadResult& result, std::string* raw) {
  // At most size - 1 characters can follow the first; one more means the file grew, and
  // the buffer must never take more than it was sized for.
  const long budget = result.size - 1;
  if (budget < 0) {  // a ':' from a file measured empty
    result.status = LoadStatus::kSizeChanged;
    return;
  }
  Content& content = result.content;
  long taken = 0;
  char* out = content.data.get();
  long n = 0;
  char block[kReadBlock];
  while (!std::feof(file) && !std::ferror(file)) {
    long want = budget - taken + 1;
    size_t got = std::fread(block, 1, want < long(kReadBlock) ? size_t(want) : kReadBlock, file);
    taken += long(got);
    if (raw) raw->append(block, got);
    if (taken > budget) {
      result.status = LoadStatus::kSizeChanged;
      return;
    }
    for (size_t i = 0; i < got; ++i) {
      unsigned char c = static_cast<unsigned char>(block[i]);
      out[n] = char(c);
      n += kKeep[c];
    }
    out[n] = 0;  // a dropped last character must not stay behind the content
  }
  if (std::ferror(file)) {
    result.status = LoadStatus::kReadError;
    return;
  }
  // A file cut short or rewritten in place during the read gives a mix of two images, or
  // part of one: only the file exactly as measured is taken.
  if (result.measured) {
    std::optional<FileStamp> now = StampStream(file);
    if (!now || !SameStamp(*result.measured, *now) ||
        (result.measured->regular && taken != budget)) {
      result.status = LoadStatus::kSizeChanged;
      return;
    }
  }
  content.n = int(n);
}

}  // namespace

void FinishContent(std::FILE* file, LoadResult& result) {
  ReadRest(file, result, nullptr);
}

LoadResult BuildContent(std::FILE* file) {
  LoadResult result = BeginContent(file);
  if (result.status == LoadStatus::kOk) FinishContent(file, result);
  return result;
}

std::FILE* OpenHex(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int flags = fcntl(fd, F_GETFL);
  std::FILE* file =
      flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
  if (!file) close(fd);
  return file;
}

LoadEnd ReportLoad(std::FILE* file, const char* path, std::FILE* out, Content& content,
                   std::string* bytes) {
  LoadResult result = BeginContent(file);
  if (result.status == LoadStatus::kOk) {
    std::fputs(kLoadingLine, out);
    if (bytes) bytes->assign(1, ':');
    ReadRest(file, result, bytes);
  }
  if (result.status == LoadStatus::kOk && result.measured && !NamesFile(path, *result.measured))
    result.status = LoadStatus::kSizeChanged;

  if (result.status == LoadStatus::kCannotOpen) return LoadEnd::kCannotOpen;
  if (result.status == LoadStatus::kOk) {
    std::fputs(kLoadedLine, out);
    content = std::move(result.content);
    return LoadEnd::kLoaded;
  }
  for (const FailureLine& failure : kFailureLines)
    if (failure.status == result.status) std::fputs(failure.line, out);
  return LoadEnd::kRefused;
}

std::optional<Content> LoadHex(const char* path) {
  std::FILE* file = OpenHex(path);
  if (!file) return std::nullopt;
  Content content;
  LoadEnd end = ReportLoad(file, path, stdout, content);
  std::fclose(file);
  if (end == LoadEnd::kRefused) std::exit(0);
  if (end == LoadEnd::kCannotOpen) return std::nullopt;
  return content;
}
