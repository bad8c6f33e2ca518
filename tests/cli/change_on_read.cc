// Preloaded into the tool: changes the HEX file at one fixed point of the load, the first
// block read, which comes after the file was measured and its first ':' was read. That
// makes a change "during the load" happen at the same place on every run.
//
// It writes kFirstRead to standard output before it changes anything, so the tool's output
// shows what it printed before the rest of the file was read. LOAD_CHANGE names the change; the
// other image, where one is needed, is the file's path with ".other" appended.
//   none       nothing
//   truncate   the file is cut to half its size
//   grow       a line end is appended
//   overwrite  the other image (of the same size) is written over the file in place
//   replace    the other image is renamed over the path; the open file stays as it was
//   relink     the symbolic link LOAD_LINK, through which the file was opened, is pointed
//              at the other image; neither file changes
//   shortread  this read takes half of what it asks for and the next one meets the end of
//              the file; the file and its stamps stay as they were
//   readerror  the stream's descriptor is swapped for a directory, so the reads fail
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr char kFirstRead[] = "[first block read]\n";

std::string PathOf(int fd) {
  char path[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char block[4096];
  for (ssize_t n; fd >= 0 && (n = read(fd, block, sizeof block)) > 0;) bytes.append(block, n);
  if (fd >= 0) close(fd);
  return bytes;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// File times come from a coarse clock, cut to the file system's granularity: a write in
// the same tick as the file's last change leaves them as they were, and with the same size
// nothing would show it. The write is made again until the file's change time moves, as
// it does for any writer that comes a moment later.
bool OverwriteUntilSeen(const std::string& path, const std::string& bytes, const timespec& was) {
  int out = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) return false;
  struct stat now;
  do {
    if (pwrite(out, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) return false;
    if (fstat(out, &now) != 0) return false;
    timespec pause{0, 1000000};
    if (SameTime(now.st_ctim, was)) nanosleep(&pause, nullptr);
  } while (SameTime(now.st_ctim, was));
  return close(out) == 0;
}

// The link is made anew beside the old one and renamed over it, as a deployment does.
bool Relink(const char* link, const std::string& target) {
  if (!link) return false;
  std::string fresh = std::string(link) + ".new";
  return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link) == 0;
}

// How much of the read the change leaves: all of it but for shortread.
size_t Change(int fd, size_t count) {
  const char* change = std::getenv("LOAD_CHANGE");
  std::string path = PathOf(fd);
  struct stat st;
  if (!change || path.empty() || fstat(fd, &st) != 0) std::abort();
  if (write(STDOUT_FILENO, kFirstRead, sizeof kFirstRead - 1) < 0) std::abort();
  std::string other = path + ".other";
  bool done = true;
  if (std::strcmp(change, "none") == 0) {
  } else if (std::strcmp(change, "truncate") == 0) {
    done = truncate(path.c_str(), st.st_size / 2) == 0;
  } else if (std::strcmp(change, "grow") == 0) {
    int out = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    done = out >= 0 && write(out, "\n", 1) == 1 && close(out) == 0;
  } else if (std::strcmp(change, "overwrite") == 0) {
    std::string bytes = ReadAll(other);
    done = off_t(bytes.size()) == st.st_size && OverwriteUntilSeen(path, bytes, st.st_ctim);
  } else if (std::strcmp(change, "replace") == 0) {
    done = rename(other.c_str(), path.c_str()) == 0;
  } else if (std::strcmp(change, "relink") == 0) {
    done = Relink(std::getenv("LOAD_LINK"), other);
  } else if (std::strcmp(change, "shortread") == 0) {
    count /= 2;
  } else if (std::strcmp(change, "readerror") == 0) {
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    done = dir >= 0 && dup2(dir, fd) == fd && close(dir) == 0;
  } else {
    done = false;
  }
  if (!done) std::abort();  // the test must never pass on a change that did not happen
  return count;
}

bool ShortRead() {
  const char* change = std::getenv("LOAD_CHANGE");
  return change && std::strcmp(change, "shortread") == 0;
}

// The count this read may take; once it is taken, a short read leaves the stream at the
// file's end.
size_t ChangeOnFirstRead(FILE* stream, size_t count) {
  static bool changed = false;
  if (changed) return count;
  changed = true;
  return Change(fileno(stream), count);
}

void AfterFirstRead(FILE* stream) {
  static bool after = false;
  if (after) return;
  after = true;
  if (ShortRead() && fseek(stream, 0, SEEK_END) != 0) std::abort();
}

}  // namespace

extern "C" size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  using Fread = size_t (*)(void*, size_t, size_t, FILE*);
  static const Fread real = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
  size_t got = real(buffer, size, ChangeOnFirstRead(stream, count), stream);
  AfterFirstRead(stream);
  return got;
}

// A build with _FORTIFY_SOURCE reads through the checked entry point instead.
extern "C" size_t __fread_chk(void* buffer, size_t buffer_size, size_t size, size_t count,
                              FILE* stream) {
  using FreadChk = size_t (*)(void*, size_t, size_t, size_t, FILE*);
  static const FreadChk real = reinterpret_cast<FreadChk>(dlsym(RTLD_NEXT, "__fread_chk"));
  size_t got = real(buffer, buffer_size, size, ChangeOnFirstRead(stream, count), stream);
  AfterFirstRead(stream);
  return got;
}
