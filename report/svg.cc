// The picture: the yield of every socket as bars, each host in a panel of its own, the
// sockets that stand out in red, and the uploads per hour over the records' span with each
// hour's failures in red. One SVG file, 800 pixels wide and wider where a host's sockets need
// the room, as tall as its panels, with nothing outside it: no script, no linked font or
// image, the generic sans-serif family.
#include "report/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numeric>

#include "io/io.h"
#include "io/text.h"

namespace report {

namespace {

constexpr double kLeft = 70, kRightMargin = 20;  // both plots
constexpr double kLeastPlotWidth = 710;          // a picture 800 pixels wide
constexpr double kFirstPanelTop = 60;
// A panel's yield axis, from its bottom to 100 %: taller when the host is the only one.
constexpr double kOnePanelHeight = 170, kPanelHeight = 120;
constexpr double kHoursHeight = 160;
// The rows of port numbers under the bars: every fifth on the first, and on the others those
// that stand out between them.
constexpr double kNumberRow = 15, kRowStep = 12;
constexpr size_t kNumberRows = 4;
constexpr const char* kBarColour = "#4c78a8";
constexpr const char* kFailedColour = "#d62728";  // failures, and the sockets that stand out
constexpr const char* kFoldedColour = "#9e9e9e";
constexpr const char* kAxisColour = "#333333";
constexpr const char* kGridColour = "#dddddd";
// The labels of a socket that stands out.
const std::string kMarked = std::string(" font-weight=\"bold\" fill=\"") + kFailedColour + "\"";
// More hours than this are drawn several to a bar, as their mean.
constexpr int64_t kMostBars = 240;
// The width of a character of the 11-point labels, near enough to keep them apart, and the
// room between two port numbers.
constexpr double kCharWidth = 6.5, kNumberGap = 4;
// A socket's slot is never narrower than this: five of them hold a three-digit port number
// as the renderers draw it, 7 pixels a digit.
constexpr double kLeastSlot = 5.2;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // the end of a name cut short

// Text XML 1.0 can hold, drawn as the report's text shows it: a byte that is not well-formed
// UTF-8 (records hold paths, which are bytes), a control character but the tab and the line
// end, DEL, a character the text escapes (a C1 control, a mark that turns the direction
// around), U+FFFE and U+FFFF all become U+FFFD. No markup is escaped yet.
std::string Clean(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n')
        out += char(c);
      else
        out += kReplacement;
      continue;
    }
    size_t n = io::Utf8Length(text, i);
    uint32_t cp = n ? io::CodePoint(text, i, n) : 0;
    if (n == 0 || io::Unshown(cp) || cp == 0xFFFE || cp == 0xFFFF)
      out += kReplacement;
    else
      out.append(text.substr(i, n));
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

// One bar of a panel: a socket, or the sockets folded together.
struct SocketBar {
  const PortRow* row = nullptr;  // nothing for the folded ones
  std::optional<double> yield;
  size_t folded = 0;
};

// A host's sockets, or, last, the other hosts' folded into one bar.
struct Panel {
  std::string host;  // clean; empty for the other hosts' panel
  std::vector<SocketBar> bars;
  size_t sockets = 0;      // drawn or folded
  size_t other_hosts = 0;  // in the other hosts' panel
};

// Which of `count` things are drawn when `room` fit: the first `room` by rank, the earlier
// of two of the same rank.
template <typename Rank>
std::vector<bool> Kept(size_t count, size_t room, Rank rank) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(
      order.begin(), order.begin() + static_cast<long>(room), order.end(),
      [&](size_t a, size_t b) { return std::make_pair(rank(a), a) < std::make_pair(rank(b), b); });
  std::vector<bool> kept(count);
  for (size_t k = 0; k < room; ++k) kept[order[k]] = true;
  return kept;
}

// Those that stand out first, then the lowest yields; nothing ended is last.
std::pair<bool, double> Rank(const PortRow& row) {
  return {!row.standout, YieldOf(row.ok, row.failed).value_or(2.0)};
}

// A host's bars: every socket up to kMostSocketsPerHost; past that, those of the highest
// rank, in their order, and one bar for the rest. Adds the sockets that stand out and could
// not be drawn to standouts_left_out.
std::vector<SocketBar> HostBars(const PortRow* rows, size_t count, size_t& standouts_left_out) {
  std::vector<bool> kept(count, true);
  if (count > kMostSocketsPerHost)
    kept = Kept(count, kMostSocketsPerHost - 1, [&](size_t i) { return Rank(rows[i]); });
  std::vector<SocketBar> bars;
  SocketBar rest;
  long ok = 0, failed = 0;
  for (size_t i = 0; i < count; ++i) {
    const PortRow& row = rows[i];
    if (kept[i]) {
      bars.push_back({&row, YieldOf(row.ok, row.failed)});
      continue;
    }
    ++rest.folded;
    standouts_left_out += row.standout.has_value();
    ok += row.ok;
    failed += row.failed;
  }
  if (rest.folded > 0) {
    rest.yield = YieldOf(ok, failed);
    bars.push_back(rest);
  }
  return bars;
}

// A panel a host, in their order, up to kMostHostPanels; past that, the hosts of the highest
// rank of their sockets', and one panel for the rest.
std::vector<Panel> Panels(const Summary& s, size_t& standouts_left_out) {
  standouts_left_out = 0;
  std::vector<std::pair<size_t, size_t>> hosts;  // each one's rows: the first and how many
  std::vector<std::pair<bool, double>> ranks;    // of each one's highest socket
  for (size_t i = 0; i < s.ports.size(); ++i) {
    if (i == 0 || s.ports[i].host != s.ports[i - 1].host) {
      hosts.push_back({i, 0});
      ranks.push_back(Rank(s.ports[i]));
    }
    ++hosts.back().second;
    ranks.back() = std::min(ranks.back(), Rank(s.ports[i]));
  }
  std::vector<bool> kept(hosts.size(), true);
  if (hosts.size() > kMostHostPanels)
    kept = Kept(hosts.size(), kMostHostPanels - 1, [&](size_t h) { return ranks[h]; });
  std::vector<Panel> panels;
  Panel rest;
  SocketBar together;
  long ok = 0, failed = 0;
  for (size_t h = 0; h < hosts.size(); ++h) {
    auto [first, count] = hosts[h];
    if (kept[h]) {
      Panel panel{Clean(s.ports[first].host), {}, count};
      panel.bars = HostBars(&s.ports[first], count, standouts_left_out);
      panels.push_back(std::move(panel));
      continue;
    }
    ++rest.other_hosts;
    for (size_t i = first; i < first + count; ++i) {
      standouts_left_out += s.ports[i].standout.has_value();
      ok += s.ports[i].ok;
      failed += s.ports[i].failed;
    }
    together.folded += count;
  }
  if (rest.other_hosts > 0) {
    together.yield = YieldOf(ok, failed);
    rest.bars.push_back(together);
    rest.sockets = together.folded;
    panels.push_back(std::move(rest));
  }
  return panels;
}

// Clean text's characters, each its bytes.
std::vector<std::string_view> Characters(std::string_view text) {
  std::vector<std::string_view> chars;
  for (size_t i = 0, n = 1; i < text.size(); i += n) {
    for (n = 1; i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80;)
      ++n;
    chars.push_back(text.substr(i, n));
  }
  return chars;
}

std::string Joined(const std::vector<std::string_view>& chars, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text.append(chars[i]);
  return text;
}

// The hosts' names as drawn, each in at most its `fits` characters (3 at the least): whole
// where it fits. Else the part that tells it from the others, and as much around it as there
// is room for, an ellipsis where some was left out. That part begins after the longest
// beginning the name shares with another and ends before the longest end it shares with one,
// so hosts named alike but for their ends are told apart by their ends.
std::vector<std::string> ShownNames(const std::vector<std::string>& names,
                                    const std::vector<size_t>& fits) {
  std::vector<std::vector<std::string_view>> chars;
  for (const std::string& name : names) chars.push_back(Characters(name));
  std::vector<std::string> shown;
  const std::string ellipsis(kEllipsis);
  for (size_t a = 0; a < names.size(); ++a) {
    const std::vector<std::string_view>& c = chars[a];
    size_t n = c.size(), room = fits[a] - 1;  // beside one ellipsis
    if (n <= fits[a]) {
      shown.push_back(names[a]);
      continue;
    }
    size_t head = 0, end = 0;
    for (size_t b = 0; b < names.size(); ++b) {
      const std::vector<std::string_view>& o = chars[b];
      if (b == a) continue;
      size_t k = 0;
      while (k < n && k < o.size() && c[k] == o[k]) ++k;
      head = std::max(head, k);
      for (k = 0; k < n && k < o.size() && c[n - 1 - k] == o[o.size() - 1 - k];) ++k;
      end = std::max(end, k);
    }
    // What tells it apart is at its end (as where it is only the name's length), near its
    // beginning, or in its middle, after a third of the room of what comes before.
    size_t from = head - std::min(head, (room - 1) / 3);
    if (head + end >= n || n - head <= room)
      shown.push_back(ellipsis + Joined(c, n - room, n));
    else if (from == 0 || n - end <= room)
      shown.push_back(Joined(c, 0, room) + ellipsis);
    else
      shown.push_back(ellipsis + Joined(c, from, from + room - 1) + ellipsis);
  }
  return shown;
}

// How the panels are laid out.
struct Frame {
  double right = 0;                // the plots' right end
  double slot = 0;                 // each bar's
  double height = 0;               // each panel's yield axis
  double bottom = 0, step = 0.25;  // the yield axis: from bottom to 100 %
  size_t every = 1;                // a port number under every bar, or every 5th, 10th, ...
};

// The yield axis runs from `bottom` to 100 %: below the lowest yield drawn, by a round step,
// so that 97 % and 100 % are told apart; from 0 when that is near anyway.
void YieldAxis(const std::vector<Panel>& panels, Frame& f) {
  double lowest = 1;
  for (const Panel& panel : panels)
    for (const SocketBar& bar : panel.bars)
      if (bar.yield) lowest = std::min(lowest, *bar.yield);
  double span = std::max(1 - lowest, 0.01) * 1.25;
  f.step = 0.25;
  for (double candidate : {0.01, 0.02, 0.05, 0.1, 0.2, 0.25}) {
    if (candidate * 5 >= span) {
      f.step = candidate;
      break;
    }
  }
  f.bottom = std::floor((1 - span) / f.step + 1e-9) * f.step;
  if (f.bottom <= 0.25) f.bottom = 0, f.step = 0.25;
}

// One slot a socket, the same in every panel, so that their bars line up: the plot 710
// pixels wide, wider where the host of the most sockets would have them narrower than
// kLeastSlot. A port number under every bar where the widest has room, else under every
// 5th, 10th, 20th...
Frame Layout(const std::vector<Panel>& panels) {
  Frame f;
  size_t most = 1;
  double widest = 0;
  for (const Panel& panel : panels) {
    most = std::max(most, panel.bars.size());
    for (const SocketBar& bar : panel.bars)
      if (bar.row)
        widest = std::max(widest, double(std::to_string(bar.row->port).size()) * kCharWidth);
  }
  f.slot = std::max(kLeastPlotWidth / double(most), kLeastSlot);
  f.right = kLeft + f.slot * double(most);
  f.height = panels.size() == 1 ? kOnePanelHeight : kPanelHeight;
  for (size_t every : {1, 5, 10, 20, 50, 100}) {
    f.every = every;
    if (f.slot * double(every) >= widest + kNumberGap) break;
  }
  YieldAxis(panels, f);
  return f;
}

// A panel's plot from `top`, its bars, the port numbers under them and the host's name under
// those. Returns where the name is written.
double DrawPanel(std::string& out, const Frame& f, const Panel& panel, std::string_view name,
                 double top) {
  double foot = top + f.height;
  auto y_of = [&](double yield) { return foot - f.height * (yield - f.bottom) / (1 - f.bottom); };
  for (double level = f.bottom; level <= 1 + 1e-9; level += f.step) {
    Line(out, kLeft, y_of(level), f.right, y_of(level),
         level == f.bottom ? kAxisColour : kGridColour);
    Text(out, kLeft - 6, y_of(level) + 4, "end", 11, Percent(level, 0));
  }
  if (f.bottom > 0) {
    // The axis is broken at its foot: a zigzag where 0 would be further down.
    Append(out,
           "<polyline points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f\" fill=\"none\" "
           "stroke=\"%s\"/>\n",
           kLeft - 4, foot + 2, kLeft, foot - 2, kLeft + 4, foot + 2, kLeft + 8, foot - 2,
           kAxisColour);
  }
  if (panel.bars.empty())
    Text(out, (kLeft + f.right) / 2, (top + foot) / 2, "middle", 14, "no uploads");
  double bar_width = std::min(f.slot * 0.7, 48.0);
  // Where each row of numbers under the bars ends so far.
  std::vector<double> row_end(kNumberRows, -1e9);
  size_t rows = 1;
  for (size_t i = 0; i < panel.bars.size(); ++i) {
    const SocketBar& bar = panel.bars[i];
    const PortRow* row = bar.row;
    double centre = kLeft + f.slot * (double(i) + 0.5);
    bool standout = row && row->standout;
    const char* colour = !row ? kFoldedColour : standout ? kFailedColour : kBarColour;
    if (bar.yield) {
      double bar_top = y_of(*bar.yield);
      Rect(out, centre - bar_width / 2, bar_top, bar_width, foot - bar_top, colour);
      // The figure over the bar where there is room, with a decimal where there is more.
      if (f.slot >= 30)
        Text(out, centre, bar_top - 4, "middle", 11,
             Percent(*bar.yield, f.slot >= 40 && *bar.yield < 1), standout ? kMarked : "");
      if (standout)
        Text(out, centre, bar_top - (f.slot >= 30 ? 17 : 4), "middle", 11, "!", kMarked);
    } else {
      Text(out, centre, foot - 4, "middle", 11, "-");  // nothing ended ok or failed
    }
    if (!row) {
      // Their count over the grey bar, towards the middle of the plot.
      std::string folded;
      Append(folded, "+%zu", bar.folded);
      double y = (bar.yield ? y_of(*bar.yield) : foot) - 4;
      if (centre > (kLeft + f.right) / 2)
        Text(out, centre + f.slot / 2, y, "end", 11, folded);
      else
        Text(out, centre - f.slot / 2, y, "start", 11, folded);
      continue;
    }
    std::string number = std::to_string(row->port);
    double half = double(number.size()) * kCharWidth / 2;
    size_t r = 0;
    if (i % f.every != 0) {
      if (!standout) continue;
      // Between the evenly spaced numbers, on the first row below clear of the one before.
      for (r = 1; r + 1 < kNumberRows && row_end[r] + kNumberGap > centre - half;) ++r;
    }
    row_end[r] = centre + half;
    rows = std::max(rows, r + 1);
    Text(out, centre, foot + kNumberRow + kRowStep * double(r), "middle", 11, number,
         standout ? kMarked : "");
  }
  double name_y = foot + 36 + kRowStep * double(rows - 1);
  Text(out, kLeft, name_y, "start", 11, name);
  return name_y;
}

// The yield panels, the title over them and the notes under them. Returns where the last
// note is written.
double YieldPanels(std::string& out, const std::vector<Panel>& panels, const Frame& f,
                   size_t standouts_left_out) {
  Text(out, 20, 30, "start", 16, "Yield per socket", " font-weight=\"bold\"");
  Rect(out, 520, 19, 12, 12, kBarColour);
  Text(out, 538, 30, "start", 12, "yield");
  Rect(out, 580, 19, 12, 12, kFailedColour);
  Text(out, 598, 30, "start", 12, "stands out (port, !)");
  // Each name line: the host's name, cut to what tells it from the others where it has not
  // the room, and what of its sockets was folded.
  std::vector<std::string> names, remarks;
  std::vector<size_t> fits;
  bool sockets_folded = false;
  for (const Panel& panel : panels) {
    std::string remark;
    if (panel.other_hosts > 0) {
      Append(remark, "the other %zu hosts, %zu sockets, as one bar", panel.other_hosts,
             panel.sockets);
    } else if (panel.bars.size() < panel.sockets) {
      Append(remark, "  (%zu of %zu sockets drawn, the other %zu the grey bar)",
             panel.bars.size() - 1, panel.sockets, panel.bars.back().folded);
      sockets_folded = true;
    }
    names.push_back(panel.host);
    remarks.push_back(remark);
    size_t room = static_cast<size_t>((f.right - kLeft) / kCharWidth);
    fits.push_back(std::max<size_t>(room - std::min(room, Width(remark)), 3));
  }
  std::vector<std::string> shown = ShownNames(names, fits);
  double top = kFirstPanelTop, name_y = top;
  for (size_t k = 0; k < panels.size(); ++k) {
    name_y = DrawPanel(out, f, panels[k], shown[k] + remarks[k], top);
    top = name_y + 38;
  }
  SideTitle(out, kFirstPanelTop, top - 38,
            f.bottom > 0 ? "yield (axis from " + Percent(f.bottom, 0) + ", not 0)"
                         : std::string("yield"));
  double y = name_y + 16;
  Text(out, (kLeft + f.right) / 2, y, "middle", 12,
       "socket: port number; a panel a host, its name under its ports");
  std::vector<std::string> notes{
      "Yield: ok / (ok + failed), cut short left out. Red: fails more often than the host's "
      "other ports (see the report)."};
  if (sockets_folded) {
    notes.emplace_back();
    Append(notes.back(),
           "Past %zu sockets on a host, those that stand out and the lowest yields are drawn; "
           "the others are its grey bar, their yield together.",
           kMostSocketsPerHost);
  }
  if (panels.back().other_hosts > 0) {
    notes.emplace_back();
    Append(notes.back(),
           "Drawn: %zu of %zu hosts, those with a socket that stands out and the lowest yields; "
           "the other %zu are the last panel, their yield together.",
           panels.size() - 1, panels.size() - 1 + panels.back().other_hosts,
           panels.back().other_hosts);
  }
  if (standouts_left_out > 0) {
    notes.emplace_back();
    Append(notes.back(), "%zu %s could not be drawn (see the report).", standouts_left_out,
           standouts_left_out == 1 ? "socket that stands out" : "sockets that stand out");
  }
  y += 2;
  for (const std::string& note : notes) Text(out, 20, y += 16, "start", 11, note);
  return y;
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

// The hours' plot from `plot_top` down, as wide as the yield panels (to `right`).
void HourBars(std::string& out, const Summary& s, int offset_minutes, double right,
              double plot_top) {
  double height = kHoursHeight, foot = plot_top + kHoursHeight;
  std::string zone = ZoneName(offset_minutes);
  SideTitle(out, plot_top, foot, "uploads");
  if (s.hours.empty()) {
    Text(out, 20, plot_top - 30, "start", 16, "Uploads per hour", " font-weight=\"bold\"");
    Line(out, kLeft, foot, right, foot, kAxisColour);
    Text(out, (kLeft + right) / 2, (plot_top + foot) / 2, "middle", 14, "no uploads");
    Text(out, (kLeft + right) / 2, foot + 48, "middle", 12, "hour (" + zone + ")");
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
  Text(out, 20, plot_top - 30, "start", 16, title, " font-weight=\"bold\"");
  Rect(out, 520, plot_top - 41, 12, 12, kBarColour);
  Text(out, 538, plot_top - 30, "start", 12, "ok or cut short");
  Rect(out, 640, plot_top - 41, 12, 12, kFailedColour);
  Text(out, 658, plot_top - 30, "start", 12, "failed");
  for (int step = 0; step <= 4; ++step) {
    double y = foot - height * step / 4;
    Line(out, kLeft, y, right, y, step ? kGridColour : kAxisColour);
    char label[32];
    std::snprintf(label, sizeof label, "%g", top * step / 4);
    Text(out, kLeft - 6, y + 4, "end", 11, label);
  }
  double slot = (right - kLeft) / double(bars);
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
    Rect(out, x, foot - h, w, h - hf, kBarColour);
    if (hf > 0) Rect(out, x, foot - hf, w, hf, kFailedColour);
    std::string start = record::FormatIsoTime((first + i * per_bar) * kHourMs + offset_ms);
    int hour = static_cast<int>(io::ParseDigits(start.substr(11, 2)).value_or(0));
    double centre = kLeft + slot * (double(i) + 0.5);
    if (per_bar == 1 && hour % int(every) == 0)
      Text(out, centre, foot + 14, "middle", 11,
           offset_minutes % 60 ? start.substr(11, 5) : start.substr(11, 2));
    bool new_day = i == 0 || hour < std::min<int64_t>(per_bar, 24);
    if (new_day && centre - last_date_x >= 80) {
      Text(out, centre, foot + 28, "middle", 11, start.substr(0, 10));
      last_date_x = centre;
    }
  }
  Text(out, (kLeft + right) / 2, foot + 48, "middle", 12,
       per_bar == 1 ? "hour the uploads started (" + zone + ")"
                    : "when the uploads started (" + zone + ")");
}

}  // namespace

std::string ReportSvg(const Summary& s, int utc_offset_minutes) {
  size_t standouts_left_out = 0;
  std::vector<Panel> panels = Panels(s, standouts_left_out);
  if (panels.empty()) panels.emplace_back();  // its plot says there were no uploads
  Frame f = Layout(panels);
  std::string drawing;
  double hours_top = YieldPanels(drawing, panels, f, standouts_left_out) + 70;
  HourBars(drawing, s, utc_offset_minutes, f.right, hours_top);
  double width = f.right + kRightMargin, height = hours_top + kHoursHeight + 70;
  std::string out(kSvgHead);
  Append(out,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
         "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" fill=\"#000000\">\n",
         width, height, width, height);
  Rect(out, 0, 0, width, height, "#ffffff");
  out += drawing;
  out += "</svg>\n";
  return out;
}

}  // namespace report
