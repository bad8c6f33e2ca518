// The picture: the yield of every socket as bars, the sockets that stand out in red, and the
// uploads per hour over the records' span with each hour's failures in red. One SVG file,
// 800 by 600, with nothing outside it: no script, no linked font or image, the generic
// sans-serif family. Its size has a bound whatever the records hold.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numeric>

#include "report/report.h"

namespace report {

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr double kLeft = 70, kRight = 780;            // both plots
constexpr double kYieldTop = 60, kYieldBottom = 230;  // the yield axis's bottom to 100 %
constexpr double kHoursTop = 370, kHoursBottom = 530;
constexpr const char* kBarColour = "#4c78a8";
constexpr const char* kFailedColour = "#d62728";  // failures, and the sockets that stand out
constexpr const char* kFoldedColour = "#9e9e9e";
constexpr const char* kAxisColour = "#333333";
constexpr const char* kGridColour = "#dddddd";
// The labels of a socket that stands out.
const std::string kMarked = std::string(" font-weight=\"bold\" fill=\"") + kFailedColour + "\"";
// More hours than this are drawn several to a bar, as their mean.
constexpr int64_t kMostBars = 240;
// The width of a character of the 11-point labels, near enough to keep them apart.
constexpr double kCharWidth = 6.5;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // the end of a name cut short

// Text XML 1.0 can hold: a byte that is not well-formed UTF-8 (records hold paths, which are
// bytes), a control character but the tab and the line end, a C1 control, U+FFFE and U+FFFF
// all become U+FFFD. No markup is escaped yet.
std::string Clean(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c < 0x80) {
      if (c >= 0x20 || c == '\t' || c == '\n')
        out += char(c);
      else
        out += kReplacement;
      continue;
    }
    size_t n = record::Utf8Length(text, i);
    std::string_view sequence = text.substr(i, n);
    bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || c1 || sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF")
      out += kReplacement;
    else
      out += sequence;
    i += n ? n - 1 : 0;
  }
  return out;
}

std::string Markup(std::string_view clean) {
  std::string out;
  for (char c : clean) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Text(std::string& out, double x, double y, const char* anchor, int size, std::string_view text,
          std::string_view extra = "") {
  Append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-size=\"%d\"", x, y, anchor,
         size);
  out.append(extra).append(">");
  out += Markup(Clean(text)) + "</text>\n";
}

// An axis title, read from the bottom up, left of the plot.
void SideTitle(std::string& out, double top, double bottom, std::string_view text) {
  double y = (top + bottom) / 2;
  Append(out,
         "<text x=\"18\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"12\" "
         "transform=\"rotate(-90 18 %.1f)\">",
         y, y);
  out += Markup(Clean(text)) + "</text>\n";
}

void Rect(std::string& out, double x, double y, double w, double h, const char* fill) {
  Append(out, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>\n", x, y, w,
         h, fill);
}

void Line(std::string& out, double x1, double y1, double x2, double y2, const char* colour) {
  Append(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", x1, y1, x2,
         y2, colour);
}

std::string Percent(double fraction, int decimals) {
  char text[16];
  std::snprintf(text, sizeof text, "%.*f%%", decimals, 100 * fraction);
  return text;
}

// One bar of the yield chart: a socket, or the sockets folded together.
struct SocketBar {
  const PortRow* row = nullptr;  // nothing for the folded ones
  std::optional<double> yield;
  size_t folded = 0;
};

// The sockets drawn: all of them up to kMostSocketBars; past that, those that stand out,
// then those of lowest yield, in their order, and one bar for the rest. Sets the number of
// sockets that stand out and could not be drawn.
std::vector<SocketBar> SocketBars(const Summary& s, size_t& standouts_left_out) {
  std::vector<SocketBar> bars;
  standouts_left_out = 0;
  if (s.ports.size() <= kMostSocketBars) {
    for (const PortRow& row : s.ports) bars.push_back({&row, YieldOf(row.ok, row.failed)});
    return bars;
  }
  std::vector<size_t> order(s.ports.size());
  std::iota(order.begin(), order.end(), 0);
  auto rank = [&](size_t i) {
    const PortRow& row = s.ports[i];
    return std::make_pair(!row.standout, YieldOf(row.ok, row.failed).value_or(2.0));
  };
  size_t room = kMostSocketBars - 1;
  std::partial_sort(order.begin(), order.begin() + static_cast<long>(room), order.end(),
                    [&](size_t a, size_t b) { return rank(a) < rank(b); });
  std::vector<bool> drawn(s.ports.size());
  for (size_t k = 0; k < room; ++k) drawn[order[k]] = true;
  SocketBar rest;
  long ok = 0, failed = 0;
  for (size_t i = 0; i < s.ports.size(); ++i) {
    const PortRow& row = s.ports[i];
    if (drawn[i]) {
      bars.push_back({&row, YieldOf(row.ok, row.failed)});
      continue;
    }
    ++rest.folded;
    standouts_left_out += row.standout.has_value();
    ok += row.ok;
    failed += row.failed;
  }
  rest.yield = YieldOf(ok, failed);
  bars.push_back(rest);
  return bars;
}

// The yield axis runs from `bottom` to 100 %: below the lowest yield drawn, by a round step,
// so that 97 % and 100 % are told apart; from 0 when that is near anyway.
void YieldAxis(const std::vector<SocketBar>& bars, double& bottom, double& step) {
  double lowest = 1;
  for (const SocketBar& bar : bars)
    if (bar.yield) lowest = std::min(lowest, *bar.yield);
  double span = std::max(1 - lowest, 0.01) * 1.25;
  step = 0.25;
  for (double candidate : {0.01, 0.02, 0.05, 0.1, 0.2, 0.25}) {
    if (candidate * 5 >= span) {
      step = candidate;
      break;
    }
  }
  bottom = std::floor((1 - span) / step + 1e-9) * step;
  if (bottom <= 0.25) bottom = 0, step = 0.25;
}

void YieldBars(std::string& out, const Summary& s) {
  Text(out, 20, 30, "start", 16, "Yield per socket", " font-weight=\"bold\"");
  Rect(out, 520, 19, 12, 12, kBarColour);
  Text(out, 538, 30, "start", 12, "yield");
  Rect(out, 580, 19, 12, 12, kFailedColour);
  Text(out, 598, 30, "start", 12, "stands out (port, !)");
  size_t standouts_left_out = 0;
  std::vector<SocketBar> bars = SocketBars(s, standouts_left_out);
  double bottom = 0, step = 0.25;
  YieldAxis(bars, bottom, step);
  double height = kYieldBottom - kYieldTop;
  auto y_of = [&](double yield) { return kYieldBottom - height * (yield - bottom) / (1 - bottom); };
  for (double level = bottom; level <= 1 + 1e-9; level += step) {
    Line(out, kLeft, y_of(level), kRight, y_of(level), level == bottom ? kAxisColour : kGridColour);
    Text(out, kLeft - 6, y_of(level) + 4, "end", 11, Percent(level, 0));
  }
  SideTitle(
      out, kYieldTop, kYieldBottom,
      bottom > 0 ? "yield (axis from " + Percent(bottom, 0) + ", not 0)" : std::string("yield"));
  if (bottom > 0) {
    // The axis is broken at its foot: a zigzag where 0 would be further down.
    Append(out,
           "<polyline points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f\" fill=\"none\" "
           "stroke=\"%s\"/>\n",
           kLeft - 4, kYieldBottom + 2, kLeft, kYieldBottom - 2, kLeft + 4, kYieldBottom + 2,
           kLeft + 8, kYieldBottom - 2, kAxisColour);
  }
  Text(out, (kLeft + kRight) / 2, kYieldBottom + 52, "middle", 12,
       "socket: port number, and its host under its ports");
  if (s.ports.empty()) {
    Text(out, (kLeft + kRight) / 2, (kYieldTop + kYieldBottom) / 2, "middle", 14, "no uploads");
    return;
  }
  double slot = (kRight - kLeft) / double(bars.size());
  double bar_width = std::min(slot * 0.7, 48.0);
  // Every port's number where there is room for it, else every second, fourth...; those
  // that stand out always.
  size_t every = 1;
  while (slot * double(every) < 22) every *= 2;
  // The other numbers give way to those.
  std::vector<bool> gives_way(bars.size());
  for (size_t j = 0; j < bars.size(); ++j) {
    if (!bars[j].row || !bars[j].row->standout) continue;
    for (size_t k = j >= every ? j - every + 1 : 0; k < std::min(bars.size(), j + every); ++k)
      gives_way[k] = true;
  }
  size_t host_begin = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    const SocketBar& bar = bars[i];
    const PortRow* row = bar.row;
    double centre = kLeft + slot * (double(i) + 0.5);
    bool standout = row && row->standout;
    const char* colour = !row ? kFoldedColour : standout ? kFailedColour : kBarColour;
    if (bar.yield) {
      double top = y_of(*bar.yield);
      Rect(out, centre - bar_width / 2, top, bar_width, kYieldBottom - top, colour);
      // The figure over the bar where there is room, with a decimal where there is more.
      if (slot >= 30)
        Text(out, centre, top - 4, "middle", 11, Percent(*bar.yield, slot >= 40 && *bar.yield < 1),
             standout ? kMarked : "");
      if (standout) Text(out, centre, top - (slot >= 30 ? 17 : 4), "middle", 11, "!", kMarked);
    } else {
      Text(out, centre, kYieldBottom - 4, "middle", 11, "-");  // nothing ended ok or failed
    }
    if (!row) {
      // Their count over the grey bar, clear of the port numbers under the bars.
      std::string folded;
      Append(folded, "+%zu", bar.folded);
      Text(out, kRight, (bar.yield ? y_of(*bar.yield) : kYieldBottom) - 4, "end", 11, folded);
      continue;
    }
    if (standout)
      Text(out, centre, kYieldBottom + 15, "middle", 11, std::to_string(row->port), kMarked);
    else if (i % every == 0 && !(every > 1 && gives_way[i]))
      Text(out, centre, kYieldBottom + 15, "middle", 11, std::to_string(row->port));
    // Each host's name under its run of sockets, cut to the run's width.
    bool last_of_host =
        i + 1 == bars.size() || !bars[i + 1].row || bars[i + 1].row->host != row->host;
    if (last_of_host) {
      double from = kLeft + slot * double(host_begin) + 2, to = kLeft + slot * double(i + 1) - 2;
      Line(out, from, kYieldBottom + 22, to, kYieldBottom + 22, kAxisColour);
      size_t fits = static_cast<size_t>((to - from) / kCharWidth);
      if (fits >= 3)
        Text(out, (from + to) / 2, kYieldBottom + 36, "middle", 11,
             CutToWidth(Clean(row->host), fits, kEllipsis));
      host_begin = i + 1;
    }
  }
  std::string note =
      "Yield: ok / (ok + failed), cut short left out. Red: fails more often than the host's "
      "other ports (see the report).";
  if (!bars.back().row) {
    note.clear();
    Append(note,
           "Drawn: %zu of %zu sockets, those that stand out and the lowest yields; the other %zu "
           "are the grey bar, their yield together.",
           bars.size() - 1, s.ports.size(), bars.back().folded);
    if (standouts_left_out > 0)
      Append(note, " %zu more stand out (see the report).", standouts_left_out);
  }
  Text(out, 20, kYieldBottom + 70, "start", 11, note);
}

// A round number at or above v: 1, 2 or 5 times a power of ten.
double NiceCeiling(double v) {
  if (v <= 1) return 1;
  double power = std::pow(10, std::floor(std::log10(v)));
  for (double step : {1.0, 2.0, 5.0, 10.0})
    if (step * power >= v) return step * power;
  return 10 * power;
}

std::string ZoneName(int offset_minutes) {
  if (offset_minutes == 0) return "UTC";
  char text[16];
  int m = std::abs(offset_minutes);
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60,
                m % 60);
  return text;
}

void HourBars(std::string& out, const Summary& s, int offset_minutes) {
  double height = kHoursBottom - kHoursTop;
  std::string zone = ZoneName(offset_minutes);
  SideTitle(out, kHoursTop, kHoursBottom, "uploads");
  if (s.hours.empty()) {
    Text(out, 20, kHoursTop - 30, "start", 16, "Uploads per hour", " font-weight=\"bold\"");
    Line(out, kLeft, kHoursBottom, kRight, kHoursBottom, kAxisColour);
    Text(out, (kLeft + kRight) / 2, (kHoursTop + kHoursBottom) / 2, "middle", 14, "no uploads");
    Text(out, (kLeft + kRight) / 2, kHoursBottom + 48, "middle", 12, "hour (" + zone + ")");
    return;
  }
  int64_t first = s.hours.front().first / kHourMs, last = s.hours.back().first / kHourMs;
  int64_t span = last - first + 1;
  int64_t per_bar = (span + kMostBars - 1) / kMostBars;
  int64_t bars = (span + per_bar - 1) / per_bar;
  std::vector<double> value(static_cast<size_t>(bars), 0), failed(value);
  for (size_t k = 0; k < s.hours.size(); ++k) {
    size_t at = static_cast<size_t>((s.hours[k].first / kHourMs - first) / per_bar);
    value[at] += double(s.hours[k].second);
    if (k < s.hours_failed.size()) failed[at] += double(s.hours_failed[k]);
  }
  for (double& v : value) v /= double(per_bar);
  for (double& v : failed) v /= double(per_bar);
  // Whole uploads on the axis's four steps, at the least.
  double top = std::max(NiceCeiling(*std::max_element(value.begin(), value.end())), 4.0);

  std::string title = "Uploads per hour";
  if (per_bar > 1) title += ", the mean of each " + std::to_string(per_bar) + " hours";
  Text(out, 20, kHoursTop - 30, "start", 16, title, " font-weight=\"bold\"");
  Rect(out, 520, kHoursTop - 41, 12, 12, kBarColour);
  Text(out, 538, kHoursTop - 30, "start", 12, "ok or cut short");
  Rect(out, 640, kHoursTop - 41, 12, 12, kFailedColour);
  Text(out, 658, kHoursTop - 30, "start", 12, "failed");
  for (int step = 0; step <= 4; ++step) {
    double y = kHoursBottom - height * step / 4;
    Line(out, kLeft, y, kRight, y, step ? kGridColour : kAxisColour);
    char label[32];
    std::snprintf(label, sizeof label, "%g", top * step / 4);
    Text(out, kLeft - 6, y + 4, "end", 11, label);
  }
  double slot = (kRight - kLeft) / double(bars);
  // Labels: an hour's ("09") a bar when one bar is one hour, thinned to every 2nd, 3rd, ...
  // hour of the day where there is no room; the date where a day begins.
  int64_t offset_ms = int64_t(offset_minutes) * 60000;
  size_t every = 1;
  for (size_t candidate : {1, 2, 3, 4, 6, 12, 24}) {
    every = candidate;
    if (slot * double(candidate * size_t(per_bar)) >= 18) break;
  }
  double last_date_x = -1e9;
  for (int64_t i = 0; i < bars; ++i) {
    double x = kLeft + slot * double(i) + slot * 0.075, w = std::max(slot * 0.85, 1.0);
    double h = height * value[static_cast<size_t>(i)] / top;
    double hf = height * failed[static_cast<size_t>(i)] / top;
    Rect(out, x, kHoursBottom - h, w, h - hf, kBarColour);
    if (hf > 0) Rect(out, x, kHoursBottom - hf, w, hf, kFailedColour);
    std::string start = record::FormatIsoTime((first + i * per_bar) * kHourMs + offset_ms);
    int hour = std::stoi(start.substr(11, 2));
    double centre = kLeft + slot * (double(i) + 0.5);
    if (per_bar == 1 && hour % int(every) == 0)
      Text(out, centre, kHoursBottom + 14, "middle", 11,
           offset_minutes % 60 ? start.substr(11, 5) : start.substr(11, 2));
    bool new_day = i == 0 || hour < std::min<int64_t>(per_bar, 24);
    if (new_day && centre - last_date_x >= 80) {
      Text(out, centre, kHoursBottom + 28, "middle", 11, start.substr(0, 10));
      last_date_x = centre;
    }
  }
  Text(out, (kLeft + kRight) / 2, kHoursBottom + 48, "middle", 12,
       per_bar == 1 ? "hour the uploads started (" + zone + ")"
                    : "when the uploads started (" + zone + ")");
}

}  // namespace

std::string ReportSvg(const Summary& s, int utc_offset_minutes) {
  std::string out(kSvgHead);
  Append(out,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
         "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" fill=\"#000000\">\n",
         kWidth, kHeight, kWidth, kHeight);
  Rect(out, 0, 0, kWidth, kHeight, "#ffffff");
  YieldBars(out, s);
  HourBars(out, s, utc_offset_minutes);
  out += "</svg>\n";
  return out;
}

}  // namespace report
