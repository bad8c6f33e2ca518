// The record read back from its end, block by block, for each port's last line.
#include "station/records/finished.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "record/record.h"

namespace station {

bool FinishedBoards(const std::string& path, const std::string& host, const std::vector<int>& ports,
                    std::map<int, FinishedBoard>& boards, std::string& why, size_t reach) {
  boards.clear();
  std::set<uint64_t> looking(ports.begin(), ports.end());  // whose last line is not yet found
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    why =
        "cannot read the record file " + path + " for the boards finished: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  record::RecordLine fields;
  std::string scratch;
  // A line decides its port, when it is the port's last: a board finished, or not.
  auto take = [&](std::string_view text) {
    bool unknown = false;  // a newer station's field: its line is read all the same
    record::LineVerdict verdict = record::ParseRecordLine(text, fields, scratch, unknown);
    if (verdict != record::LineVerdict::kRecord && verdict != record::LineVerdict::kStart) return;
    if (fields.host != host || !looking.erase(fields.port)) return;
    if (!record::IsStart(fields) && fields.ok && fields.adapter)
      boards[int(fields.port)] = FinishedBoard{*fields.adapter, fields.serial};
  };
  constexpr off_t kBlock = 65536;
  off_t at = st.st_size;
  const off_t stop = at > off_t(reach) ? at - off_t(reach) : 0;
  std::string later;  // the start of the block after, up to its first line feed
  std::string block;
  bool failed = false;
  while (at > stop && !looking.empty()) {
    off_t from = std::max(stop, at - kBlock);
    block.resize(size_t(at - from));
    ssize_t got;
    do got = pread(fd, block.data(), block.size(), from);
    while (got < 0 && errno == EINTR);
    if (got != ssize_t(block.size())) {
      failed = true;
      break;
    }
    at = from;
    block += later;
    // Every whole line of the block, from its last; what comes before its first line feed
    // may be the end of a line that began further back.
    size_t end = block.size();
    for (size_t nl;
         !looking.empty() && end > 0 && (nl = block.rfind('\n', end - 1)) != std::string::npos;
         end = nl) {
      if (end - nl - 1 <= record::kMostRecordLine)
        take(std::string_view(block).substr(nl + 1, end - nl - 1));
    }
    later = block.substr(0, end);
    if (later.size() > record::kMostRecordLine) later.clear();  // not a record line, whatever it is
  }
  if (at == 0 && !failed && !looking.empty() && !later.empty()) take(later);
  int number = errno;
  close(fd);
  if (failed) {
    why = "cannot read the record file " + path +
          " for the boards finished: " + (number ? std::strerror(number) : "it shrank while read");
    return false;
  }
  return true;
}

}  // namespace station
