// What one station takes for itself at start-up, so that no other station and no output of
// its own can undo it: its outputs checked against its inputs, and its ports and metrics
// file claimed for as long as it runs.
//
//   CheckOutputs   refuses an output (the record, the metrics file) that would destroy an
//                  input or a file that is no output: the image, the other output, a device,
//                  a FIFO, a socket or a directory.
//   ClaimStation   claims each port (its node) and the metrics file in a lock folder every
//                  user reaches; refused, naming the other station's pid and what it holds,
//                  when another station has any of them. The claims go with the process,
//                  however it ends. The node itself is never locked: that is skarn's lock.
//                  A port is claimed by its node's name in its device folder, so stations
//                  in other mount namespaces with the same /dev meet; without --watch only
//                  a port whose node exists is claimed (an upload to one that does not
//                  fails at once and touches nothing), with --watch every port, since its
//                  board may come.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace station {

// The folder of the claims: a tmpfs every user may write, emptied at boot.
inline constexpr const char* kClaimFolder = "/run/lock";

struct Outputs {
  std::optional<std::string> record;                  // --record
  std::optional<std::string> metrics;                 // --metrics
  std::optional<std::string> serials = std::nullopt;  // --serials
};

// "a FIFO", "a character device", "a directory", ...: what a file of that mode is, for a
// refusal that says "it is a FIFO, not a regular file".
const char* FileKind(mode_t mode);

// Files are compared by device and inode; a file that does not exist yet by its folder (as
// the folder resolves) and name. why: "cannot write the metrics file fw.hex: it is the image".
bool CheckOutputs(const std::string& image, const Outputs& outputs, std::string& why);

// The claim files, each held under an exclusive flock while the object lives.
class Claims {
 public:
  Claims() = default;
  Claims(Claims&& other) noexcept;
  Claims& operator=(Claims&& other) noexcept;
  ~Claims();
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  void Add(int fd) { fds_.push_back(fd); }

  // The ports' and the metrics file's claims let go, the record's kept: for a station that
  // has ended its uploads and written its metrics, and may still wait for a slow reader of
  // its output, which must not keep the next batch from the ports.
  void ReleasePorts();

  // The record file's claim: exclusive while the station is the only one on the file (it
  // may then close the uploads a dead station left open), shared once it runs.
  bool alone_on_record() const { return record_ >= 0 && alone_; }
  void ShareRecord();

 private:
  friend std::optional<Claims> ClaimStation(const std::vector<int>&, bool, const Outputs&,
                                            const std::string&, std::string&);
  void Release();
  std::vector<int> fds_;
  int record_ = -1;
  bool alone_ = false;
};

// why: "ports 2, 3 are taken by another skarn-station (pid 4242)", or why the folder cannot
// hold the claims.
// The record file is claimed too, by its folder and name, shared with the other stations
// that keep it.
std::optional<Claims> ClaimStation(const std::vector<int>& ports, bool watch,
                                   const Outputs& outputs, const std::string& folder,
                                   std::string& why);

}  // namespace station
