// The station's own messages.
#include "station/args/message.h"

#include <cstdio>

namespace station {

std::string Message(std::string_view text) {
  return std::string(kStation) + ": " + std::string(text);
}

void Complain(std::string_view why) {
  std::fputs((Message(why) + "\n").c_str(), stderr);
}

}  // namespace station
