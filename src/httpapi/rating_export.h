// rating_export.h: the rating list and the point statistics as spreadsheet files, CSV or an
// Excel workbook, for the committees that work in spreadsheet programs.
//
//   auto format = RequestedExportFormat(r, form);  // "format": none, csv or xlsx
//   if (!format) return http::WriteError(w, format.error());
//   if (*format) return WriteExport(w, RatingTable(std::move(rows)), **format, std::time(nullptr));
//
// A table holds the same rows, in the same order, as the JSON reply of its report; its texts
// are what a reader expects (faculty names rather than codes) and its column titles are in
// Russian, as every text the system shows.
//
// Thread-safety: plain functions; a workbook is written through its own temporary file.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/form.h"
#include "http/message.h"
#include "models/error.h"
#include "portfolio/rating.h"

namespace meritbook::httpapi {

// ExportFormat: the spreadsheet form of a report.
enum class ExportFormat { kCsv, kXlsx };

// RequestedExportFormat reads "format" from the posted form `form`, else from the URL query
// (a plain link). Absent or empty: none, the JSON reply. "csv" or "xlsx", exactly; any other
// value is an InvalidArgument error that names the accepted values.
models::Result<std::optional<ExportFormat>> RequestedExportFormat(const http::Request& r,
                                                                  const http::FormMap& form);

// ExportCell: one cell, a text or a number that a spreadsheet computes with.
using ExportCell = std::variant<std::string, int64_t>;

// ExportColumn: a column's title (the header cell) and its width in characters (workbook).
struct ExportColumn {
  std::string_view title;
  double width = 0;
};

// ExportTable: a report laid out as a sheet: the header row from `columns`, then `rows`,
// each with one cell per column.
struct ExportTable {
  std::string_view file_stem;  // file name before the date: "rating"
  std::string_view sheet;      // the worksheet's name
  std::span<const ExportColumn> columns;
  std::vector<std::vector<ExportCell>> rows;
};

// RatingTable: one row per rating row: student id, full name, points, education level,
// study form and faculty by name (the code when no entry has it), year of study (a number
// when it is one), study group and its name.
ExportTable RatingTable(std::vector<portfolio::RatingRow> rows);
// FacultyStatsTable: faculty, points, number of students.
ExportTable FacultyStatsTable(std::vector<portfolio::FacultyStat> rows);
// GroupStatsTable: activity group number and name, points, number of achievements.
ExportTable GroupStatsTable(std::vector<portfolio::GroupStat> rows);

// RenderCsv writes `table` as CSV: a UTF-8 byte-order mark, then the header row and the rows,
// fields separated by commas, every line ending in CR LF. A text holding a comma, a
// semicolon (the separator of many European spreadsheet programs), a double quote, CR or LF
// is quoted, its quotes doubled. A text that begins with "=", "+", "-", "@", a tab or CR gets
// a leading "'", so that no spreadsheet program runs it as a formula; numbers are written as
// they are.
std::string RenderCsv(const ExportTable& table);

// WriteWorkbook writes `table` as an Excel workbook of one sheet: the header row bold and
// frozen, the column widths of the table, numbers as numbers, texts always as texts (never
// formulas; a text beyond a cell's 32,767 characters is cut there). The file is made under
// $TMPDIR (or /tmp) and its name removed before this returns, on success and on failure: the
// result is the open file, which goes when it is closed. Errors: the temporary file cannot
// be made (its path named), or the library fails (Internal).
models::Result<http::FileBody> WriteWorkbook(const ExportTable& table);

// WriteExport writes `table` in `format` as the whole 200 reply, an attachment named
// "<file_stem>-<local date of now>.csv" or ".xlsx": CSV as "text/csv; charset=utf-8", a
// workbook as its own media type, streamed from its open file. A workbook that cannot be
// written gives the JSON error reply (500).
void WriteExport(http::Response& w, const ExportTable& table, ExportFormat format, std::time_t now);

}  // namespace meritbook::httpapi
