// The HEX image: the character routines, the record scan and the load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "hex/hex_core.h"
#include "tests/support/process.h"
#include "tests/unit/capture.h"

namespace {

using namespace std::string_literals;

const std::string kKept = "0123456789ABCDEF:";

// kKept holds the record mark too, so the mark is ruled out here and only the sixteen digits are
// left.
bool IsDigit(char c) {
  return c != ':' && c != '\0' && kKept.find(c) != std::string::npos;
}

TEST(Validbyte, KeepsExactlyUpperCaseDigitsAndRecordMarks) {
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    bool expected = c != '\0' && kKept.find(c) != std::string::npos;
    EXPECT_EQ(validbyte(static_cast<signed char>(byte)), expected) << "byte " << byte;
  }
  // EOF narrows to -1, the same value as byte 0xFF, so an end of file squeezed into a char must be
  // refused as well.
  EXPECT_FALSE(validbyte(static_cast<signed char>(EOF)));
}

// The shell scripts that compare what a board received with a file keep the same
// characters as skarn does; they cannot include validbyte, so they are held to it here.
// A class is written as tr takes it, ranges and single characters: '0-9A-F:'.
std::string ExpandClass(const std::string& text) {
  std::string chars;
  for (size_t i = 0; i < text.size(); ++i) {
    // In "0-9A-F:" the index goes 0, 3, 6: two ranges, then the single ':'. A '-' with nothing
    // after it is no range and is taken as itself.
    if (i + 2 < text.size() && text[i + 1] == '-') {
      for (char c = text[i]; c <= text[i + 2]; ++c) chars += c;
      i += 2;
    } else {
      chars += text[i];
    }
  }
  // Sorted, so a script may name the characters in another order; a character named twice would
  // still differ.
  std::sort(chars.begin(), chars.end());
  return chars;
}

TEST(Validbyte, TheScriptsFilterRecordsByTheSameCharacters) {
  std::string kept;
  for (int byte = 1; byte < 256; ++byte)
    if (validbyte(static_cast<signed char>(byte))) kept += static_cast<char>(byte);
  std::sort(kept.begin(), kept.end());
  const std::string filter = "tr -cd '";
  int found = 0;
  for (const char* folder : {"tools", "tests/vm", "bench"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::string(SKARN_SOURCE_DIR) + "/" + folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        // One line may hold several filters; each search resumes one character past the previous
        // match.
        for (size_t at = line.find(filter); at != std::string::npos;
             at = line.find(filter, at + 1)) {
          // The closing quote has to be on the same line, or the class cannot be cut out and the
          // test stops there.
          size_t start = at + filter.size(), end = line.find('\'', start);
          ASSERT_NE(end, std::string::npos) << entry.path() << ":" << number;
          EXPECT_EQ(ExpandClass(line.substr(start, end - start)), kept)
              << entry.path() << ":" << number << ": " << line;
          ++found;
        }
      }
    }
  }
  // With no match at all, the loops above would pass without having compared anything.
  EXPECT_GT(found, 0) << "no script filters with tr -cd any more: drop this test";
}

TEST(Text2num, PairsGiveSignedByteValues) {
  struct Case {
    char high, low;
    int value;
  };
  // The value is the byte read as signed: A5 is 165, and 165 - 256 = -91. One bad character makes
  // the whole pair 0, not just its half. '/', ':', '@' and 'G' are the direct neighbours of the
  // ranges 0-9 and A-F, where a wrong bound would show.
  const Case cases[] = {
      {'0', '0', 0},    {'0', '9', 9},   {'0', 'A', 10}, {'1', '0', 16},   {'7', 'F', 127},
      {'8', '0', -128}, {'A', '5', -91}, {'F', 'F', -1}, {'a', '0', 0},    {'0', 'f', 0},
      {':', '0', 0},    {'0', ':', 0},   {'\0', '5', 0}, {'5', '\0', 0},   {'\0', '\0', 0},
      {'G', '1', 0},    {'1', '/', 0},   {'@', '1', 0},  {'\xC1', '1', 0}, {'1', '\xFF', 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text2num(c.high, c.low), c.value) << "'" << c.high << c.low << "'";
}

TEST(Text2num, EveryPairAgreesWithHexReading) {
  for (int h = 0; h < 256; ++h)
    for (int l = 0; l < 256; ++l) {
      char high = char(h), low = char(l);
      int expected = 0;
      // IsDigit has to come first: stoi would accept lower-case letters or a sign, such as "+5",
      // and throws where no digit leads.
      if (IsDigit(high) && IsDigit(low))
        expected = static_cast<signed char>(std::stoi(std::string{high, low}, nullptr, 16));
      ASSERT_EQ(text2num(high, low), expected) << h << " " << l;
    }
}

// The content sits in a buffer with exactly two zero bytes after it: the scan may read
// indexes n and n + 1, and a read further out shows under the address sanitizer.
ScanReport Scan(const std::string& content) {
  // The trailing () zeroes the array, so the two bytes after the copied content are zero.
  std::unique_ptr<char[]> buffer(new char[content.size() + 2]());
  std::memcpy(buffer.get(), content.data(), content.size());
  return BuildScanReport(buffer.get(), int(content.size()));
}

// One input with the record numbers, counted from 1, that the scan should report; an empty
// optional means no such finding. The lower-case test puts the text of a whole file in content,
// the others what is left after loading.
struct ScanCase {
  const char* name;
  std::string content;
  std::optional<long> checksum_line;
  std::optional<long> error_line;
};

void ExpectScan(const ScanCase& c, const ScanReport& r) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(r.checksum_error_line, c.checksum_line);
  EXPECT_EQ(r.record_error_line, c.error_line);
  // Either finding alone is enough for HasError, and without both it has to be false.
  EXPECT_EQ(HasError(r), c.checksum_line || c.error_line);
}

TEST(BuildScanReport, ReportsTheFirstBadRecord) {
  const std::optional<long> none;
  // A record is clean when the low byte of its sum is zero: 03+00+30+00+02+33+7A+1E is 0x100, and
  // 80+80 as signed bytes is -256. A last digit without a partner pairs with the zero byte after
  // the content and counts as 0, so 00000001F sums to 1 and fails. After a doubled mark the pairs
  // shift to ":0", "00", "00", "00", "1F", "F:": the last one runs into the next mark, giving an
  // error on record 2, or at the end of the content a sum of 0x1F, giving a checksum finding
  // instead.
  const ScanCase cases[] = {
      {"clean records", "0300300002337A1E:00000001FF", none, none},
      {"end-of-file record alone", "00000001FF", none, none},
      {"long record", "10010000214601360121470136007EFE09D2190140:00000001FF", none, none},
      {"signed sum of -256", "8080", none, none},
      {"empty content", "", none, none},
      {"no end-of-file record", "0300300002337A1E", none, none},
      {"length byte disagrees, sum zero", "0200000000AB53:00000001FF", none, none},
      {"bad checksum, first record", "0300300002337A1F:00000001FF", 1, none},
      {"bad checksum, last record", "0300300002337A1E:00000001FE", 2, none},
      {"bad checksum, third record", "00000001FF:00000001FF:00000001FD:00000001FF", 3, none},
      {"checksum off by 0x80", "0300300002337A9E:00000001FF", 1, none},
      {"last record off by 0x80", "0300300002337A1E:000000017F", 2, none},
      {"odd digit count before a record", "0300300002337A1:00000001FF", none, 1},
      {"dangling digit adds nothing", "00000001FF0", none, none},
      {"dangling digit, sum not zero", "00000001F", 1, none},
      {"ends with a record mark", "0300300002337A1E:", none, none},
      {"bad record before a final mark", "0300300002337A1F:", 1, none},
      {"two marks, record pairs late", "0300300002337A1E::00000001FF:00000001FF", none, 2},
      {"two marks at the end", "0300300002337A1E::00000001FF", 2, none},
      {"checksum and error in one pass", "0300300002337A1F:0:00000001FF", 1, 2},
      {"no pass after the first flagged one", "00000001FE:00000001FE:0", 1, none},
  };
  for (const ScanCase& c : cases) ExpectScan(c, Scan(c.content));
}

// The load in its two steps, as LoadHex runs them: `loading` tells that the first step
// passed, which is when "Loading HEX file..." is printed.
struct Loaded {
  LoadStatus status;
  Content content;
  bool loading;
};

Loaded Load(std::FILE* file) {
  LoadResult result = BeginContent(file);
  bool loading = result.status == LoadStatus::kOk;
  // The second step runs only on a result the first one accepted, and it may replace the status.
  if (loading) FinishContent(file, result);
  // The status is read after both steps, while `loading` keeps the verdict of the first, so a late
  // failure shows as an error with `loading` true.
  return {result.status, std::move(result.content), loading};
}

// Loads bytes through a real file, as the tool does.
Loaded LoadBytes(const std::string& bytes) {
  std::FILE* file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  // Moves back to the start and makes the switch from writing to reading that stdio requires on
  // one stream.
  std::rewind(file);
  Loaded loaded = Load(file);
  std::fclose(file);
  return loaded;
}

// The buffer is the measured size plus the slack, and zero from n on.
testing::AssertionResult Sized(const Content& content, long size) {
  if (!content.data) return testing::AssertionFailure() << "no buffer";
  // Size is that of the file, not of the characters kept: ":00000001FF\n" measures 12 and leaves n
  // at 10, yet the capacity is 12 plus the slack.
  if (content.capacity != size + kContentSlack)
    return testing::AssertionFailure() << "capacity " << content.capacity;
  for (long i = content.n; i < content.capacity; ++i)
    if (content.data[i] != 0) return testing::AssertionFailure() << "byte " << i << " not zero";
  return testing::AssertionSuccess();
}

// Takes n characters and does not stop at a zero byte, so a zero wrongly kept would show in the
// comparison.
std::string Text(const Content& content) {
  return std::string(content.data.get(), size_t(content.n));
}

TEST(BuildContent, KeepsOnlyRecordCharacters) {
  const std::string records = "0300300002337A1E:00000001FF";
  struct Case {
    const char* name;
    std::string file;
    std::string content;
  };
  // The leading mark is checked but not stored, so ":" alone gives empty content. The literal
  // after \xFF is split because a hex escape would swallow the digits that follow, and the s
  // suffix keeps the text behind the embedded zero. Dropping the letters of 0300300002337a1e
  // leaves fourteen digits, 03003000023371.
  const Case cases[] = {
      {"CR LF", ":0300300002337A1E\r\n:00000001FF\r\n", records},
      {"LF", ":0300300002337A1E\n:00000001FF\n", records},
      {"one line", ":0300300002337A1E:00000001FF", records},
      {"blank lines, blanks and tabs", ":03003000 02337A1E\r\n\r\n\t:00000001FF \n\n", records},
      {"0xFF and other high bytes inside",
       ":0300\xFF"
       "300002337A1E\x80:00000001FF\xFE",
       records},
      {"zero byte inside", ":0300300002337A1E\0:00000001FF"s, records},
      {"mark alone", ":", ""},
      {"mark and a line end", ":\r\n", ""},
      {"lower-case letters dropped", ":0300300002337a1e\n", "03003000023371"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded r = LoadBytes(c.file);
    EXPECT_EQ(r.status, LoadStatus::kOk);
    EXPECT_TRUE(r.loading);
    EXPECT_EQ(Text(r.content), c.content);
    EXPECT_TRUE(Sized(r.content, long(c.file.size())));
  }
}

TEST(BuildContent, FirstCharacterMustBeARecordMark) {
  // Nothing is skipped ahead of the mark: a line end, a blank or a byte order mark is refused like
  // any other character, and so is an empty file.
  const std::string cases[] = {
      "",           "\n:00000001FF", "\r\n:00000001FF", " :00000001FF", "\xEF\xBB\xBF:00000001FF",
      "00000001FF", ";00000001FF"};
  for (const std::string& file : cases) {
    Loaded r = LoadBytes(file);
    EXPECT_EQ(r.status, LoadStatus::kNotHex) << testing::PrintToString(file);
    EXPECT_FALSE(r.loading);
  }
}

TEST(BuildContent, SizeLimitIsOneMebibyte) {
  // The limit counts the whole file, mark included: one mark and kMaxHexFileSize - 1 zeros just
  // fit, and n is one less than the file because the mark is not stored. One more zero is refused
  // already in the first step.
  Loaded at_limit = LoadBytes(":" + std::string(kMaxHexFileSize - 1, '0'));
  EXPECT_EQ(at_limit.status, LoadStatus::kOk);
  EXPECT_EQ(at_limit.content.n, kMaxHexFileSize - 1);
  EXPECT_TRUE(Sized(at_limit.content, kMaxHexFileSize));

  Loaded over = LoadBytes(":" + std::string(kMaxHexFileSize, '0'));
  EXPECT_EQ(over.status, LoadStatus::kTooLarge);
  EXPECT_FALSE(over.loading);
}

TEST(BuildContent, LowerCaseRecordsAreJudgedByWhatIsLeft) {
  // "0300300002337a1e" loses its letters and no longer sums to zero; in the other record
  // only the whole bytes "ab" and "cd" go, and what is left still sums to zero.
  const ScanCase cases[] = {
      {"letters in the checksum", ":0300300002337a1e\n:00000001FF\n", 1, std::nullopt},
      {"whole letter bytes", ":02000000abcdFE\n:00000001FF\n", std::nullopt, std::nullopt},
  };
  // The first record is left as 03 00 30 00 02 33 71, which sums to 0xD9. The second is left as 02
  // 00 00 00 FE, which sums to 0x100 and passes although its length byte still says 2.
  for (const ScanCase& c : cases) {
    Loaded r = LoadBytes(c.content);
    ASSERT_EQ(r.status, LoadStatus::kOk) << c.name;
    // The scan runs on the loader's own buffer here, so the zero bytes it may read past n are
    // those of the slack.
    ExpectScan(c, BuildScanReport(r.content.data.get(), r.content.n));
  }
}

TEST(BuildContent, StreamThatCannotSeekHasUnknownSize) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The twelve bytes fit in the pipe's buffer, so writing before anyone reads does not block.
  ASSERT_EQ(write(fds[1], ":00000001FF\n", 12), 12);
  close(fds[1]);
  std::FILE* file = fdopen(fds[0], "r");
  Loaded r = Load(file);
  std::fclose(file);
  EXPECT_EQ(r.status, LoadStatus::kUnknownSize);
  EXPECT_FALSE(r.loading);
}

TEST(BuildContent, DirectoryCannotBeOpenedAsAFile) {
  TempDir dir;
  // On Linux a directory opens for reading without error, so the refusal has to come from the load
  // and not from fopen.
  std::FILE* file = std::fopen(dir.path().c_str(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(BuildContent(file).status, LoadStatus::kCannotOpen);
  std::fclose(file);

  // The caller prints the line; the load itself prints nothing for either.
  std::string out = CaptureStdout([&] {
    EXPECT_FALSE(LoadHex(dir.path().c_str()));
    EXPECT_FALSE(LoadHex((dir.path() + "/missing.hex").c_str()));
  });
  EXPECT_EQ(out, "");
}

// An in-memory stream that can claim a size other than what it yields, and fail its reads.
struct FakeStream {
  std::string bytes;
  long claimed_size;
  size_t fail_at = std::string::npos;  // reads fail from this offset on
  size_t pos = 0;
};

// The stream keeps a pointer to s, which must outlive it. With no close function given, fclose
// leaves s alone.
std::FILE* Open(FakeStream& s) {
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
    auto& s = *static_cast<FakeStream*>(cookie);
    if (s.pos >= s.fail_at) return -1;
    if (s.pos >= s.bytes.size()) return 0;
    // Stops short of fail_at, so the bytes before it are still delivered and the next read fails:
    // with fail_at 5, five bytes come first, then -1. The default npos is never reached.
    size_t n = std::min({size, s.bytes.size() - s.pos, s.fail_at - s.pos});
    std::memcpy(buf, s.bytes.data() + s.pos, n);
    s.pos += n;
    return ssize_t(n);
  };
  io.seek = [](void* cookie, off64_t* offset, int whence) {
    auto& s = *static_cast<FakeStream*>(cookie);
    // The offset is both input and result: a seek of 0 from the end reports claimed_size, whatever
    // the length of bytes.
    off64_t base = whence == SEEK_END ? s.claimed_size : whence == SEEK_CUR ? off64_t(s.pos) : 0;
    *offset += base;
    s.pos = size_t(*offset);
    return 0;
  };
  return fopencookie(&s, "r", io);
}

TEST(BuildContent, StreamYieldingOtherThanItsSize) {
  const std::string eof = ":00000001FF";
  const std::string big = ":" + std::string(300000, '0');
  struct Case {
    const char* name;
    FakeStream stream;
    LoadStatus status;
    bool loading;
    std::string content;
  };
  // eof is 11 bytes long. A stream may yield less than it claimed and still load, but a single
  // byte more is a changed size. `loading` is false only where even the mark cannot be read;
  // claiming 0 bytes does not stop the first step.
  Case cases[] = {
      {"exactly its size", {eof, 11}, LoadStatus::kOk, true, "00000001FF"},
      {"fewer than measured", {eof, 40}, LoadStatus::kOk, true, "00000001FF"},
      {"one byte more", {eof, 10}, LoadStatus::kSizeChanged, true, ""},
      {"measured empty", {eof, 0}, LoadStatus::kSizeChanged, true, ""},
      {"measured as the mark alone", {eof, 1}, LoadStatus::kSizeChanged, true, ""},
      {"far more than measured", {big, 16}, LoadStatus::kSizeChanged, true, ""},
      {"first read fails", {eof, 11, 0}, LoadStatus::kReadError, false, ""},
      {"read fails after the mark", {eof, 11, 5}, LoadStatus::kReadError, true, ""},
      {"read fails past the first block",
       {big, long(big.size()), 200000},
       LoadStatus::kReadError,
       true,
       ""},
  };
  // Taken by non-const reference because reading moves the stream's pos.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* file = Open(c.stream);
    Loaded r = Load(file);
    std::fclose(file);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.loading, c.loading);
    // Content is compared only after kOk, so the empty strings in the failing rows state no
    // expectation.
    if (c.status == LoadStatus::kOk) {
      EXPECT_EQ(Text(r.content), c.content);
      // Sized by the claim and not by what arrived: claiming 40 and yielding 11 gives a capacity
      // of 40 plus the slack, all zero past the ten characters kept.
      EXPECT_TRUE(Sized(r.content, c.stream.claimed_size));
    }
  }
}

}  // namespace
