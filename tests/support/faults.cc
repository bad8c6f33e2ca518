// The one shim of the tests: faults of the file system and the kernel on demand, and a log
// of the calls that no output shows (a sync, a rename, a lock, a program started). Preloaded
// into a program under test, skarn-station or skarn-boardsim (LD_PRELOAD; its children
// inherit it), or linked into a test
// program, whose own calls it then takes in the same way. It acts only as the environment
// says, read at each call; a new fault or call logged is one more variable here:
//
//   FAULT_FILE             the file it acts on, by the path its descriptor leads to (or, for a
//                          rename, the path given as the new name); ending in '*', every file
//                          whose path begins with the rest (a temporary file made beside the
//                          one named, or a folder and everything in it)
//   FAULT_FULL_AT=N        the file's disk is full at N bytes: a write reaching past N writes
//                          up to N and a write at N fails with ENOSPC
//   FAULT_WRITE=ERRNO      every write to the file fails so (EIO, ENOSPC)
//   FAULT_FDATASYNC=ERRNO  every fdatasync of the file fails so
//   FAULT_LOG=PATH         appends "write N", "fdatasync", "fsync", "ftruncate N", "fread N"
//                          (the bytes a stream read got) and "rename" (renameat2 and link
//                          too: a file put in its place) to PATH, a line for each call on the
//                          file, in order
//   FAULT_LOG_READS=1      with FAULT_LOG, also "read N" and "pread N", the bytes each read
//                          of the file got
//   FAULT_LOG_LOCKS=1      with FAULT_LOG, also "flock LOCK_EX" and "flock LOCK_UN" on the
//                          file, when they succeed
//   FAULT_LOG_EXEC=1       with FAULT_LOG, also "execve PROGRAM" for every program started
//   FAULT_OTHER_WRITER=TEXT  right after a write that FAULT_FULL_AT cut short, another
//                          writer appends TEXT to the file (past the full disk)
//   FAULT_CLOSE=ERRNO      every close of the file closes it and then fails so
//   FAULT_MEMFD=ERRNO      memfd_create fails so, whatever the file
//   FAULT_SWAP_AFTER_LOCK=PATH  right after a flock takes the file's lock, PATH is renamed
//                          over the file: it was replaced between its open and its lock, as
//                          when its holder removes it at exit and another takes its place
//   FAULT_CLOCK_STEP=SECONDS  the wall clock (CLOCK_REALTIME) reads SECONDS later, or
//                          earlier when negative, from the moment the file named by
//                          FAULT_CLOCK_STEP_AT exists: a clock stepped as chrony does at boot
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using Write = ssize_t (*)(int, const void*, size_t);

int ErrnoNamed(const char* name) {
  if (std::strcmp(name, "EIO") == 0) return EIO;
  if (std::strcmp(name, "ENOSPC") == 0) return ENOSPC;
  if (std::strcmp(name, "EMFILE") == 0) return EMFILE;
  if (std::strcmp(name, "ENOSYS") == 0) return ENOSYS;
  std::abort();  // a test asking for a fault this does not know must not pass
}

// Whether a path is FAULT_FILE's.
bool TargetedPath(std::string_view target) {
  const char* file = std::getenv("FAULT_FILE");
  if (!file) return false;
  std::string_view wanted(file);
  if (wanted.ends_with('*')) return target.starts_with(wanted.substr(0, wanted.size() - 1));
  return target == wanted;
}

// Whether fd leads to FAULT_FILE.
bool Targeted(int fd) {
  if (!std::getenv("FAULT_FILE")) return false;
  char path[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 && TargetedPath(std::string_view(path, size_t(n)));
}

void Log(const std::string& line) {
  const char* path = std::getenv("FAULT_LOG");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::string whole = line + "\n";
  if (Real<Write>("write")(fd, whole.data(), whole.size()) != ssize_t(whole.size())) std::abort();
  close(fd);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const Write real = Real<Write>("write");
  if (!Targeted(fd)) return real(fd, buffer, count);
  Log("write " + std::to_string(count));
  if (const char* fault = std::getenv("FAULT_WRITE")) {
    errno = ErrnoNamed(fault);
    return -1;
  }
  if (const char* full = std::getenv("FAULT_FULL_AT")) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    off_t room = std::atol(full) - st.st_size;
    if (room <= 0) {
      errno = ENOSPC;
      return -1;
    }
    if (off_t(count) > room) {
      ssize_t written = real(fd, buffer, size_t(room));
      if (const char* text = std::getenv("FAULT_OTHER_WRITER")) {
        int other = open(std::getenv("FAULT_FILE"), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (other < 0 || real(other, text, std::strlen(text)) != ssize_t(std::strlen(text)))
          std::abort();
        close(other);
      }
      return written;
    }
  }
  return real(fd, buffer, count);
}

extern "C" int fdatasync(int fd) {
  static const auto real = Real<int (*)(int)>("fdatasync");
  if (!Targeted(fd)) return real(fd);
  Log("fdatasync");
  if (const char* fault = std::getenv("FAULT_FDATASYNC")) {
    errno = ErrnoNamed(fault);
    return -1;
  }
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  if (Targeted(fd)) Log("fsync");
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  if (TargetedPath(to)) Log("rename");
  return real(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  static const auto real = Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (TargetedPath(to)) Log("rename");
  return real(from_dir, from, to_dir, to, flags);
}

extern "C" int link(const char* from, const char* to) {
  static const auto real = Real<int (*)(const char*, const char*)>("link");
  if (TargetedPath(to)) Log("rename");
  return real(from, to);
}

extern "C" int flock(int fd, int operation) {
  static const auto real = Real<int (*)(int, int)>("flock");
  int done = real(fd, operation);
  if (done != 0 || !Targeted(fd)) return done;
  if (std::getenv("FAULT_LOG_LOCKS"))
    Log(operation & LOCK_UN ? "flock LOCK_UN" : operation & LOCK_EX ? "flock LOCK_EX" : "flock");
  const char* swap = std::getenv("FAULT_SWAP_AFTER_LOCK");
  if (swap && !(operation & LOCK_UN) && access(swap, F_OK) == 0 &&
      rename(swap, std::getenv("FAULT_FILE")) != 0)
    std::abort();
  return done;
}

// In a child between fork and exec: the station is one thread, so the log's allocations
// are safe there.
extern "C" int execve(const char* program, char* const argv[], char* const envp[]) {
  static const auto real = Real<int (*)(const char*, char* const[], char* const[])>("execve");
  if (std::getenv("FAULT_LOG_EXEC")) Log(std::string("execve ") + program);
  return real(program, argv, envp);
}

extern "C" int ftruncate(int fd, off_t length) {
  static const auto real = Real<int (*)(int, off_t)>("ftruncate");
  if (Targeted(fd)) Log("ftruncate " + std::to_string(length));
  return real(fd, length);
}

extern "C" int close(int fd) {
  static const auto real = Real<int (*)(int)>("close");
  const char* fault = Targeted(fd) ? std::getenv("FAULT_CLOSE") : nullptr;
  int closed = real(fd);
  if (!fault || closed != 0) return closed;
  errno = ErrnoNamed(fault);
  return -1;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  static const auto real = Real<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  int got = real(clock, time);
  const char* step = std::getenv("FAULT_CLOCK_STEP");
  const char* at = std::getenv("FAULT_CLOCK_STEP_AT");
  if (got == 0 && clock == CLOCK_REALTIME && step && at && access(at, F_OK) == 0)
    time->tv_sec += std::atol(step);
  return got;
}

extern "C" int memfd_create(const char* name, unsigned flags) {
  static const auto real = Real<int (*)(const char*, unsigned)>("memfd_create");
  if (const char* fault = std::getenv("FAULT_MEMFD")) {
    errno = ErrnoNamed(fault);
    return -1;
  }
  return real(name, flags);
}

extern "C" size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  static const auto real = Real<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
  size_t got = real(buffer, size, count, stream);
  if (Targeted(fileno(stream))) Log("fread " + std::to_string(got * size));
  return got;
}

namespace {

ssize_t LoggedRead(const char* call, int fd, ssize_t got) {
  if (got >= 0 && std::getenv("FAULT_LOG_READS") && Targeted(fd)) {
    int saved = errno;
    Log(std::string(call) + " " + std::to_string(got));
    errno = saved;
  }
  return got;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  return LoggedRead("read", fd, real(fd, buffer, count));
}

extern "C" ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk");
  return LoggedRead("read", fd, real(fd, buffer, count, buffer_size));
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t at) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return LoggedRead("pread", fd, real(fd, buffer, count, at));
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t at) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  return LoggedRead("pread", fd, real(fd, buffer, count, at));
}

// A build with _FORTIFY_SOURCE reads through the checked entry point instead.
extern "C" size_t __fread_chk(void* buffer, size_t buffer_size, size_t size, size_t count,
                              FILE* stream) {
  static const auto real = Real<size_t (*)(void*, size_t, size_t, size_t, FILE*)>("__fread_chk");
  size_t got = real(buffer, buffer_size, size, count, stream);
  if (Targeted(fileno(stream))) Log("fread " + std::to_string(got * size));
  return got;
}
