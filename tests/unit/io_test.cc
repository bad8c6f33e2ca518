// The helpers at the edge to the system that every program of the tree may use.
#include "io/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "tests/support/process.h"

using namespace io;

namespace {
// Armed, the next write takes nothing and reports no error, as no real file does but the
// helper must not loop on; otherwise writes go straight to the kernel.
bool write_takes_nothing = false;
}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  if (std::exchange(write_takes_nothing, false)) return 0;
  return syscall(SYS_write, fd, buffer, count);
}

namespace {

TEST(ParseDigits, TakesDigitsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"2147483648", 2147483648u},
      {"9999999999999999999", 9999999999999999999u},
      {"18446744073709551615", 18446744073709551615u},  // the most 64 bits hold
      {"000000000000000000000000042", 42},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"-0", std::nullopt},
      {"1/", std::nullopt},  // the characters either side of the digits
      {"1:", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDigits(c.text), c.value) << "'" << c.text << "'";
}

TEST(ParseSigned, TakesAMinusAndDigits) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"--1", std::nullopt},
      {" -1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSigned(c.text), c.value) << "'" << c.text << "'";
}

TEST(WriteAll, WritesEverything) {
  TempDir dir;
  std::string path = dir.path() + "/out";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string text(100000, 'x');
  size_t done = 0;
  EXPECT_TRUE(WriteAll(fd, text, &done));
  EXPECT_EQ(done, text.size());
  close(fd);
  EXPECT_EQ(ReadFile(path), text);
}

// A device with no room, and a write that takes nothing (which would otherwise be tried
// forever), both say ENOSPC with nothing written.
TEST(WriteAll, NoRoomIsToldWithNothingWritten) {
  TempDir dir;
  for (bool takes_nothing : {false, true}) {
    SCOPED_TRACE(takes_nothing ? "a write that takes nothing" : "/dev/full");
    int fd = takes_nothing
                 ? open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)
                 : open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t done = 1;
    write_takes_nothing = takes_nothing;
    errno = 0;
    EXPECT_FALSE(WriteAll(fd, "x", &done));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(done, 0u);
    close(fd);
  }
}

// A file-size limit cuts a write short and then refuses the rest: what went out is told.
TEST(WriteAll, AWriteCutShortTellsWhatWentOut) {
  TempDir dir;
  std::string path = dir.path() + "/out";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit small = before;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  size_t done = 0;
  errno = 0;
  bool ok = WriteAll(fd, "0123456789abcdef", &done);
  int error = errno;
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);
  close(fd);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(ReadFile(path), "0123456789");
}

}  // namespace
