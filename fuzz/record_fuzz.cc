// Feeds arbitrary bytes to the record's reader as one line. A line it takes must come back
// from the writer as the same fields byte for byte, read alike into a fresh line and into
// one that held another line's values (tests/support/round_trip.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/support/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fault =
      record_test::RoundTripFault(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fault.empty()) {
    std::fprintf(stderr, "round trip broken: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
