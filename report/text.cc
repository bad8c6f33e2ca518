// The printed report, written as it is made: a row at a time, never the whole text at once.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "io/text.h"
#include "report/report.h"
#include "report/table.h"

namespace report {

// Characters in printable text (each code point one).
size_t Width(std::string_view printable) {
  size_t width = 0;
  // A UTF-8 continuation byte has 10 as its top bits, so counting the other bytes counts code
  // points: C3 A9 is two bytes but width 1.
  for (unsigned char c : printable) width += (c & 0xC0) != 0x80;
  return width;
}

std::string CutToWidth(std::string_view text, size_t most, std::string_view mark) {
  if (Width(text) <= most) return std::string(text);
  // The mark must be no wider than most, or this unsigned subtraction wraps.
  size_t keep = most - Width(mark), at = 0;
  // Stops at the lead byte of the first character past keep, so no sequence is split. For abcdefgh
  // with most 6 and the mark "...", keep is 3 and the result is "abc...".
  for (size_t width = 0; at < text.size(); ++at)
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && width++ == keep) break;
  return std::string(text.substr(0, at)).append(mark);
}

std::string Pad(std::string_view printable, size_t width, bool right) {
  // The min keeps the subtraction from wrapping: text wider than the column comes back whole and
  // unpadded.
  std::string padding(width - std::min(width, Width(printable)), ' ');
  return right ? padding + std::string(printable) : std::string(printable) + padding;
}

namespace {

// A name for a column: printable, and cut to kNameColumn characters, its end marked "...".
// The cut is before an escape, never inside it: every backslash of printable text begins one
// (\\, \xNN or \uNNNN), which is kept whole or left out whole.
std::string Column(std::string_view text) {
  std::string shown = Printable(text);
  if (Width(shown) <= kNameColumn) return shown;
  size_t keep = kNameColumn - 3, width = 0, at = 0;
  while (at < shown.size()) {
    // A step is one whole escape or one whole UTF-8 character. The character after the backslash
    // tells the escape's length: 2 for a second backslash, 4 for x, otherwise 6.
    size_t unit = 1;
    if (shown[at] == '\\')
      unit = shown[at + 1] == '\\' ? 2 : shown[at + 1] == 'x' ? 4 : 6;
    else
      while (at + unit < shown.size() &&
             (static_cast<unsigned char>(shown[at + unit]) & 0xC0) == 0x80)
        ++unit;
    size_t unit_width = shown[at] == '\\' ? unit : 1;
    // With 2 columns left, an escape 4 wide ends the name here, so the result can be narrower than
    // kNameColumn; Pad makes up the difference.
    if (width + unit_width > keep) break;
    width += unit_width;
    at += unit;
  }
  return shown.substr(0, at) + "...";
}

std::string Yield(long ok, long failed) {
  std::optional<double> yield = YieldOf(ok, failed);
  // The dash keeps a row whose uploads were all cut short apart from one where every counted
  // upload failed, which shows 0.0%.
  if (!yield) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * *yield);
  return text;
}

std::string Seconds(const std::optional<double>& s) {
  if (!s) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *s);
  return text;
}

// The report's stream, and whether every write to it went through.
struct Out {
  std::FILE* file;
  bool ok = true;
  void operator()(std::string_view text) {
    // The flag only goes from true to false, so the sections write on without checking it and
    // WriteReportText returns it once at the end.
    ok &= std::fwrite(text.data(), 1, text.size(), file) == text.size();
  }
  // The object itself is argument 1 to the attribute, so the format is argument 2 and its values
  // start at 3.
  __attribute__((format(printf, 2, 3))) void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ok &= std::vfprintf(file, format, args) >= 0;
    va_end(args);
  }
};

void Ports(Out& out, const Summary& s) {
  size_t host_width = 4;
  for (const PortRow& row : s.ports) {
    host_width = std::max(host_width, std::min(Width(Printable(row.host)), kNameColumn));
    // No later row can widen the column past its cap, so the rest need not be measured.
    if (host_width == kNameColumn) break;
  }
  out("Sockets\n");
  // A socket that stands out is marked at the start of its row, as the station marks a
  // failed one.
  out("  " + Pad("host", host_width) +
      "  port  uploads       ok   failed  cut short   yield  median s    p95 s  most frequent "
      "failure\n");
  for (const PortRow& row : s.ports) {
    out((row.standout ? "! " : "  ") + Pad(Column(row.host), host_width));
    out.Print("  %4d  %7ld  %7ld  %7ld  %9ld  %6s  %8s  %7s", row.port, row.uploads, row.ok,
              row.failed, row.cut_short, Yield(row.ok, row.failed).c_str(),
              Seconds(row.median_s).c_str(), Seconds(row.p95_s).c_str());
    if (row.top_failure_count > 0)
      out.Print("  %ld %s", row.top_failure_count, Printable(row.top_failure).c_str());
    out("\n");
  }
}

// The table grouped otherwise than by socket: its key's columns, each as wide as its widest
// cell up to kNameColumn (a port's right-aligned), then the counts and the percentiles.
void Groups(Out& out, const Summary& s) {
  std::vector<std::string_view> columns = KeyColumns(s.by);
  std::vector<size_t> widths;
  for (std::string_view column : columns) widths.push_back(column.size());
  // Measures the printable form, as Column shows it, since escapes make it longer than the raw
  // part.
  for (const GroupRow& row : s.groups)
    for (size_t k = 0; k < row.key.size(); ++k)
      widths[k] = std::max(widths[k], std::min(Width(Printable(row.key[k])), kNameColumn));
  std::string names;
  // Two groupings are joined as "a and b", three as "a, b and c".
  for (size_t k = 0; k < s.by.size(); ++k) {
    for (const auto& [name, g] : kGroupingNames)
      if (g == s.by[k])
        names.append(k == 0 ? "" : k + 1 == s.by.size() ? " and " : ", ").append(name);
  }
  // The space after the newline is the indent that each row below also starts with; every key cell
  // then sits between single spaces, so headings and values line up.
  out("Uploads by " + names + "\n ");
  for (size_t k = 0; k < columns.size(); ++k) {
    out(" ");
    out(Pad(columns[k], widths[k], columns[k] == "port"));
    out(" ");
  }
  out(" uploads       ok   failed  cut short   yield  median s    p95 s    p99 s  most frequent "
      "failure\n");
  for (const GroupRow& row : s.groups) {
    out(" ");
    for (size_t k = 0; k < row.key.size(); ++k) {
      out(" ");
      out(Pad(row.key[k].empty() ? "-" : Column(row.key[k]), widths[k], columns[k] == "port"));
      out(" ");
    }
    out.Print("%8ld  %7ld  %7ld  %9ld  %6s  %8s  %7s  %7s", row.uploads, row.ok, row.failed,
              row.cut_short, Yield(row.ok, row.failed).c_str(), Seconds(row.median_s).c_str(),
              Seconds(row.p95_s).c_str(), Seconds(row.p99_s).c_str());
    if (row.top_failure_count > 0)
      out.Print("  %ld %s", row.top_failure_count, Printable(row.top_failure).c_str());
    out("\n");
  }
}

void Images(Out& out, const Summary& s) {
  out("\nImages\nsha256        uploads   yield  path last seen\n");
  for (const ImageRow& row : s.images) {
    // The digest fits its 12 columns because AddRecord keeps only the first 12 characters; the
    // path goes last, uncut, as its length varies.
    out.Print("%-12s  %7ld  %6s  ", row.digest.c_str(), row.uploads,
              Yield(row.ok, row.failed).c_str());
    out(Printable(row.path) + "\n");
  }
}

void Standouts(Out& out, const Summary& s) {
  out("\nSockets that stand out\n");
  bool any = false;
  for (const PortRow& row : s.ports) {
    if (!row.standout) continue;
    const socket_test::Standout& t = *row.standout;
    any = true;
    // The whole name here, where it is said once.
    out(Printable(row.host));
    out.Print(" port %d", row.port);
    if (!row.device.empty()) out(" (" + Printable(row.device) + ")");
    // When the other ports have no tries, 0.0 is printed in place of 0/0. The limit for p is
    // printed as an unworked division, kStandoutAlpha over the number of ports tested.
    out.Print(
        ": %ld of %ld uploads failed (%.1f%%), the host's other ports %ld of %ld (%.1f%%); "
        "p = %s, below %.2g / %d ports; check the socket, the cable and the adapter\n",
        t.failed, t.tried, 100.0 * double(t.failed) / double(t.tried), t.rest_failed, t.rest_tried,
        t.rest_tried ? 100.0 * double(t.rest_failed) / double(t.rest_tried) : 0.0,
        socket_test::PValueText(t.log10_p).c_str(), socket_test::kStandoutAlpha, t.ports_tested);
  }
  if (!any) out("none\n");
}

void Total(Out& out, const Summary& s) {
  out.Print("\ntotal: %ld uploads, %ld ok, %ld failed, %ld cut short, yield %s", s.uploads, s.ok,
            s.failed, s.cut_short, Yield(s.ok, s.failed).c_str());
  if (s.not_started > 0)
    out.Print("; %ld %s not started", s.not_started, s.not_started == 1 ? "board" : "boards");
  // The sum of the two reasons listed after it, printed even when zero: 3 and 2 give "5 lines
  // skipped (3 not records, 2 out of range)". Unknown fields and records outside the times asked
  // are counted apart.
  out.Print("; %ld lines skipped", s.not_records + s.out_of_range);
  std::string why;
  auto reason = [&](long n, const char* one, const char* many) {
    if (n == 0) return;
    if (!why.empty()) why += ", ";
    Append(why, "%ld %s", n, n == 1 ? one : many);
  };
  reason(s.not_records, "not a record", "not records");
  reason(s.out_of_range, "out of range", "out of range");
  if (!why.empty()) out(" (" + why + ")");
  if (s.unknown_fields > 0)
    out.Print("; %ld %s", s.unknown_fields,
              s.unknown_fields == 1 ? "record with an unknown field, read without it"
                                    : "records with unknown fields, read without them");
  if (s.outside_times > 0)
    out.Print("; %ld %s outside the times asked", s.outside_times,
              s.outside_times == 1 ? "record" : "records");
  out("\n");
}

}  // namespace

void Append(std::string& out, const char* format, ...) {
  // One call adds at most 1023 characters; vsnprintf cuts a longer result to fit.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

bool WriteReportText(const Summary& s, std::FILE* file) {
  Out out{file};
  out.Print("skarn-report: %ld uploads", s.uploads);
  // Summarise sets first_ms and last_ms together, so one test covers both; with no records neither
  // is set and the span is left out.
  if (s.first_ms)
    out(", started from " + record::FormatIsoTime(*s.first_ms) + " to " +
        record::FormatIsoTime(*s.last_ms));
  out("\n\n");
  if (BySocket(s.by))
    Ports(out, s);
  else
    Groups(out, s);
  Images(out, s);
  Standouts(out, s);
  Total(out, s);
  return out.ok;
}

std::string ReportText(const Summary& s) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);
  if (!file) return {};
  WriteReportText(s, file);
  // The stream's data and size are only sure after a flush or close, so the close must come before
  // the text is copied. The buffer outlives the stream and has to be freed here.
  std::fclose(file);
  std::string text(data, size);
  std::free(data);
  return text;
}

}  // namespace report
