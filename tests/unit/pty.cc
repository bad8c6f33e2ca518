/*
 * Opens a pseudo-terminal pair and lets a test wait for bytes, read them and find open
 * descriptors. The constructor holds only the master open and records the slave's path, which
 * callers open themselves. WaitForBytes leaves the bytes queued, so ReadWaiting can take them
 * afterwards.
 */
#include "tests/unit/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("no pseudo-terminal");
  slave_ = ptsname(master_);
}

Pty::~Pty() {
  CloseMaster();
}

void Pty::CloseMaster() {
  if (master_ >= 0) close(master_);
  // Makes a second call, such as the destructor's, do nothing instead of closing a reused
  // descriptor number.
  master_ = -1;
}

bool WaitForBytes(int fd, int count, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int waiting = 0;
    // Checked before the deadline, so even a zero timeout sees bytes already queued.
    if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= count) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A pty hands bytes to the other side in chunks, so readiness may come before the
    // whole count; the short pause only covers that gap.
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, int(left.count())) > 0 && waiting > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ReadWaiting(int fd) {
  char bytes[255];
  // End of file and a failed read both come back as an empty string.
  ssize_t got = read(fd, bytes, sizeof bytes);
  return got > 0 ? std::string(bytes, size_t(got)) : std::string();
}

std::vector<int> DescriptorsOn(const std::string& path) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == path) fds.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return fds;
}
