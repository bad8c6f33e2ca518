// The picture: the yield of every socket as bars, the sockets that stand out in red, and the
// uploads per hour over the records' span. One SVG file, 800 by 600, with nothing outside
// it: no script, no linked font or image, the generic sans-serif family.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "report/report.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr double kLeft = 60, kRight = 780;            // both plots
constexpr double kYieldTop = 60, kYieldBottom = 250;  // 0 % to 100 %
constexpr double kHoursTop = 370, kHoursBottom = 550;
constexpr const char* kBarColour = "#4c78a8";
constexpr const char* kStandoutColour = "#d62728";
constexpr const char* kAxisColour = "#333333";
constexpr const char* kGridColour = "#dddddd";
// More hours than this are drawn several to a bar, as their mean.
constexpr int64_t kMostBars = 240;

// Text for an XML document: markup characters escaped, the control characters XML cannot
// hold left out, and a byte that is not UTF-8 (records hold paths, which are bytes) shown as
// U+FFFD.
std::string Xml(std::string_view text) {
  static constexpr std::pair<char, const char*> kEntities[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c >= 0x80) {
      size_t n = Utf8Length(text, i);
      out.append(n ? text.substr(i, n) : "\xEF\xBF\xBD");
      i += n ? n - 1 : 0;
      continue;
    }
    const char* entity = nullptr;
    for (const auto& [plain, escaped] : kEntities)
      if (c == plain) entity = escaped;
    if (entity)
      out += entity;
    else if (c >= 0x20 || c == '\t' || c == '\n')
      out += char(c);
  }
  return out;
}

void Text(std::string& out, double x, double y, const char* anchor, int size, std::string_view text,
          const char* extra = "") {
  Append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-size=\"%d\"%s>", x, y, anchor,
         size, extra);
  out += Xml(text) + "</text>\n";
}

void Rect(std::string& out, double x, double y, double w, double h, const char* fill) {
  Append(out, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>\n", x, y, w,
         h, fill);
}

void Line(std::string& out, double x1, double y1, double x2, double y2, const char* colour) {
  Append(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", x1, y1, x2,
         y2, colour);
}

void YieldBars(std::string& out, const Summary& s) {
  Text(out, 20, 30, "start", 16, "Yield per socket", " font-weight=\"bold\"");
  Rect(out, 560, 19, 12, 12, kBarColour);
  Text(out, 578, 30, "start", 12, "yield");
  Rect(out, 640, 19, 12, 12, kStandoutColour);
  Text(out, 658, 30, "start", 12, "stands out");
  double height = kYieldBottom - kYieldTop;
  for (int percent = 0; percent <= 100; percent += 25) {
    double y = kYieldBottom - height * percent / 100;
    Line(out, kLeft, y, kRight, y, percent ? kGridColour : kAxisColour);
    Text(out, kLeft - 6, y + 4, "end", 11, std::to_string(percent) + "%");
  }
  if (s.ports.empty()) {
    Text(out, (kLeft + kRight) / 2, (kYieldTop + kYieldBottom) / 2, "middle", 14, "no uploads");
    return;
  }
  double slot = (kRight - kLeft) / double(s.ports.size());
  double bar = std::min(slot * 0.7, 48.0);
  // Every label where there is room for it, else every second, fourth...
  size_t every = 1;
  while (slot * double(every) < 22) every *= 2;
  size_t host_begin = 0;
  for (size_t i = 0; i < s.ports.size(); ++i) {
    const PortRow& row = s.ports[i];
    double centre = kLeft + slot * (double(i) + 0.5);
    double yield = row.uploads ? double(row.ok) / double(row.uploads) : 0;
    const char* colour = row.standout ? kStandoutColour : kBarColour;
    Rect(out, centre - bar / 2, kYieldBottom - height * yield, bar, height * yield, colour);
    // The figure over the bar where there is room, and a mark over a bar that stands out.
    std::string label;
    if (slot >= 30) {
      char percent[16];
      std::snprintf(percent, sizeof percent, "%.0f%%", 100 * yield);
      label = percent;
    }
    if (row.standout) label += label.empty() ? "!" : " !";
    if (!label.empty())
      Text(out, centre, kYieldBottom - height * yield - 4, "middle", 11, label,
           row.standout ? " font-weight=\"bold\" fill=\"#d62728\"" : "");
    if (i % every == 0)
      Text(out, centre, kYieldBottom + 15, "middle", 11, std::to_string(row.port));
    // Each host's name under its run of sockets.
    if (i + 1 == s.ports.size() || s.ports[i + 1].host != row.host) {
      double from = kLeft + slot * double(host_begin) + 2, to = kLeft + slot * double(i + 1) - 2;
      Line(out, from, kYieldBottom + 22, to, kYieldBottom + 22, kAxisColour);
      Text(out, (from + to) / 2, kYieldBottom + 36, "middle", 12, row.host);
      host_begin = i + 1;
    }
  }
  Text(out, 20, kYieldBottom + 60, "start", 11,
       "Sockets by host and port; a red bar fails more often than the host's other ports (see "
       "the report).");
}

// A round number at or above v: 1, 2 or 5 times a power of ten.
double NiceCeiling(double v) {
  if (v <= 1) return 1;
  double power = std::pow(10, std::floor(std::log10(v)));
  for (double step : {1.0, 2.0, 5.0, 10.0})
    if (step * power >= v) return step * power;
  return 10 * power;
}

void HourBars(std::string& out, const Summary& s) {
  double height = kHoursBottom - kHoursTop;
  if (s.hours.empty()) {
    Text(out, 20, kHoursTop - 30, "start", 16, "Uploads per hour", " font-weight=\"bold\"");
    Line(out, kLeft, kHoursBottom, kRight, kHoursBottom, kAxisColour);
    Text(out, (kLeft + kRight) / 2, (kHoursTop + kHoursBottom) / 2, "middle", 14, "no uploads");
    return;
  }
  int64_t first = s.hours.front().first / kHourMs, last = s.hours.back().first / kHourMs;
  int64_t span = last - first + 1;
  int64_t per_bar = (span + kMostBars - 1) / kMostBars;
  int64_t bars = (span + per_bar - 1) / per_bar;
  std::vector<double> value(static_cast<size_t>(bars), 0);
  for (const auto& [start, count] : s.hours)
    value[static_cast<size_t>((start / kHourMs - first) / per_bar)] += double(count);
  for (double& v : value) v /= double(per_bar);
  double top = NiceCeiling(*std::max_element(value.begin(), value.end()));

  std::string title = "Uploads per hour";
  if (per_bar > 1) title += ", the mean of each " + std::to_string(per_bar) + " hours";
  Text(out, 20, kHoursTop - 30, "start", 16, title, " font-weight=\"bold\"");
  for (int step = 0; step <= 4; ++step) {
    double y = kHoursBottom - height * step / 4;
    Line(out, kLeft, y, kRight, y, step ? kGridColour : kAxisColour);
    char label[32];
    std::snprintf(label, sizeof label, "%g", top * step / 4);
    Text(out, kLeft - 6, y + 4, "end", 11, label);
  }
  double slot = (kRight - kLeft) / double(bars);
  for (int64_t i = 0; i < bars; ++i) {
    double h = height * value[static_cast<size_t>(i)] / top;
    Rect(out, kLeft + slot * double(i) + slot * 0.075, kHoursBottom - h, std::max(slot * 0.85, 1.0),
         h, kBarColour);
  }
  std::string from = FormatIsoTime(first * kHourMs), to = FormatIsoTime((last + 1) * kHourMs);
  Text(out, kLeft, kHoursBottom + 16, "start", 11, from.substr(0, 16) + "Z");
  Text(out, kRight, kHoursBottom + 16, "end", 11, to.substr(0, 16) + "Z");
}

}  // namespace

std::string ReportSvg(const Summary& s) {
  std::string out;
  Append(out,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
         "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" fill=\"#000000\">\n",
         kWidth, kHeight, kWidth, kHeight);
  Rect(out, 0, 0, kWidth, kHeight, "#ffffff");
  YieldBars(out, s);
  HourBars(out, s);
  out += "</svg>\n";
  return out;
}
