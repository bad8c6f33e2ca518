// Watch mode's idea of a board: which board a node stands for, and when a socket's board
// counts as plugged in or taken out, with the clock passed in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "station/loop/watch.h"
#include "station/ports/diagnose.h"
#include "tests/support/process.h"

using namespace station;

namespace {

using std::chrono::milliseconds;

// One look: at t ms, the node stood for board `seen` (0: missing), the row in `phase`.
struct Look {
  int t;
  int seen;
  Phase phase;
  SocketChange expected;
};

std::optional<NodeId> Board(int n) {
  if (n == 0) return std::nullopt;
  return NodeId{ino_t(n), dev_t(n), ino_t(n)};
}

TEST(Watch, ANodeCountsOnlyOnceItHasSettled) {
  using enum SocketChange;
  constexpr Phase kWait = Phase::kWaiting, kUp = Phase::kUploading, kOut = Phase::kRemoving;
  const int s = static_cast<int>(kSettle.count());
  struct Case {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"plugged once it has stood for the settle time",
       {{0, 1, kWait, kNone}, {s - 1, 1, kWait, kNone}, {s, 1, kWait, kPlugged}}},
      {"a node that comes and goes, a new one each time, never settles",
       {{0, 1, kWait, kNone},
        {100, 0, kWait, kNone},
        {200, 2, kWait, kNone},
        {300, 0, kWait, kNone},
        {400, 3, kWait, kNone},
        {400 + s - 1, 3, kWait, kNone},
        {400 + s, 3, kWait, kPlugged}}},
      {"nothing while it uploads; pulled once it has been gone for the settle time",
       {{0, 1, kWait, kNone},
        {s, 1, kWait, kPlugged},
        {s + 100, 0, kUp, kNone},
        {s + 200, 0, kOut, kNone},
        {s + 100 + s - 1, 0, kOut, kNone},  // gone since the look at s + 100
        {s + 100 + s, 0, kOut, kPulled}}},
      {"a flashed board that flickers away and back is not pulled",
       {{0, 1, kWait, kNone},
        {s, 1, kWait, kPlugged},
        {s + 100, 1, kOut, kNone},
        {s + 200, 0, kOut, kNone},
        {s + 300, 1, kOut, kNone},
        {s + 200 + s, 1, kOut, kNone}}},
      {"another board in its place frees the socket once it has settled",
       {{0, 1, kWait, kNone},
        {s, 1, kWait, kPlugged},
        {s + 100, 2, kOut, kNone},
        {s + 100 + s, 2, kOut, kPulled},
        {s + 200 + s, 2, kWait, kPlugged}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketLook look;
    const SteadyTime t0{};
    for (const Look& l : c.looks) {
      SCOPED_TRACE(l.t);
      Row row;
      row.phase = l.phase;
      EXPECT_EQ(Settle(row, look, Board(l.seen), t0 + milliseconds(l.t), true, false), l.expected);
    }
  }

  // A waiting socket is not plugged once the station stops taking boards.
  SocketLook look;
  Row waiting;
  EXPECT_EQ(Settle(waiting, look, Board(1), SteadyTime{}, false, false), SocketChange::kNone);
  EXPECT_EQ(Settle(waiting, look, Board(1), SteadyTime{} + kSettle, false, false),
            SocketChange::kNone);
  // An upload not started because another program held the port is tried again once it
  // lets go, its board still there.
  Row held;
  held.phase = Phase::kRemoving;
  held.outcome = record::kHeldOutcome;
  EXPECT_EQ(Settle(held, look, Board(1), SteadyTime{} + 2 * kSettle, true, true),
            SocketChange::kNone);
  EXPECT_EQ(Settle(held, look, Board(1), SteadyTime{} + 3 * kSettle, true, false),
            SocketChange::kPulled);
}

// A node stands for a board by its link and the device behind it: a new link to the same
// device, or the same link's target replaced, is another board.
TEST(Watch, ANewLinkOrANewDeviceIsAnotherBoard) {
  TempDir dir;
  std::string node = dir.path() + "/ttyM3";
  std::string device = dir.Write("ttyUSB0", "");
  EXPECT_EQ(IdentifyNode(node), std::nullopt);
  ASSERT_EQ(symlink(device.c_str(), node.c_str()), 0);
  std::optional<NodeId> first = IdentifyNode(node);
  ASSERT_TRUE(first);
  EXPECT_EQ(IdentifyNode(node), first);

  // Unplugged and plugged again: udev makes the link anew (the old inode kept busy here so
  // that the new link cannot reuse its number).
  std::string kept = dir.path() + "/old-link";
  ASSERT_EQ(rename(node.c_str(), kept.c_str()), 0);
  ASSERT_EQ(symlink(device.c_str(), node.c_str()), 0);
  std::optional<NodeId> relinked = IdentifyNode(node);
  ASSERT_TRUE(relinked);
  EXPECT_NE(relinked, first);

  // The same link, another device behind it.
  std::string old_device = dir.path() + "/old-device";
  ASSERT_EQ(rename(device.c_str(), old_device.c_str()), 0);
  dir.Write("ttyUSB0", "");
  std::optional<NodeId> swapped = IdentifyNode(node);
  ASSERT_TRUE(swapped);
  EXPECT_NE(swapped, relinked);

  // A device node: told apart by its number.
  std::string null_link = dir.path() + "/ttyM4", zero_link = dir.path() + "/ttyM5";
  ASSERT_EQ(symlink("/dev/null", null_link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", zero_link.c_str()), 0);
  struct stat null_st, zero_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  ASSERT_EQ(stat("/dev/zero", &zero_st), 0);
  EXPECT_EQ(IdentifyNode(null_link)->device, null_st.st_rdev);
  EXPECT_EQ(IdentifyNode(zero_link)->device, zero_st.st_rdev);
}

}  // namespace
