// The report's table for other programs: its rows as CSV with a header row, or as one JSON
// object a row, on the report's stream. A row's cells are the same in both and in the text
// table: its key's parts (report.h's GroupRow), its counts, its percentiles and its most
// frequent failure; by socket alone, the device last seen and what the socket test says.
//
//   KeyColumns       the names of the key's columns for a grouping.
//   WriteTableCsv    the table as CSV (RFC 4180, its lines ending in \n), false when a write
//   failed. WriteTableJson   the table as JSON lines, false when a write failed.
//
// Text is shown as the text report shows it (Printable): a control or a byte that is not
// UTF-8 escaped, so a terminal shows the table safely and the escapes read back to the bytes.
// A CSV cell of text that a spreadsheet would take as a formula (its first character one of
// = + - @) begins with a ' so that it is read as text.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

#include "report/report.h"

namespace report {

std::vector<std::string_view> KeyColumns(const Groupings& by);
bool WriteTableCsv(const Summary& summary, std::FILE* out);
bool WriteTableJson(const Summary& summary, std::FILE* out);

}  // namespace report
