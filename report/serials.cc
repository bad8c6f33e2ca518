// Finding a board by its serial number, and the numbers' tally.
#include "report/serials.h"

#include "record/outcome.h"

#include <algorithm>
#include <tuple>

#include "report/report.h"

namespace report {

namespace {

// The numeric order matters: SerialTallyLine merges the lines of one upload with std::max, so
// kNoEnd has to stay lowest for an end line to override its start line. kFailed is every end line
// whose ok is false, which is why it is printed as "failed or cut short".
enum State : uint8_t { kNoEnd = 0, kOk = 1, kFailed = 2 };

// At most this many numbers or ranges are listed; the rest are counted, never cut.
constexpr size_t kListed = 8;

// An upload is identified by host, port and start time, so a start line and its end line pair up
// only when started_ms is equal to the millisecond.
bool SameUpload(const record::RecordLine& a, const record::RecordLine& b) {
  return a.host == b.host && a.port == b.port && a.started_ms == b.started_ms;
}

using Span = std::pair<uint64_t, uint64_t>;  // first and last, both included

// "1003, 1017-1019, +4 more".
std::string SpansText(const std::vector<Span>& spans) {
  std::string text;
  for (size_t i = 0; i < spans.size() && i < kListed; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(spans[i].first);
    if (spans[i].second != spans[i].first) text.append("-").append(std::to_string(spans[i].second));
  }
  // The cap and this remainder count spans, not numbers: with ten spans, eight are printed and
  // then "+2 more", however many numbers those two cover.
  if (spans.size() > kListed)
    text.append(", +").append(std::to_string(spans.size() - kListed)).append(" more");
  return text;
}

// Sorted numbers, each once, as spans.
std::vector<Span> SpansOf(const std::vector<uint64_t>& numbers) {
  std::vector<Span> spans;
  for (uint64_t n : numbers) {
    // Relies on ascending input without repeats: 1003, 1017, 1018, 1019 becomes {1003, 1003} and
    // {1017, 1019}, while a repeated number would open a second span of its own.
    if (!spans.empty() && spans.back().second + 1 == n)
      spans.back().second = n;
    else
      spans.push_back({n, n});
  }
  return spans;
}

// ", 3 failed or cut short (1003, 1017, 1040)", or nothing for none.
std::string Part(const std::string& what, uint64_t count, const std::vector<Span>& spans) {
  // The count is passed separately because one span can stand for many numbers.
  if (count == 0) return "";
  return ", " + std::to_string(count) + " " + what + " (" + SpansText(spans) + ")";
}

}  // namespace

void AddToLookup(SerialLookup& lookup, const record::RecordLine& line, bool start) {
  // A line without a serial number compares unequal to any number, so it is dropped here too.
  if (line.serial != lookup.serial) return;
  (start ? lookup.starts : lookup.ends).push_back(line);
}

std::string SerialLookupText(const SerialLookup& lookup) {
  struct Upload {
    const record::RecordLine* line;
    bool ended;
  };
  std::vector<Upload> uploads;
  for (const record::RecordLine& end : lookup.ends) uploads.push_back({&end, true});
  // A start line gets a row only when no end line matches it; otherwise the upload would be listed
  // twice.
  for (const record::RecordLine& start : lookup.starts) {
    bool ended = std::any_of(lookup.ends.begin(), lookup.ends.end(),
                             [&](const record::RecordLine& end) { return SameUpload(start, end); });
    if (!ended) uploads.push_back({&start, false});
  }
  std::string text = "serial " + std::to_string(lookup.serial) + ": ";
  if (uploads.empty()) return text + "no upload carried it\n";
  // Uploads with equal start times keep their insertion order, the ended ones before those not
  // ended.
  std::stable_sort(uploads.begin(), uploads.end(), [](const Upload& a, const Upload& b) {
    return a.line->started_ms < b.line->started_ms;
  });
  std::vector<std::vector<std::string>> rows = {
      {"host", "port", "node", "device", "started", "result", "outcome", "board sha256"}};
  for (const Upload& u : uploads) {
    const record::RecordLine& l = *u.line;
    // As the outcome counts (record/outcome.h): a board that got nothing is not started.
    std::string result =
        !u.ended ? "not ended" : std::string(record::ResultText(record::Classify(l).result));
    rows.push_back({Printable(l.host), std::to_string(l.port), Printable(l.node),
                    l.device ? Printable(*l.device) : "-", record::FormatRecordTime(l.started_ms),
                    result, u.ended ? Printable(l.outcome) : "(no end line)",
                    l.board_sha256.value_or("-")});
  }
  // The header is rows[0], so it takes part in the widths and no column is narrower than its
  // title.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  text += std::to_string(uploads.size()) +
          (uploads.size() == 1 ? " upload carried it\n" : " uploads carried it\n");
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      // The last column is not padded, which avoids trailing spaces; column 1, the port, is
      // aligned right.
      line += c + 1 == row.size() ? row[c] : Pad(row[c], widths[c], c == 1);
    }
    text += line + "\n";
  }
  return text;
}

void AddToSerialTally(SerialTally& tally, const record::RecordLine& line, bool start) {
  if (!line.serial) return;
  // The size is taken before the insertion, so hosts are numbered 0, 1, 2 in the order first seen.
  // For a known host emplace changes nothing and returns its existing number.
  auto [host, added] = tally.hosts.emplace(line.host, uint32_t(tally.hosts.size()));
  uint8_t state = start ? kNoEnd : line.ok ? kOk : kFailed;
  tally.entries.push_back({*line.serial, line.started_ms, line.port, host->second, state});
}

// Sorts the tally's entries in place, hence the non-const reference. Gives an empty string when no
// line carried a number.
std::string SerialTallyLine(SerialTally& tally) {
  if (tally.entries.empty()) return "";
  auto& e = tally.entries;
  // By host and number, a start line and its end line side by side: one upload.
  std::sort(e.begin(), e.end(), [](const SerialTally::Entry& a, const SerialTally::Entry& b) {
    return std::tie(a.host, a.serial, a.port, a.started_ms, a.state) <
           std::tie(b.host, b.serial, b.port, b.started_ms, b.state);
  });
  std::vector<SerialTally::Entry> uploads;
  for (const SerialTally::Entry& entry : e) {
    if (!uploads.empty()) {
      SerialTally::Entry& last = uploads.back();
      if (last.host == entry.host && last.serial == entry.serial && last.port == entry.port &&
          last.started_ms == entry.started_ms) {
        // A start line (0) with an ok end line (1) becomes ok; if ok and failed end lines share
        // one identity, failed wins.
        last.state = std::max(last.state, entry.state);
        continue;
      }
    }
    uploads.push_back(entry);
  }
  // Per host: the numbers between two it used that no record carries.
  std::vector<Span> gaps;
  // This pass needs the order by host and number, so it must run before the sort by number alone,
  // which mixes the hosts.
  uint64_t gap_count = 0;
  for (size_t i = 1; i < uploads.size(); ++i) {
    const SerialTally::Entry &a = uploads[i - 1], &b = uploads[i];
    // A repeated or directly following number leaves no gap. On one host, 1003 followed by 1007
    // adds 3 to the count and the span 1004-1006.
    if (a.host != b.host || b.serial <= a.serial + 1) continue;
    gap_count += b.serial - a.serial - 1;
    gaps.push_back({a.serial + 1, b.serial - 1});
  }
  // By number alone: the numbers used, and those more than one upload carried.
  std::sort(
      uploads.begin(), uploads.end(),
      [](const SerialTally::Entry& a, const SerialTally::Entry& b) { return a.serial < b.serial; });
  uint64_t used = 0;
  // Each list holds a number once, checked against back() because equal numbers are now adjacent.
  // One number can be in several lists: if 1003 failed and a second upload with it went well, it
  // counts once as used and appears in both failed and twice.
  std::vector<uint64_t> failed, no_end, twice;
  for (size_t i = 0; i < uploads.size(); ++i) {
    const SerialTally::Entry& u = uploads[i];
    bool first = i == 0 || uploads[i - 1].serial != u.serial;
    used += first;
    if (!first && (twice.empty() || twice.back() != u.serial)) twice.push_back(u.serial);
    if (u.state == kFailed && (failed.empty() || failed.back() != u.serial))
      failed.push_back(u.serial);
    if (u.state == kNoEnd && (no_end.empty() || no_end.back() != u.serial))
      no_end.push_back(u.serial);
  }
  std::string line = "serial numbers: " + std::to_string(used) + " used from " +
                     std::to_string(uploads.front().serial) + " to " +
                     std::to_string(uploads.back().serial);
  line += Part("failed or cut short", failed.size(), SpansOf(failed));
  line += Part("with no end line", no_end.size(), SpansOf(no_end));
  line += Part("carried by more than one upload", twice.size(), SpansOf(twice));
  // The gaps are already spans, in host order rather than ascending overall. A number missing on
  // two hosts is counted for each.
  line += gap_count == 0 ? ", no gaps" : Part("in gaps", gap_count, gaps);
  return line;
}

}  // namespace report
