// A board a station before finished in its socket, found again at the start: the socket's
// adapter from a sysfs tree of the test's own, and each socket's last line from the record's
// end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "record/record.h"
#include "station/ports/adapter.h"
#include "station/records/finished.h"
#include "tests/support/process.h"

namespace {

using namespace station;
namespace fs = std::filesystem;

// A sysfs tree under root: the tty's folder at devices/PATH, /sys/dev/char/MAJOR:MINOR
// leading to it, and the attributes given, each a file of one line.
void Device(const std::string& root, dev_t device, const std::string& path,
            const std::map<std::string, std::string>& attributes) {
  fs::create_directories(root + "/sys/devices/" + path);
  fs::create_directories(root + "/sys/dev/char");
  fs::create_directory_symlink("../../devices/" + path, root + "/sys/dev/char/" +
                                                            std::to_string(major(device)) + ":" +
                                                            std::to_string(minor(device)));
  for (const auto& [file, text] : attributes) {
    fs::create_directories(fs::path(root + "/sys/devices/" + file).parent_path());
    std::ofstream(root + "/sys/devices/" + file) << text << "\n";
  }
}

TEST(Adapter, AUsbAdapterByItsSerialNumberOrItsPathAndOthersByNothing) {
  TempDir dir;
  const std::string& root = dir.path();
  const std::string usb = "pci0000:00/0000:00:14.0/usb1";
  // An FTDI adapter with a serial number, its tty below the interface.
  Device(root, makedev(188, 0), usb + "/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0",
         {{usb + "/1-1/idVendor", "0403"},
          {usb + "/1-1/idProduct", "6001"},
          {usb + "/1-1/serial", "RACK0A01"},
          {usb + "/1-1/1-1:1.0/bInterfaceNumber", "00"},
          {usb + "/idVendor", "1d6b"},
          {usb + "/serial", "0000:00:14.0"}});
  // An adapter without a serial number, behind a hub: udev's path for it.
  Device(root, makedev(188, 1), usb + "/1-2/1-2.3/1-2.3:1.0/ttyUSB1/tty/ttyUSB1",
         {{usb + "/1-2/1-2.3/idVendor", "1a86"},
          {usb + "/1-2/1-2.3/idProduct", "7523"},
          {usb + "/1-2/idVendor", "05e3"},
          {usb + "/1-2/serial", "HUB123"}});
  fs::create_directories(root + "/run/udev/data");
  std::ofstream(root + "/run/udev/data/c188:1")
      << "I:123\nE:ID_VENDOR_ID=1a86\nE:ID_PATH=pci-0000:00:14.0-usb-0:2.3:1.0\nG:systemd\n";
  // The same without a udev entry; a multiport card's port, on PCI only.
  Device(root, makedev(188, 2), usb + "/1-4/1-4:1.0/ttyUSB2/tty/ttyUSB2",
         {{usb + "/1-4/idVendor", "067b"}, {usb + "/1-4/serial", ""}});
  Device(root, makedev(4, 64), "pci0000:00/0000:00:1c.0/0000:03:00.0/tty/ttyS4", {});

  EXPECT_EQ(AdapterOf(makedev(188, 0), root), "usb:0403:6001:RACK0A01");
  EXPECT_EQ(AdapterOf(makedev(188, 1), root), "path:pci-0000:00:14.0-usb-0:2.3:1.0");
  EXPECT_EQ(AdapterOf(makedev(188, 2), root), std::nullopt);
  EXPECT_EQ(AdapterOf(makedev(4, 64), root), std::nullopt);
  EXPECT_EQ(AdapterOf(makedev(136, 3), root), std::nullopt);  // a pseudo-terminal: no entry
  // This machine's pseudo-terminals have none either.
  EXPECT_EQ(AdapterIdentity("/dev/ptmx"), std::nullopt);
}

// A record line of this test's host.
std::string Line(int port, bool start, const std::string& outcome,
                 std::optional<std::string> adapter, std::optional<uint64_t> serial,
                 const std::string& host = "bench1") {
  record::RecordLine line;
  if (start) line.event = std::string(record::kStartEvent);
  line.port = uint64_t(port);
  line.node = "/dev/ttyM" + std::to_string(port);
  line.adapter = adapter;
  line.image = "fw.hex";
  line.image_sha256 = std::string(64, 'a');
  line.serial = serial;
  line.outcome = outcome;
  line.ok = outcome == "Success!";
  line.seconds = 1;
  line.host = host;
  return record::WriteRecordLine(line);
}

TEST(FinishedBoards, EachSocketsLastLineOfThisHostDecides) {
  TempDir dir;
  const std::string a = "usb:0403:6001:A", b = "usb:0403:6001:B";
  std::string text = Line(0, false, "Success!", a, 1000) +  // superseded by port 0's later line
                     Line(1, false, "Success!", b, 1001) +  // port 1's last line
                     Line(2, false, "Success!", a, 1002) +  // port 2: a later start without its end
                     Line(3, false, "Upload Failed!", b, 1003) +
                     Line(4, false, "Success!", std::nullopt, 1004) +  // no identity: today's rule
                     "{\"torn\n" + Line(0, false, "Success!", b, 1005) +
                     Line(2, true, "", a, 1006) +
                     Line(5, false, "Success!", a, 1007, "bench2") +  // another host's socket 5
                     Line(6, false, "Success!", a, std::nullopt);     // serial numbers off
  std::string path = dir.Write("uploads.jsonl", text + "{\"port\":0,\"node\"");  // cut short
  std::map<int, FinishedBoard> boards;
  std::string why;
  ASSERT_TRUE(FinishedBoards(path, "bench1", {0, 1, 2, 3, 4, 5, 6, 7}, boards, why)) << why;
  EXPECT_EQ(boards,
            (std::map<int, FinishedBoard>{{0, {b, 1005}}, {1, {b, 1001}}, {6, {a, std::nullopt}}}));

  // Read in blocks from the end, and no further back than the reach: lines across the
  // blocks' bounds are whole, and a socket whose last line lies further back has none.
  std::string lots;
  for (int k = 0; k < 2000; ++k) lots += Line(7, false, "Upload Failed!", a, 2000 + k);
  path = dir.Write("long.jsonl",
                   Line(9, false, "Success!", a, 1) + lots + Line(8, false, "Success!", b, 1));
  ASSERT_TRUE(FinishedBoards(path, "bench1", {7, 8}, boards, why)) << why;
  EXPECT_EQ(boards, (std::map<int, FinishedBoard>{{8, {b, 1}}}));
  ASSERT_TRUE(FinishedBoards(path, "bench1", {9}, boards, why, lots.size() / 2)) << why;
  EXPECT_TRUE(boards.empty());
  ASSERT_TRUE(FinishedBoards(path, "bench1", {9}, boards, why)) << why;
  EXPECT_EQ(boards, (std::map<int, FinishedBoard>{{9, {a, 1}}}));

  EXPECT_FALSE(FinishedBoards(dir.path() + "/missing", "bench1", {0}, boards, why));
  EXPECT_EQ(why, "cannot read the record file " + dir.path() +
                     "/missing for the boards finished: No such file or directory");
}

}  // namespace
