// SHA-256 over bytes in memory.
#pragma once

#include <string>
#include <string_view>

namespace station {

// The SHA-256 of bytes, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace station
