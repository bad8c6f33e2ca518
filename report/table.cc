// The table as CSV or JSON lines, each row's cells made once for both.
#include "report/table.h"

#include <string>

#include "record/record.h"

namespace report {

namespace {

// A cell: text, a number as written, or nothing (an empty CSV cell, a JSON null).
struct Cell {
  enum Kind { kText, kNumber, kNone } kind;
  std::string value;
};

// Escaping happens here, once for both formats, so CsvCell needs no test for a line break inside a
// cell.
Cell Text(std::string_view text) {
  return {Cell::kText, Printable(text)};
}
Cell Number(long n) {
  return {Cell::kNumber, std::to_string(n)};
}
Cell Fixed(const std::optional<double>& value, const char* format) {
  if (!value) return {Cell::kNone, {}};
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return {Cell::kNumber, text};
}

// These names and the cells that Cells pushes must stay in the same order: the JSON writer pairs
// them by index, and the CSV header goes out ahead of cells that carry no names.
constexpr std::string_view kStatColumns[] = {
    "uploads",  "ok",    "failed", "cut_short",   "yield",
    "median_s", "p95_s", "p99_s",  "top_failure", "top_failure_count"};
constexpr std::string_view kSocketColumns[] = {"device", "stands_out", "p"};

std::vector<std::string_view> Columns(const Summary& s) {
  std::vector<std::string_view> columns = KeyColumns(s.by);
  columns.insert(columns.end(), std::begin(kStatColumns), std::end(kStatColumns));
  if (BySocket(s.by))
    columns.insert(columns.end(), std::begin(kSocketColumns), std::end(kSocketColumns));
  return columns;
}

// Row i's cells, in the order of Columns.
std::vector<Cell> Cells(const Summary& s, size_t i) {
  const GroupRow& row = s.groups[i];
  std::vector<Cell> cells;
  std::vector<std::string_view> keys = KeyColumns(s.by);
  // A port is a bare number. Any other part that is empty, such as the device of records that
  // named none, becomes a missing value and not an empty string.
  for (size_t k = 0; k < row.key.size(); ++k)
    cells.push_back(keys[k] == "port"    ? Cell{Cell::kNumber, row.key[k]}
                    : row.key[k].empty() ? Cell{Cell::kNone, {}}
                                         : Text(row.key[k]));
  cells.push_back(Number(row.uploads));
  cells.push_back(Number(row.ok));
  cells.push_back(Number(row.failed));
  cells.push_back(Number(row.cut_short));
  // Missing when no upload ended as ok or failed. Uploads cut short don't count: 3 ok, 1 failed
  // and 2 cut short give 0.7500.
  cells.push_back(Fixed(YieldOf(row.ok, row.failed), "%.4f"));
  cells.push_back(Fixed(row.median_s, "%.3f"));
  cells.push_back(Fixed(row.p95_s, "%.3f"));
  cells.push_back(Fixed(row.p99_s, "%.3f"));
  cells.push_back(row.top_failure_count > 0 ? Text(row.top_failure) : Cell{Cell::kNone, {}});
  cells.push_back(Number(row.top_failure_count));
  if (BySocket(s.by)) {
    // When BySocket holds, GroupRows makes one row for each port in the order of s.ports, so index
    // i is the same socket in both lists.
    const PortRow& port = s.ports[i];
    cells.push_back(port.device.empty() ? Cell{Cell::kNone, {}} : Text(port.device));
    // The kind is kNumber because such a value is written as it stands, which makes this a bare
    // JSON boolean.
    cells.push_back({Cell::kNumber, port.standout ? "true" : "false"});
    cells.push_back(port.standout
                        ? Cell{Cell::kNumber, socket_test::PValueText(port.standout->log10_p)}
                        : Cell{Cell::kNone, {}});
  }
  return cells;
}

std::string CsvCell(const Cell& cell) {
  if (cell.kind != Cell::kText) return cell.value;
  // Only text gets the leading ', and it is added before the test for commas and quotes, so it
  // ends up inside the quoting: =a,b becomes "'=a,b".
  bool formula =
      !cell.value.empty() && std::string_view("=+-@").find(cell.value[0]) != std::string_view::npos;
  std::string text = (formula ? "'" : "") + cell.value;
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

bool Put(std::FILE* out, const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), out) == line.size();
}

}  // namespace

// GroupRows pushes a key's parts in this same order, two for a socket and two for an image, and
// callers index both lists with one k.
std::vector<std::string_view> KeyColumns(const Groupings& by) {
  std::vector<std::string_view> columns;
  for (Grouping g : by) {
    switch (g) {
      case Grouping::kSocket:
        columns.insert(columns.end(), {"host", "port"});
        break;
      case Grouping::kImage:
        columns.insert(columns.end(), {"sha256", "image"});
        break;
      case Grouping::kDay:
        columns.push_back("day");
        break;
      case Grouping::kDevice:
        columns.push_back("device");
        break;
    }
  }
  return columns;
}

bool WriteTableCsv(const Summary& s, std::FILE* out) {
  std::string line;
  for (std::string_view column : Columns(s)) line.append(line.empty() ? "" : ",").append(column);
  bool ok = Put(out, line + "\n");
  for (size_t i = 0; i < s.groups.size() && ok; ++i) {
    std::vector<Cell> cells = Cells(s, i);
    line.clear();
    // The comma depends on the index, not on an empty line as in the header: a first cell with no
    // value leaves the line empty, and the comma after it would be lost.
    for (size_t c = 0; c < cells.size(); ++c) line.append(c ? "," : "").append(CsvCell(cells[c]));
    ok = Put(out, line + "\n");
  }
  return ok;
}

bool WriteTableJson(const Summary& s, std::FILE* out) {
  std::vector<std::string_view> columns = Columns(s);
  bool ok = true;
  // With no rows nothing is written and the result is true; the first failed write ends the loop.
  for (size_t i = 0; i < s.groups.size() && ok; ++i) {
    std::vector<Cell> cells = Cells(s, i);
    std::string line = "{";
    for (size_t c = 0; c < cells.size(); ++c) {
      line.append(c ? "," : "").append(record::QuoteJson(columns[c])).append(":");
      line += cells[c].kind == Cell::kText   ? record::QuoteJson(cells[c].value)
              : cells[c].kind == Cell::kNone ? std::string("null")
                                             : cells[c].value;
    }
    ok = Put(out, line + "}\n");
  }
  return ok;
}

}  // namespace report
