// Before any upload: the image is loaded and checked once with skarn's own load and scan,
// and refused with skarn's own lines, so that a bad file never reaches sixteen boards.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "hex/hex.h"
#include "station/station.h"

namespace {

// The file's bytes from its start, for the digest; empty when it cannot be read again.
std::optional<std::string> ReadAll(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
  std::string bytes;
  char block[64 * 1024];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
  if (std::ferror(file)) return std::nullopt;
  return bytes;
}

// A sealed in-memory copy, reached by skarn through this process's descriptor; the path
// as given when no copy can be made.
std::string Snapshot(const std::string& path, const std::string& bytes) {
  int fd = memfd_create("skarn-station-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return path;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return path;
    }
    done += static_cast<size_t>(n);
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace

// Refused files print skarn's output exactly as skarn with no terminal on standard input
// prints it, through the load and scan skarn runs; "Cannot open" goes to standard error.
std::optional<Image> CheckImage(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  char* text = nullptr;
  size_t text_size = 0;
  std::FILE* lines = open_memstream(&text, &text_size);
  Content content;
  LoadEnd end =
      file && lines ? ReportLoad(file, path.c_str(), lines, content) : LoadEnd::kCannotOpen;
  bool refused = end != LoadEnd::kLoaded;
  if (end == LoadEnd::kLoaded && ScanHex(content, lines)) {
    std::fputs(kScanQuestion, lines);
    std::fputs(kScanDeclined, lines);
    refused = true;
  }
  std::optional<std::string> bytes;
  if (!refused) bytes = ReadAll(file);
  if (lines) std::fclose(lines);
  std::string printed = text ? std::string(text, text_size) : "";
  std::free(text);
  if (file) std::fclose(file);

  if (end == LoadEnd::kCannotOpen) {
    std::fprintf(stderr, kCannotOpenLine, path.c_str());
    return std::nullopt;
  }
  if (refused) {
    std::fputs(printed.c_str(), stdout);
    return std::nullopt;
  }
  if (!bytes) {
    std::fprintf(stderr, "skarn-station: %s: cannot read the image again for its digest\n",
                 path.c_str());
    return std::nullopt;
  }
  return Image{path, Sha256Hex(*bytes), static_cast<long>(bytes->size()), Snapshot(path, *bytes)};
}
