// The socket test over plain counts: the tail's value, which ports are tested, and seeded
// streams of uploads on a line of 16 sockets.
#include "report/sockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tests/report/records.h"

namespace {

using socket_test::FisherUpperTail;
using socket_test::kStandoutMinUploads;
using socket_test::SocketCounts;
using socket_test::TestSockets;

TEST(SocketTest, FisherTail) {
  // All three failures on the port, none among the three others: 1 table in C(6,3) = 20.
  EXPECT_NEAR(FisherUpperTail(3, 3, 0, 3), std::log10(0.05), 1e-12);
  // 1 of 10 against 0 of 10: P(X >= 1) with one failure among 20 is 10/20.
  EXPECT_NEAR(FisherUpperTail(1, 10, 0, 10), std::log10(0.5), 1e-12);
  // All 2000 failures on the port, none among 200,000 others: 1 / C(202000, 2000), about
  // 10^-4871, far below the smallest double.
  EXPECT_NEAR(FisherUpperTail(2000, 2000, 0, 200000), -4870.87, 0.01);
}

// The tail summed term by term to its end, without the early stop.
double BruteUpperTail(long failed, long tried, long rest_failed, long rest_tried) {
  auto log_choose = [](long n, long k) {
    return std::lgamma(double(n) + 1) - std::lgamma(double(k) + 1) - std::lgamma(double(n - k) + 1);
  };
  long total = tried + rest_tried, failures = failed + rest_failed;
  double sum = 0;
  for (long x = failed; x <= std::min(tried, failures); ++x)
    sum += std::exp(log_choose(failures, x) + log_choose(total - failures, tried - x) -
                    log_choose(total, tried));
  return std::log10(sum);
}

TEST(SocketTest, TheTailKeepsEveryTermADoubleCanHold) {
  // Tails whose terms fall slowly, just above the expected count: the sum is the whole of it.
  struct Case {
    long failed, tried, rest_failed, rest_tried;
  } cases[] = {{8, 100, 60, 1500}, {30, 400, 200, 6000}, {3, 20, 10, 300}};
  for (const Case& c : cases)
    EXPECT_NEAR(FisherUpperTail(c.failed, c.tried, c.rest_failed, c.rest_tried),
                BruteUpperTail(c.failed, c.tried, c.rest_failed, c.rest_tried), 1e-9)
        << c.failed << " of " << c.tried;
}

TEST(SocketTest, OnlyPortsWithEnoughUploadsOnBothSidesAreTestedAndCounted) {
  // Port 0 fails all 40; the other ports have 10 between them: too few to compare with.
  std::vector<SocketCounts> host = {{0, 40}, {5, 0}, {5, 0}};
  EXPECT_FALSE(TestSockets(host)[0]);
  // With a busy port beside it, it is named; the idle ones are not in the divisor.
  host[2].ok = 400;
  auto verdict = TestSockets(host);
  ASSERT_EQ(verdict.size(), 3u);
  ASSERT_TRUE(verdict[0]);
  EXPECT_EQ(verdict[0]->ports_tested, 2);
  EXPECT_EQ(verdict[0]->failed, 40);
  EXPECT_EQ(verdict[0]->tried, 40);
  EXPECT_EQ(verdict[0]->rest_failed, 0);
  EXPECT_EQ(verdict[0]->rest_tried, 405);  // the untested port is still in the rest
  EXPECT_FALSE(verdict[1]);
  EXPECT_FALSE(verdict[2]);
}

TEST(SocketTest, NeedsEnoughUploadsOnBothSides) {
  struct Case {
    std::vector<SocketCounts> host;
    bool named;  // the first socket
  } cases[] = {
      {{{0, kStandoutMinUploads - 1}, {1000, 0}}, false},  // too few on the port
      {{{0, kStandoutMinUploads}, {1000, 0}}, true},
      {{{0, 1000}, {kStandoutMinUploads - 1, 0}}, false},  // too few in the rest
      {{{0, 1000}}, false},                                // a host of one port
      {{{0, 0}, {0, 0}, {0, 0}}, false},                   // no upload finished
      {{}, false},
  };
  for (const Case& c : cases) {
    auto verdict = TestSockets(c.host);
    ASSERT_EQ(verdict.size(), c.host.size());
    if (c.host.empty()) continue;
    EXPECT_EQ(verdict[0].has_value(), c.named) << c.host.size() << " " << c.host[0].failed;
    if (c.named) {
      EXPECT_EQ(verdict[0]->ports_tested, 2);
    }
  }
}

// Uploads in rounds, one on each of 16 ports a round, port `faulty` failing with
// faulty_per_mille, the others with 20 per mille (2 %).
struct Line {
  std::vector<SocketCounts> counts = std::vector<SocketCounts>(16);
  Lcg rng;
  int faulty;
  uint32_t faulty_per_mille;
  Line(uint64_t seed, int faulty_port, uint32_t per_mille)
      : rng(seed), faulty(faulty_port), faulty_per_mille(per_mille) {}
  void Round() {
    for (int port = 0; port < 16; ++port) {
      bool failed = rng.Chance(port == faulty ? faulty_per_mille : 20);
      ++(failed ? counts[port].failed : counts[port].ok);
    }
  }
  std::vector<int> Flagged() const {
    auto verdict = TestSockets(counts);
    std::vector<int> flagged;
    for (int port = 0; port < 16; ++port)
      if (verdict[port]) flagged.push_back(port);
    return flagged;
  }
};

TEST(SocketTest, FindsATwentyPercentPortWithinAHundredUploads) {
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    Line line(seed, 5, 200);
    int found_at = 0;
    for (int round = 1; round <= 100 && !found_at; ++round) {
      line.Round();
      if (line.Flagged() == std::vector<int>{5}) found_at = round;
    }
    EXPECT_GT(found_at, 0) << "seed " << seed << ": port 5 not named in 100 uploads";
  }
}

TEST(SocketTest, NamesNoPortWhenAllFailAlike) {
  // 16 ports, 10,000 uploads, 2 % everywhere.
  Line line(16, -1, 20);
  for (int round = 0; round < 625; ++round) line.Round();
  EXPECT_EQ(line.Flagged(), std::vector<int>{});
  long failed = 0;
  for (const SocketCounts& c : line.counts) failed += c.failed;
  EXPECT_NEAR(failed, 200, 60);  // the stream is what it claims to be
}

}  // namespace
