// A pty refuses TIOCGSERIAL, so the request for low-latency delivery is watched through an
// ioctl of this executable's own, which the serial code links against instead of the C
// library's. Unless a test arms it, it passes every request straight to the kernel.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <optional>
#include <vector>

#include "serial/serial.h"
#include "tests/support/process.h"
#include "tests/unit/capture.h"
#include "tests/unit/pty.h"

namespace {

enum class Driver { kKernel, kAcceptsBoth, kRefusesSet };

struct SerialCall {
  unsigned long request;
  int flags;                    // as read or as asked to be set
  std::optional<termios> line;  // the settings in force when the call came
};

Driver driver = Driver::kKernel;
constexpr int kDriverFlags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;  // what the fake driver reports
std::vector<SerialCall> serial_calls;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  bool serial = request == TIOCGSERIAL || request == TIOCSSERIAL;
  if (!serial || driver == Driver::kKernel) {
    long result = syscall(SYS_ioctl, fd, request, arg);
    if (serial) serial_calls.push_back({request, -1, std::nullopt});
    return int(result);
  }
  auto* ss = static_cast<serial_struct*>(arg);
  termios line{};
  tcgetattr(fd, &line);
  if (request == TIOCGSERIAL) {
    *ss = serial_struct{};
    ss->flags = kDriverFlags;
    ss->baud_base = 115200;
  }
  serial_calls.push_back({request, ss->flags, line});
  if (request == TIOCSSERIAL && driver == Driver::kRefusesSet) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

namespace {

class LowLatency : public ::testing::Test {
 protected:
  void TearDown() override {
    driver = Driver::kKernel;
    serial_calls.clear();
    if (DevID >= 0) close(DevID);
    DevID = -1;
  }

  // Opens the pty's slave as the tool opens its port; the console must stay silent.
  int Open() {
    int fd = -1;
    EXPECT_EQ(CaptureStdout([&] { fd = RsInit(pty.slave().c_str(), "9600", "8N1"); }), "");
    return fd;
  }

  // One byte each way through the tool's own primitives, played by the board side.
  void ExpectExchangeWorks() {
    SendData('7');
    ASSERT_TRUE(WaitForBytes(pty.master(), 1));
    EXPECT_EQ(ReadWaiting(pty.master()), "7");
    ASSERT_EQ(write(pty.master(), "*", 1), 1);
    EXPECT_EQ(ReadData(), std::optional<char>('*'));
  }

  Pty pty;
};

TEST_F(LowLatency, IsAskedForRightAfterTheLineIsSetKeepingTheDriversFlags) {
  driver = Driver::kAcceptsBoth;
  DevID = Open();
  ASSERT_GE(DevID, 0);

  ASSERT_EQ(serial_calls.size(), 2u);
  EXPECT_EQ(serial_calls[0].request, static_cast<unsigned long>(TIOCGSERIAL));
  EXPECT_EQ(serial_calls[1].request, static_cast<unsigned long>(TIOCSSERIAL));
  EXPECT_EQ(serial_calls[1].flags, kDriverFlags | ASYNC_LOW_LATENCY);
  // The line was already 9600 8N1 raw when the driver was asked.
  const termios& line = *serial_calls[0].line;
  EXPECT_EQ(cfgetospeed(&line), speed_t(B9600));
  EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
  ExpectExchangeWorks();
}

TEST_F(LowLatency, ARefusingNodeOpensSilentlyAndExchangesAsBefore) {
  for (Driver d : {Driver::kKernel, Driver::kRefusesSet}) {
    SCOPED_TRACE(d == Driver::kKernel ? "the pty itself refuses" : "the setting is refused");
    driver = d;
    serial_calls.clear();
    DevID = Open();
    ASSERT_GE(DevID, 0);
    // A refused read of the settings is not followed by an attempt to set them.
    ASSERT_FALSE(serial_calls.empty());
    EXPECT_EQ(serial_calls[0].request, static_cast<unsigned long>(TIOCGSERIAL));
    EXPECT_EQ(serial_calls.size(), d == Driver::kKernel ? 1u : 2u);
    ExpectExchangeWorks();
    close(DevID);
    DevID = -1;
  }
}

// A sysfs tree with one UART's tty, as the kernel lays it out: dev/char/MAJOR:MINOR links
// to the tty's device folder, which holds the receive trigger's attribute.
class FakeSysfs {
 public:
  FakeSysfs(dev_t rdev, const std::string& trigger_text) {
    std::string tty = dir_.path() + "/devices/platform/serial8250/tty/ttyS1";
    std::filesystem::create_directories(tty);
    std::filesystem::create_directories(dir_.path() + "/dev/char");
    std::string link = dir_.path() + "/dev/char/" + std::to_string(major(rdev)) + ":" +
                       std::to_string(minor(rdev));
    std::filesystem::create_directory_symlink("../../devices/platform/serial8250/tty/ttyS1", link);
    attribute_ = link + "/rx_trig_bytes";
    if (!trigger_text.empty())
      dir_.Write("devices/platform/serial8250/tty/ttyS1/rx_trig_bytes", trigger_text);
  }
  const std::string& root() const { return dir_.path(); }
  const std::string& attribute() const { return attribute_; }
  // Whether the attribute was written since it was made: its time is set back first.
  void MarkUnwritten() const {
    timespec epoch[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, attribute_.c_str(), epoch, 0);
  }
  bool Written() const {
    struct stat st;
    return stat(attribute_.c_str(), &st) == 0 && st.st_mtim.tv_sec != 0;
  }

 private:
  TempDir dir_;
  std::string attribute_;
};

TEST(RxTrigger, FoundByTheDevicesNumbersWithItsTtyAndLevel) {
  const dev_t rdev = makedev(4, 65);
  FakeSysfs sysfs(rdev, "8\n");
  std::optional<RxTrigger> trigger = FindRxTrigger(rdev, sysfs.root());
  ASSERT_TRUE(trigger);
  EXPECT_EQ(trigger->device, "ttyS1");
  EXPECT_EQ(trigger->attribute, sysfs.attribute());
  EXPECT_EQ(trigger->bytes, 8);
  EXPECT_TRUE(trigger->writable);
  // Numbers the other way round name another device.
  EXPECT_FALSE(FindRxTrigger(makedev(65, 4), sysfs.root()));

  ASSERT_EQ(chmod(sysfs.attribute().c_str(), 0444), 0);
  // Root may write whatever the mode says.
  if (geteuid() != 0) {
    EXPECT_FALSE(FindRxTrigger(rdev, sysfs.root())->writable);
  }
}

TEST(RxTrigger, NoTriggerWhereTheAttributeGivesNoLevel) {
  for (const char* text : {"", "0\n", "-8\n", "x\n"}) {
    FakeSysfs sysfs(makedev(4, 65), text);
    EXPECT_FALSE(FindRxTrigger(makedev(4, 65), sysfs.root())) << "'" << text << "'";
  }
}

// /dev/null stands in for the port: a character device whose numbers the fake tree names.
TEST(RxTrigger, LoweredToOneByteOnlyWhereItIsAbove) {
  struct stat null_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const char* level : {"8\n", "1\n"}) {
    FakeSysfs sysfs(null_st.st_rdev, level);
    sysfs.MarkUnwritten();
    RequestLowestRxTrigger(fd, sysfs.root());
    bool above = level[0] != '1';
    // Setting the level empties the UART's FIFOs, so a port at 1 byte is not written.
    EXPECT_EQ(sysfs.Written(), above) << level;
    EXPECT_EQ(ReadFile(sysfs.attribute()), above ? "1\n" : level);
    EXPECT_EQ(FindRxTriggerOfNode("/dev/null", sysfs.root())->bytes, 1);
  }
  close(fd);
}

// The numbers of anything but a character device name no tty, even where the tree has an
// entry for them: a plain file's (0:0 on most file systems) would otherwise be taken for one.
TEST(RxTrigger, NoneForANodeThatIsNoCharacterDevice) {
  TempDir dir;
  std::string plain = dir.Write("ttyM0", "");
  struct stat st;
  ASSERT_EQ(stat(plain.c_str(), &st), 0);
  FakeSysfs sysfs(st.st_rdev, "8\n");
  ASSERT_TRUE(FindRxTrigger(st.st_rdev, sysfs.root()));
  EXPECT_FALSE(FindRxTriggerOfNode(plain.c_str(), sysfs.root()));

  int fd = open(plain.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sysfs.MarkUnwritten();
  RequestLowestRxTrigger(fd, sysfs.root());
  EXPECT_FALSE(sysfs.Written());
  close(fd);
}

}  // namespace
