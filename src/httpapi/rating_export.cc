#include "httpapi/rating_export.h"

#include <sys/stat.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/posix.h"
#include "base/time_format.h"
#include "http/params.h"
#include "http/reply.h"
#include "portfolio/dictionaries.h"

namespace meritbook::httpapi {

namespace {

constexpr char kCsvType[] = "text/csv; charset=utf-8";
constexpr char kXlsxType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The most characters a workbook cell holds; the library refuses a longer text outright.
constexpr size_t kMaxCellChars = 32767;

constexpr ExportColumn kRatingColumns[] = {
    {"ID студента", 12},     {"ФИО", 36},       {"Баллы", 8}, {"Уровень образования", 20},
    {"Форма обучения", 16},  {"Факультет", 36}, {"Курс", 6},  {"Группа", 10},
    {"Название группы", 40},
};
constexpr ExportColumn kFacultyColumns[] = {
    {"Факультет", 40},
    {"Баллы", 10},
    {"Студентов", 12},
};
constexpr ExportColumn kGroupColumns[] = {
    {"№", 5},
    {"Вид деятельности", 36},
    {"Баллы", 10},
    {"Достижений", 13},
};

// NumberOrText: a code such as the year of study is text in the data; it goes into the sheet
// as a number when it is the plain decimal form of one ("3", not "03" or "+3"), so that it
// sorts and sums as one.
ExportCell NumberOrText(std::string text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc() && p == end && std::to_string(v) == text) return v;
  return text;
}

std::string DictText(std::span<const portfolio::DictEntry> dict, const std::string& code) {
  return std::string(portfolio::DictName(dict, code, code));
}

// LooksLikeFormula: spreadsheet programs read a cell that begins so as a formula. Some skip
// what comes before the sign (a tab, CR, LF, a blank, a no-break or zero-width space, a
// byte order mark) or take the full-width "＝" for "=", and a tab inside a cell splits it
// into two when the text is pasted, the second beginning where the tab was.
bool LooksLikeFormula(std::string_view text) {
  if (text.empty()) return false;
  if (std::string_view("=+-@\t\r\n ").find(text.front()) != std::string_view::npos) return true;
  for (std::string_view start :
       {"\xC2\xA0" /* U+00A0 no-break space */, "\xE2\x80\x8B" /* U+200B zero-width space */,
        "\xEF\xBB\xBF" /* U+FEFF byte order mark */,
        "\xEF\xBC\x9D" /* U+FF1D full-width equals sign */}) {
    if (text.starts_with(start)) return true;
  }
  return text.find('\t') != std::string_view::npos;
}

void AppendCsvText(std::string& out, std::string_view text) {
  const bool quote = text.find_first_of(",;\"\r\n") != std::string_view::npos;
  if (quote) out.push_back('"');
  if (LooksLikeFormula(text)) out.push_back('\'');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
}

void AppendCsvNumber(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// CellText cuts `text` after kMaxCellChars characters (UTF-8 lead bytes, as the library
// counts them).
std::string CellText(const std::string& text) {
  if (text.size() <= kMaxCellChars) return text;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++chars > kMaxCellChars) return text.substr(0, i);
  }
  return text;
}

lxw_error FillSheet(lxw_workbook* book, const ExportTable& t) {
  lxw_worksheet* sheet = workbook_add_worksheet(book, std::string(t.sheet).c_str());
  lxw_format* bold = workbook_add_format(book);
  if (sheet == nullptr || bold == nullptr) return LXW_ERROR_MEMORY_MALLOC_FAILED;
  format_set_bold(bold);
  worksheet_freeze_panes(sheet, 1, 0);
  for (size_t col = 0; col < t.columns.size(); ++col) {
    const auto c = static_cast<lxw_col_t>(col);
    lxw_error e = worksheet_set_column(sheet, c, c, t.columns[col].width, nullptr);
    if (e == LXW_NO_ERROR) {
      e = worksheet_write_string(sheet, 0, c, std::string(t.columns[col].title).c_str(), bold);
    }
    if (e != LXW_NO_ERROR) return e;
  }
  for (size_t row = 0; row < t.rows.size(); ++row) {
    // One past the last row a sheet has gives the library's own out-of-range error.
    const auto r = static_cast<lxw_row_t>(std::min<size_t>(row + 1, LXW_ROW_MAX));
    for (size_t col = 0; col < t.rows[row].size(); ++col) {
      const auto c = static_cast<lxw_col_t>(col);
      const ExportCell& cell = t.rows[row][col];
      // Texts go in as strings, never through a formula-aware writer: "=1+1" stays text.
      const lxw_error e =
          std::holds_alternative<int64_t>(cell)
              ? worksheet_write_number(sheet, r, c, static_cast<double>(std::get<int64_t>(cell)),
                                       nullptr)
              : worksheet_write_string(sheet, r, c, CellText(std::get<std::string>(cell)).c_str(),
                                       nullptr);
      if (e != LXW_NO_ERROR) return e;
    }
  }
  return LXW_NO_ERROR;
}

models::Error WorkbookError(lxw_error e) {
  return models::Error::Internal(std::string("cannot write the workbook: ") + lxw_strerror(e));
}

}  // namespace

models::Result<std::optional<ExportFormat>> RequestedExportFormat(const http::Request& r,
                                                                  const http::FormMap& form) {
  auto it = form.find("format");
  const std::string format =
      it != form.end() && !it->second.empty() ? it->second : http::Query(r, "format");
  if (format.empty()) return std::optional<ExportFormat>();
  if (format == "csv") return ExportFormat::kCsv;
  if (format == "xlsx") return ExportFormat::kXlsx;
  return models::Fail(
      models::Error::InvalidArgument("unknown format \"" + format + "\": use csv or xlsx"));
}

ExportTable RatingTable(std::vector<portfolio::RatingRow> rows) {
  ExportTable t{"rating", "Рейтинг", kRatingColumns, {}};
  t.rows.reserve(rows.size());
  for (portfolio::RatingRow& r : rows) {
    t.rows.push_back({std::move(r.VyID), std::move(r.VyFio), r.Points,
                      DictText(portfolio::EducationLevels(), r.VyLvl),
                      DictText(portfolio::StudyForms(), r.VyForm),
                      DictText(portfolio::Faculties(), r.VyFaculty),
                      NumberOrText(std::move(r.VyCurs)), std::move(r.VyGt), std::move(r.VyGtName)});
  }
  return t;
}

ExportTable FacultyStatsTable(std::vector<portfolio::FacultyStat> rows) {
  ExportTable t{"faculty-stats", "По факультетам", kFacultyColumns, {}};
  t.rows.reserve(rows.size());
  for (portfolio::FacultyStat& s : rows)
    t.rows.push_back({std::move(s.Faculty), s.Points, s.Count});
  return t;
}

ExportTable GroupStatsTable(std::vector<portfolio::GroupStat> rows) {
  ExportTable t{"group-stats", "По видам деятельности", kGroupColumns, {}};
  t.rows.reserve(rows.size());
  for (portfolio::GroupStat& s : rows) {
    t.rows.push_back({s.GroupNum, std::move(s.GroupName), s.Points, s.Count});
  }
  return t;
}

std::string RenderCsv(const ExportTable& table) {
  std::string out(kByteOrderMark);
  for (size_t col = 0; col < table.columns.size(); ++col) {
    if (col > 0) out.push_back(',');
    AppendCsvText(out, table.columns[col].title);
  }
  out.append("\r\n");
  for (const std::vector<ExportCell>& row : table.rows) {
    for (size_t col = 0; col < row.size(); ++col) {
      if (col > 0) out.push_back(',');
      if (const int64_t* n = std::get_if<int64_t>(&row[col])) {
        AppendCsvNumber(out, *n);
      } else {
        AppendCsvText(out, std::get<std::string>(row[col]));
      }
    }
    out.append("\r\n");
  }
  return out;
}

models::Result<http::FileBody> WriteWorkbook(const ExportTable& table) {
  std::string dir = base::TempDirectory();
  // The library writes by name; the open descriptor keeps the file once the name is gone.
  base::FileResult<base::TempFile> file = base::TempFile::Create("meritbook-export-");
  if (!file) return models::Fail(models::ErrnoError(file.error()));
  const std::string& path = file->path();

  // The library's own scratch files go where the workbook goes.
  lxw_workbook_options options = {};
  options.tmpdir = dir.data();
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  if (book == nullptr) return models::Fail(WorkbookError(LXW_ERROR_MEMORY_MALLOC_FAILED));
  if (lxw_error e = FillSheet(book, table); e != LXW_NO_ERROR) {
    lxw_workbook_free(book);
    return models::Fail(WorkbookError(e));
  }
  // workbook_close writes the file by its name (the descriptor's inode) and frees the book.
  if (lxw_error e = workbook_close(book); e != LXW_NO_ERROR) return models::Fail(WorkbookError(e));
  struct stat st;
  if (::fstat(file->fd().get(), &st) != 0) {
    return models::Fail(models::ErrnoError("fstat", path));
  }
  return http::FileBody{file->fd().release(), static_cast<uint64_t>(st.st_size)};
}

void WriteExport(http::Response& w, const ExportTable& table, ExportFormat format,
                 std::time_t now) {
  const bool csv = format == ExportFormat::kCsv;
  const std::string name =
      std::string(table.file_stem) + "-" + base::LocalDate(now) + (csv ? ".csv" : ".xlsx");
  if (csv) {
    w.body = RenderCsv(table);
  } else {
    models::Result<http::FileBody> book = WriteWorkbook(table);
    if (!book) return http::WriteError(w, book.error());
    w.body.clear();
    w.file = *book;
  }
  w.status = 200;
  w.headers.Set("Content-Type", csv ? kCsvType : kXlsxType);
  w.headers.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.headers.Set("X-Content-Type-Options", "nosniff");
}

}  // namespace meritbook::httpapi
