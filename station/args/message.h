// The station's own messages, apart from skarn's lines.
//
//   Message   its name, then the text: "skarn-station: serial numbers used up".
//   Complain  a message on standard error.
#pragma once

#include <string>
#include <string_view>

namespace station {

// The program's name, as its messages and --version give it.
inline constexpr std::string_view kStation = "skarn-station";
// Every line the station says of itself, among skarn's and on standard error.
std::string Message(std::string_view text);
// Message(why) on standard error: every message the station gives of itself that is not one
// of its plain lines.
void Complain(std::string_view why);

}  // namespace station
