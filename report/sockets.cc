// The socket test: one-sided Fisher exact test of each port against its host's others.
#include "report/sockets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace socket_test {

namespace {

double LogChoose(long n, long k) {
  return std::lgamma(double(n) + 1) - std::lgamma(double(k) + 1) - std::lgamma(double(n - k) + 1);
}

}  // namespace

double FisherUpperTail(long failed, long tried, long rest_failed, long rest_tried) {
  long total = tried + rest_tried;
  long failures = failed + rest_failed;
  long most = std::min(tried, failures);
  double base = LogChoose(total, tried);
  // The terms fall from the first on (failed lies above the expected count), so the sum is
  // taken relative to the first: p far below the smallest double keeps its exponent.
  double first = LogChoose(failures, failed) + LogChoose(total - failures, tried - failed) - base;
  // Each term is the one before times a ratio of four counts: no logarithms past the first.
  double sum = 0, term = 1;
  for (long x = failed; x <= most; ++x) {
    sum += term;
    if (term < 1e-17) break;  // the rest add nothing a double can hold
    term *= double(failures - x) * double(tried - x) /
            (double(x + 1) * double(total - failures - tried + x + 1));
  }
  return std::min((first + std::log(sum)) / std::log(10.0), 0.0);
}

std::vector<std::optional<Standout>> TestSockets(std::span<const SocketCounts> host) {
  std::vector<std::optional<Standout>> verdict(host.size());
  long all_failed = 0, all_tried = 0;
  for (const SocketCounts& c : host) {
    all_failed += c.failed;
    all_tried += c.ok + c.failed;
  }
  auto tested = [&](const SocketCounts& c) {
    long tried = c.ok + c.failed;
    return tried >= kStandoutMinUploads && all_tried - tried >= kStandoutMinUploads;
  };
  int ports_tested = static_cast<int>(std::count_if(host.begin(), host.end(), tested));
  for (size_t i = 0; i < host.size(); ++i) {
    if (!tested(host[i])) continue;
    Standout s;
    s.failed = host[i].failed;
    s.tried = host[i].ok + host[i].failed;
    s.rest_failed = all_failed - s.failed;
    s.rest_tried = all_tried - s.tried;
    s.ports_tested = ports_tested;
    // Only a rate above the rest's is a socket to look at.
    if (s.failed * s.rest_tried <= s.rest_failed * s.tried) continue;
    s.log10_p = FisherUpperTail(s.failed, s.tried, s.rest_failed, s.rest_tried);
    if (s.log10_p < std::log10(kStandoutAlpha / s.ports_tested)) verdict[i] = s;
  }
  return verdict;
}

std::string PValueText(double log10_p) {
  double exponent = std::floor(log10_p);
  double mantissa = std::pow(10.0, log10_p - exponent);
  if (mantissa >= 9.95) mantissa = 1, exponent += 1;  // 9.96e-8 rounds to 1e-07
  char text[32];
  if (exponent >= -4)
    std::snprintf(text, sizeof text, "%.2g", std::pow(10.0, log10_p));
  else
    std::snprintf(text, sizeof text, "%.2ge-%02d", mantissa, static_cast<int>(-exponent));
  return text;
}

}  // namespace socket_test
