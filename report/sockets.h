// The socket test over plain counts, for the report and the station alike: each port of a
// host against the rest of that host's ports.
//
//   TestSockets       which of one host's sockets stand out, and by how much.
//   FisherUpperTail   the test's one-sided p-value, as its decimal logarithm.
//   PValueText        a p-value from its decimal logarithm, as people read it ("1.2e-09").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace socket_test {

// A port is named when its share of failed uploads is above the rest of its host's ports with
// a one-sided Fisher exact p-value below kStandoutAlpha divided by the number of the host's
// ports tested (Bonferroni), and both it and the rest have at least kStandoutMinUploads
// uploads that ended ok or failed. Uploads cut short, and boards that got nothing, are no
// part of the counts.
inline constexpr double kStandoutAlpha = 0.01;
inline constexpr long kStandoutMinUploads = 20;

// One socket's finished uploads.
struct SocketCounts {
  long ok = 0;
  long failed = 0;
};

// A socket the test named.
struct Standout {
  long failed = 0;
  long tried = 0;  // ok and failed
  long rest_failed = 0;
  long rest_tried = 0;
  double log10_p = 0;    // the p-value's decimal logarithm: it can be far below any double
  int ports_tested = 0;  // on the host: the Bonferroni divisor
};

// One host's sockets in, for each of them in the same order what the test says: a Standout
// for a socket it names, nothing for the others.
std::vector<std::optional<Standout>> TestSockets(std::span<const SocketCounts> host);

// log10 P(X >= failed) for X hypergeometric: `tried` uploads drawn from the host's
// tried + rest_tried, of which failed + rest_failed failed. For a failed count above the
// expected one, the test's only use.
double FisherUpperTail(long failed, long tried, long rest_failed, long rest_tried);

// As %.2g would print the p-value, also below 1e-308.
std::string PValueText(double log10_p);

}  // namespace socket_test
