// Before any upload: the image is loaded and checked once with skarn's own load and scan,
// and refused with skarn's own lines, so that a bad file never reaches sixteen boards.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/lines.h"
#include "hex/hex.h"
#include "io/io.h"
#include "station/image/image.h"
#include "station/image/sha256.h"

namespace station {

namespace {

// A sealed in-memory copy, reached by skarn through this process's descriptor; the reason
// when it cannot be made. The station never falls back to the path: the file there may
// no longer be the one checked.
std::optional<int> Snapshot(const std::string& bytes, std::string& why) {
  int fd = memfd_create("skarn-station-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    why = std::string("memfd_create: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (!io::WriteAll(fd, bytes)) {
    why = std::string("writing the copy: ") + std::strerror(errno);
    close(fd);
    return std::nullopt;
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    why = std::string("sealing the copy: ") + std::strerror(errno);
    close(fd);
    return std::nullopt;
  }
  return fd;
}

std::string PathOf(int fd) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// Why skarn refused the file, from the lines it printed: the station's own words for them.
std::string RefusalReason(const std::string& path, const std::string& printed) {
  struct stat st;
  if (printed.find(LineText(kNotHexLine)) != std::string::npos && stat(path.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_size == 0)
    return "it is empty";
  struct Reason {
    std::string_view line;
    const char* reason;
  } const reasons[] = {
      {LineText(kNotHexLine), "it is no HEX file: it does not begin with ':'"},
      {LineText(kSizeUnknownLine), "its size cannot be measured: it is no regular file"},
      {LineText(kTooLargeLine), "it is too large"},
      {LineText(kNoMemoryLine), "there is not enough memory to load it"},
      {LineText(kSizeChangedLine), "it changed while it was read"},
      {LineText(kReadErrorLine), "it could not be read"},
  };
  for (const Reason& r : reasons)
    if (printed.find(r.line) != std::string::npos) return r.reason;
  // The scan flagged records: the first it named ("** Checksum error on line 5").
  size_t flagged = printed.find("** ");
  if (flagged != std::string::npos) {
    std::string first = printed.substr(flagged + 3, printed.find('\n', flagged) - flagged - 3);
    if (!first.empty()) first[0] = static_cast<char>(std::tolower(first[0]));
    return "its records have errors, the first: " + first;
  }
  return "skarn's load refused it";
}

}  // namespace

// Refused files print skarn's output exactly as skarn with no terminal on standard input
// prints it, through the load and scan skarn runs; "Cannot open" goes to standard error.
// The file is read once: the bytes the load checked are the bytes digested and copied.
std::optional<Image> CheckImage(const std::string& path, std::string& why) {
  std::FILE* file = OpenHex(path.c_str());
  int open_error = file ? 0 : errno;
  char* text = nullptr;
  size_t text_size = 0;
  std::FILE* lines = open_memstream(&text, &text_size);
  Content content;
  std::string bytes;
  LoadEnd end =
      file && lines ? ReportLoad(file, path.c_str(), lines, content, &bytes) : LoadEnd::kCannotOpen;
  bool refused = end != LoadEnd::kLoaded;
  if (end == LoadEnd::kLoaded && ScanHex(content, lines)) {
    std::fputs(kScanQuestion, lines);
    std::fputs(kScanDeclined, lines);
    refused = true;
  }
  if (lines) std::fclose(lines);
  std::string printed = text ? std::string(text, text_size) : "";
  std::free(text);
  if (file) std::fclose(file);

  // skarn's lines as skarn prints them, then the station's own: the file and the reason.
  if (end == LoadEnd::kCannotOpen) {
    std::fprintf(stderr, kCannotOpenLine, path.c_str());
    struct stat st;
    std::string reason = open_error != 0 ? std::strerror(open_error)
                         : stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                             ? "it is a directory"
                             : "it cannot be read";
    why = "cannot use the image " + path + ": " + reason;
    return std::nullopt;
  }
  if (refused) {
    std::fputs(printed.c_str(), stdout);
    why = "cannot use the image " + path + ": " + RefusalReason(path, printed);
    return std::nullopt;
  }
  std::optional<int> copy = Snapshot(bytes, why);
  if (!copy) {
    why = "cannot keep a sealed copy of the image: " + why;
    return std::nullopt;
  }
  return Image{path, Sha256Hex(bytes), static_cast<long>(bytes.size()), PathOf(*copy)};
}

// The number is taken first: once it is in the file it is never handed out again, whether
// or not its board is flashed.
std::optional<BoardImage> BoardImageFor(SerialNumbers& serials, std::string& why) {
  std::optional<uint64_t> serial;
  if (serials.reserved.count > 0) {
    serial = serials.reserved.first++;
    --serials.reserved.count;
  } else {
    serial = TakeSerial(serials.file, why);
  }
  if (!serial) return std::nullopt;
  std::optional<std::string> patched = PatchImage(serials.base, serials.plan, *serial, why);
  std::optional<int> copy = patched ? Snapshot(*patched, why) : std::nullopt;
  if (!copy) {
    why = "serial number " + std::to_string(*serial) + " not placed: " + why;
    return std::nullopt;
  }
  return BoardImage{*serial, Sha256Hex(*patched), PathOf(*copy), *copy};
}

void CloseBoardImage(BoardImage& image) {
  if (image.fd >= 0) close(image.fd);
  image.fd = -1;
}

}  // namespace station
