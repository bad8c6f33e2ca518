// Files every program of the tree replaces whole.
//
//   ReplaceFile  a file's whole new content, so that a reader sees the old file or the new
//                one and never a part, even after a power cut.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace io {

// Written to a temporary file beside path, given mode (less the umask when masked), synced
// and renamed over path: whichever name a power cut leaves, its file is whole. false with why (the
// system's words) when a step fails; the temporary file is then removed and path is as it was.
bool ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, bool masked,
                 std::string& why);

}  // namespace io
