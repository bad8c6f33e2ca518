// The printed report.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "report/report.h"

namespace {

// Text as it may be shown: control characters become \xNN, and the C1 controls (U+0080 to
// U+009F, which a terminal may take as escapes) \u00NN.
std::string Printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    char escape[8];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else if (c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 &&
               (unsigned char)text[i + 1] <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", (unsigned char)text[++i]);
      out += escape;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string Yield(long ok, long uploads) {
  if (uploads == 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(ok) / double(uploads));
  return text;
}

std::string Seconds(const std::optional<double>& s) {
  if (!s) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *s);
  return text;
}

// Pads to width columns, counting bytes (names are mostly ASCII).
std::string Left(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

void Ports(std::string& out, const Summary& s) {
  size_t host_width = 4;
  for (const PortRow& row : s.ports) host_width = std::max(host_width, Printable(row.host).size());
  out += "Sockets\n";
  // A socket that stands out is marked at the start of its row, as the station marks a
  // failed one.
  out += "  " + Left("host", host_width) +
         "  port  uploads       ok   failed  cut short   yield  median s    p95 s  most frequent "
         "failure\n";
  for (const PortRow& row : s.ports) {
    out += (row.standout ? "! " : "  ") + Left(Printable(row.host), host_width);
    Append(out, "  %4d  %7ld  %7ld  %7ld  %9ld  %6s  %8s  %7s", row.port, row.uploads, row.ok,
           row.failed, row.cut_short, Yield(row.ok, row.uploads).c_str(),
           Seconds(row.median_s).c_str(), Seconds(row.p95_s).c_str());
    if (row.top_failure_count > 0) {
      Append(out, "  %ld ", row.top_failure_count);
      out += Printable(row.top_failure);
    }
    out += "\n";
  }
}

void Images(std::string& out, const Summary& s) {
  out += "\nImages\nsha256        uploads   yield  path last seen\n";
  for (const ImageRow& row : s.images) {
    Append(out, "%-12s  %7ld  %6s  ", row.digest.c_str(), row.uploads,
           Yield(row.ok, row.uploads).c_str());
    out += Printable(row.path) + "\n";
  }
}

// A p-value from its decimal logarithm, as %.2g would print it, also below 1e-308.
std::string PValue(double log10_p) {
  double exponent = std::floor(log10_p);
  double mantissa = std::pow(10.0, log10_p - exponent);
  if (mantissa >= 9.95) mantissa = 1, exponent += 1;  // 9.96e-8 rounds to 1e-07
  char text[32];
  if (exponent >= -4)
    std::snprintf(text, sizeof text, "%.2g", std::pow(10.0, log10_p));
  else
    std::snprintf(text, sizeof text, "%.2ge-%02d", mantissa, static_cast<int>(-exponent));
  return text;
}

void Standouts(std::string& out, const Summary& s) {
  out += "\nSockets that stand out\n";
  bool any = false;
  for (const PortRow& row : s.ports) {
    if (!row.standout) continue;
    const Standout& t = *row.standout;
    any = true;
    out += Printable(row.host);
    Append(out, " port %d", row.port);
    if (!row.device.empty()) out += " (" + Printable(row.device) + ")";
    Append(out,
           ": %ld of %ld uploads failed (%.1f%%), the host's other ports %ld of %ld (%.1f%%); "
           "p = %s, below %.2g / %d ports; check the socket, the cable and the adapter\n",
           t.failed, t.tried, 100.0 * double(t.failed) / double(t.tried), t.rest_failed,
           t.rest_tried, t.rest_tried ? 100.0 * double(t.rest_failed) / double(t.rest_tried) : 0.0,
           PValue(t.log10_p).c_str(), kStandoutAlpha, t.ports_tested);
  }
  if (!any) out += "none\n";
}

void Total(std::string& out, const Summary& s) {
  Append(out,
         "\ntotal: %ld uploads, %ld ok, %ld failed, %ld cut short, yield %s; %ld lines skipped",
         s.uploads, s.ok, s.failed, s.cut_short, Yield(s.ok, s.uploads).c_str(), s.skipped);
  std::string why;
  auto reason = [&](long n, const char* one, const char* many) {
    if (n == 0) return;
    if (!why.empty()) why += ", ";
    Append(why, "%ld %s", n, n == 1 ? one : many);
  };
  reason(s.not_records, "not a record", "not records");
  reason(s.out_of_range, "out of range", "out of range");
  if (!why.empty()) out += " (" + why + ")";
  if (s.unknown_fields > 0)
    Append(out, "; %ld %s", s.unknown_fields,
           s.unknown_fields == 1 ? "record with an unknown field, read without it"
                                 : "records with unknown fields, read without them");
  if (s.outside_times > 0) Append(out, "; %ld records outside the times asked", s.outside_times);
  out += "\n";
}

}  // namespace

void Append(std::string& out, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

std::string ReportText(const Summary& s) {
  std::string out;
  Append(out, "skarn-report: %ld uploads", s.uploads);
  if (s.first_ms)
    out += ", started from " + FormatIsoTime(*s.first_ms) + " to " + FormatIsoTime(*s.last_ms);
  out += "\n\n";
  Ports(out, s);
  Images(out, s);
  Standouts(out, s);
  Total(out, s);
  return out;
}
