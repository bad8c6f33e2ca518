#include "bench/load_bench.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/measure.h"
#include "hex/hex_core.h"

namespace {

// The file once into a buffer of its size, as plainly as it can be done. The buffer is
// obtained each time, as the load obtains its own.
bool PlainRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  fstat(fd, &st);
  char* buffer = static_cast<char*>(std::malloc(size_t(st.st_size) + 1));
  long done = 0;
  for (ssize_t got; (got = read(fd, buffer + done, size_t(st.st_size) + 1 - done)) > 0;)
    done += got;
  close(fd);
  // Keeps the compiler from dropping the buffer's use.
  volatile char sink = buffer[done / 2];
  (void)sink;
  std::free(buffer);
  return done == st.st_size;
}

bool ToolLoadAndScan(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return false;
  LoadResult load = BuildContent(file);
  std::fclose(file);
  if (load.status != LoadStatus::kOk) return false;
  return !HasError(BuildScanReport(load.content.data.get(), load.content.n));
}

}  // namespace

LoadFigures TimeLoadAndScan(const std::string& path, int repetitions) {
  LoadFigures figures;
  figures.repetitions = repetitions;
  // Both once first, so that both find the file in the page cache.
  figures.clean = ToolLoadAndScan(path) && PlainRead(path);
  std::vector<double> tool, plain;
  for (int i = 0; i < repetitions; ++i) {
    double t0 = Now();
    figures.clean &= ToolLoadAndScan(path);
    double t1 = Now();
    figures.clean &= PlainRead(path);
    double t2 = Now();
    tool.push_back(t1 - t0);
    plain.push_back(t2 - t1);
  }
  figures.tool_seconds = Median(tool);
  figures.plain_seconds = Median(plain);
  return figures;
}
