// Loading: the size limit, the first character, the filter, streams that cannot be
// measured, and files that change while they load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cli/fixtures.h"

namespace {

using namespace std::literals;

struct FileCase {
  const char* name;
  std::string bytes;
  std::string out;
};

void ExpectRun(const FileCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  RunResult r = ::Run({kSkarn, dir.Write("fw.hex", c.bytes), kNoPort});
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Load, SizeLimitIsExactlyOneMebibyte) {
  ExpectRun({"at the limit", PaddedTo(1048576), kCleanRun});
  ExpectRun({"one byte over", PaddedTo(1048577), "Filesize too large!\n"});
}

TEST(Load, FirstCharacterMustBeARecordMark) {
  const std::string refused = "Error in Hex file!\n";
  const FileCase cases[] = {
      {"empty file", "", refused},
      {"leading LF", "\n" + kCleanHex, refused},
      {"leading CR LF", "\r\n" + kCleanHex, refused},
      {"leading space", " " + kCleanHex, refused},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + kCleanHex, refused},
  };
  for (const FileCase& c : cases) ExpectRun(c);
}

// Everything but upper-case digits and ':' is dropped, and what is left decides.
TEST(Load, CleanContentGoesOnToThePort) {
  const FileCase cases[] = {
      {"bundled example", ReadFile(kExamples + "/blink.hex"), kCleanRun},
      {"a lone record mark", ":", kCleanRun},
      {"a record mark and line ends", ":\r\n\r\n", kCleanRun},
      {"a 0xFF byte and a NUL inside", Replace(kCleanHex, "1E\n", "1E\xFF\n\0"sv), kCleanRun},
      // Each is a digit, a letter or ':' with bit 7 set: dropped whole, never taken for one.
      {"bytes 0xB0 to 0xBA and 0xC1 to 0xC6", Replace(kCleanHex, "1E\n", "1E\xB5\xBA\xC1\n"),
       kCleanRun},
      // The scan reads two places past a content that ends in ':'. With nothing dropped
      // from the file, those are the buffer's last bytes.
      {"one line ending with a record mark", Replace(kCleanHex, "\n", "") + ":", kCleanRun},
      {"no end-of-file record", ":0300300002337A1E\n", kCleanRun},
  };
  for (const FileCase& c : cases) ExpectRun(c);
}

// A FIFO with a writer still attached: reading it to its end would never finish.
TEST(Load, FifoIsRefusedWithoutWaitingForItsEnd) {
  TempDir dir;
  std::string fifo = dir.path() + "/fw.hex";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading and writing, which does not wait for the other side; this end stays
  // open for the whole run.
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, kCleanHex.data(), kCleanHex.size()), ssize_t(kCleanHex.size()));

  RunResult r = ::Run({kSkarn, fifo, kNoPort});
  close(writer);
  EXPECT_EQ(r.out, "Filesize unknown!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// With no writer at all, opening a FIFO for reading would wait for one without end.
TEST(Load, FifoWithoutWriterIsRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir.path() + "/fw.hex";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunResult r = ::Run({kSkarn, fifo, kNoPort});
  EXPECT_EQ(r.out, "Filesize unknown!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Load, StandardInputLoadsOnlyWhenItCanBeMeasured) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(write(fds[1], kCleanHex.data(), kCleanHex.size()), ssize_t(kCleanHex.size()));
  close(fds[1]);
  RunResult piped = ::Run({kSkarn, "/dev/stdin", kNoPort}, InputFrom(fds[0]));
  close(fds[0]);
  EXPECT_EQ(piped.out, "Filesize unknown!\n");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);

  // Run feeds standard input from a regular file, which can be measured.
  RunOptions options;
  options.stdin_data = kCleanHex;
  RunResult redirected = ::Run({kSkarn, "/dev/stdin", kNoPort}, options);
  EXPECT_EQ(redirected.out, kCleanRun);
  EXPECT_EQ(redirected.err, "");
  EXPECT_EQ(redirected.status, 0);
}

// The change comes at one fixed point of every run: after the file was measured and its
// first ':' read, before the rest is (a library preloaded into the tool makes it on the
// first block read, and marks that point in the output). The other image has the same
// size and clean records, so only the check on the file itself can stop it.
TEST(Load, FileThatChangesOrFailsWhileItLoads) {
  const std::string other = Replace(kCleanHex, "0300300002337A1E", "0300300003337A1D");
  ASSERT_EQ(other.size(), kCleanHex.size());
  const std::string loading = "Loading HEX file...\n[first block read]\n";
  const std::string changed = loading + "Filesize changed!\n";
  const FileCase cases[] = {
      {"none", kCleanHex, loading + kCleanRun.substr(kCleanRun.find('\n') + 1)},
      {"truncate", kCleanHex, changed},
      {"grow", kCleanHex, changed},
      {"overwrite", kCleanHex, changed},
      {"replace", kCleanHex, changed},
      // Given through a link that a deployment points at the other image.
      {"relink", kCleanHex, changed},
      // A read that ends early on a file that stays as it was: never taken for the image.
      {"shortread", kCleanHex, changed},
      {"readerror", kCleanHex, loading + "Error reading HEX file!\n"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string fw = dir.Write("fw.hex", c.bytes);
    dir.Write("fw.hex.other", other);
    std::string link = dir.path() + "/link.hex";
    ASSERT_EQ(symlink(fw.c_str(), link.c_str()), 0);
    RunResult r = ::Run({"/usr/bin/env", "FAULT_LOAD_CHANGE="s + c.name, "FAULT_LOAD_LINK=" + link,
                         "LD_PRELOAD=" FAULTS_PATH, "ASAN_OPTIONS=verify_asan_link_order=0", kSkarn,
                         c.name == "relink"s ? link : fw, kNoPort});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
