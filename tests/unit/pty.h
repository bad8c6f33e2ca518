// A pseudo-terminal pair for the serial tests: the tool opens the slave node by its path,
// the test plays the board on the master side.
#pragma once

#include <string>
#include <vector>

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  // The last master descriptor going away hangs the slave up.
  void CloseMaster();

 private:
  int master_ = -1;
  std::string slave_;
};

// True once fd holds at least count bytes to read; false after timeout_ms.
bool WaitForBytes(int fd, int count, int timeout_ms = 5000);
// Whatever is waiting on fd now (after WaitForBytes), at most 255 bytes.
std::string ReadWaiting(int fd);
// The descriptors of this process that are open on path.
std::vector<int> DescriptorsOn(const std::string& path);
