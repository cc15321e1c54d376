// The reports as spreadsheets: the CSV bytes, workbooks read back as the ZIP archives they
// are, bad parameters, and the JSON replies and the data file left as they were.
#include "httpapi/rating_export.h"

#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "httpapi/api_fixture.h"
#include "httpapi/unzip.h"
#include "httpapi/workbook.h"

namespace meritbook::httpapi {
namespace {

// The tests reach the three reports through these paths, adding parameters either to the query
// string or to the request body, because the handlers read `format` from both.
constexpr char kStudents[] = "/export/get-students.php";
constexpr char kFaculty[] = "/export/get-statsFaculty.php";
constexpr char kGroups[] = "/export/get-statsCrGroup.php";
constexpr char kCsvType[] = "text/csv; charset=utf-8";
constexpr char kXlsxType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// The three UTF-8 bytes of U+FEFF, by which spreadsheet programs recognise a CSV file as UTF-8.
// The expected CSV texts start with it, so a reply without the mark fails on its first byte.
constexpr char kBom[] = "\xEF\xBB\xBF";

// The demo dataset's reports.
const std::string kRatingCsv =
    std::string(kBom) +
    "ID студента,ФИО,Баллы,Уровень образования,Форма обучения,Факультет,Курс,Группа,"
    "Название группы\r\n"
    "900003,Сидоров Алексей Николаевич,45,Магистратура,Заочная,"
    "Институт информационных технологий,1,103,09.04.01 Информатика (магистратура)\r\n"
    "900001,Иванов Иван Иванович,25,Бакалавриат,Очная,Институт информационных технологий,3,"
    "101,09.03.01 ИВТ — ПО СВТ\r\n"
    "900002,Петрова Мария Сергеевна,12,Бакалавриат,Очная,Педагогический институт,2,102,"
    "44.03.01 Педагогическое образование\r\n";
// The 70 is 45 + 25, the points of the institute's two students in kRatingCsv. Rows are not sorted
// by points as the rating is: 12 stands before 70, which matches the faculty codes 3 and 8 seen in
// the JSON rating.
const std::string kFacultyCsv = std::string(kBom) +
                                "Факультет,Баллы,Студентов\r\n"
                                "Педагогический институт,12,1\r\n"
                                "Институт информационных технологий,70,2\r\n";
// Kinds of activity without achievements keep their row, with zeros, so the report has the same
// seven rows however little data there is.
const std::string kGroupsCsv = std::string(kBom) +
                               "№,Вид деятельности,Баллы,Достижений\r\n"
                               "1,Учебная,25,2\r\n"
                               "2,Научно-исследовательская,0,0\r\n"
                               "3,Общественная,12,1\r\n"
                               "4,Культурно-творческая,0,0\r\n"
                               "5,Спортивная,0,0\r\n"
                               "6,Практика и профессиональный опыт,0,0\r\n"
                               "7,Дополнительное образование,0,0\r\n";

using test_support::Attribute;
using test_support::Between;
using test_support::Cell;
using test_support::ReplyFile;
using test_support::SharedStrings;
using test_support::SheetRows;
using test_support::UnzipByName;
using test_support::Values;

// ExportTest: the API fixture with $TMPDIR pointed at a directory of its own, which must be
// empty again after every test: a workbook's file never stays on disk.
class ExportTest : public test_support::APITest {
 protected:
  // The directory is made before $TMPDIR names it, because a workbook cannot be written into a
  // missing directory; WorkbookLeavesNoFileBehind shows the 500 that follows.
  void SetUp() override {
    APITest::SetUp();
    std::filesystem::create_directories(tmp_);
    scoped_tmpdir_.emplace(tmp_);
  }
  // The override ends first, then the directory is inspected, so a file left by any request of the
  // test body fails that test.
  void TearDown() override {
    scoped_tmpdir_.reset();
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "files left in " << tmp_;
  }

  // Call sends a request with an URL-encoded body, signed in as a student unless `signed_in`
  // is false.
  http::Response Call(const std::string& target, const std::string& body = "",
                      bool signed_in = true) {
    // 900002 is the demo student Петрова. Without a user the request goes out unsigned, which the
    // handlers answer with 401.
    return Fetch(target, body, signed_in ? std::optional<std::string>("900002") : std::nullopt);
  }

  // Edits one text field of a stored user, chosen by a pointer to member, through the store's own
  // update so that later requests see it. The value is assigned by copy, so running the lambda
  // again would give the same result. A failed ASSERT here returns from this helper but does not
  // stop the calling test.
  void ChangeUser(const std::string& id, std::string models::User::*field, std::string value) {
    ASSERT_TRUE(api_->store().Update([&](models::DataStore& d) {
      d.Users.mut()[id].*field = value;
      return models::Ok();
    }));
  }

  // ExpectAttachment checks the headers of a file reply named `stem`, dated today.
  void ExpectAttachment(const http::Response& w, const std::string& stem, const std::string& ext,
                        const std::string& type) {
    // The body is printed on failure because a refused export carries its JSON error there.
    EXPECT_EQ(w.status, 200) << stem << ": " << w.body;
    EXPECT_EQ(w.headers.Get("Content-Type"), type) << stem;
    const std::string disposition(w.headers.Get("Content-Disposition"));
    // The test may run across midnight.
    EXPECT_TRUE(disposition == Disposition(stem, ext, today_) ||
                disposition == Disposition(stem, ext, test_support::DateOf(std::time(nullptr))))
        << disposition;
  }

  // Builds the exact header value, for example `attachment; filename="rating-2023-11-14.csv"`;
  // `ext` brings its own dot.
  static std::string Disposition(const std::string& stem, const std::string& ext,
                                 const std::string& date) {
    return "attachment; filename=\"" + stem + "-" + date + ext + "\"";
  }

  // Taken when the fixture is constructed, before any request. If a test starts at 23:59:59 and
  // the reply is made after midnight, this date no longer matches, and ExpectAttachment accepts
  // the date at the time of the check instead.
  const std::string today_ = test_support::DateOf(std::time(nullptr));
  // Initialised from the base class's `dir_`, which is constructed before this member. Being
  // inside `dir_`, it is separate from the data directory next to it.
  const std::string tmp_ = dir_ / "tmp";
  // Optional so that the override can start in SetUp, once the directory exists, and end in
  // TearDown before the emptiness check.
  std::optional<test_support::ScopedTmpdir> scoped_tmpdir_;
};

// The TEST_P cases run only through an instantiation such as this one. WriteExportTest and
// RenderCsvTest are plain TESTs: they call the rendering functions directly and need no store.
MERITBOOK_ON_EVERY_STORE(ExportTest);

TEST_P(ExportTest, CsvOfTheDemoDataset) {
  struct Case {
    std::string target;
    std::string body;
    std::string stem;
    // A reference to one of the file-level strings, which outlive the table of cases.
    const std::string& want;
  };
  const Case cases[] = {
      {kStudents, "format=csv", "rating", kRatingCsv},
      {std::string(kStudents) + "?format=csv", "", "rating", kRatingCsv},
      {kFaculty, "format=csv", "faculty-stats", kFacultyCsv},
      {std::string(kGroups) + "?format=csv", "", "group-stats", kGroupsCsv},
      {kGroups, "format=csv&sAType=2", "group-stats", kGroupsCsv},  // no filters here
  };
  for (const Case& c : cases) {
    http::Response w = Call(c.target, c.body);
    ExpectAttachment(w, c.stem, ".csv", kCsvType);
    // Compares whole bodies, so the mark, the header, the row order and the CRLF after the last
    // row are all pinned.
    EXPECT_EQ(w.body, c.want) << c.target << " " << c.body;
  }
}

TEST_P(ExportTest, CsvFiltersAndOrderFollowTheJsonReply) {
  // Cuts the first line out of the expected report, including the mark in front and, through the +
  // 2, its CRLF. A report without rows must equal this string exactly.
  const std::string header = kRatingCsv.substr(0, kRatingCsv.find("\r\n") + 2);
  const std::string ivanov = "900001,Иванов Иван Иванович,25,";
  const std::string petrova = "900002,Петрова Мария Сергеевна,12,";
  http::Response w = Call(kStudents, "sLvl=1&format=csv");
  // Level 1 drops 900003, whose level is 2, and leaves 25 points before 12, so Иванов must follow
  // the header directly.
  EXPECT_TRUE(w.body.starts_with(header + ivanov)) << w.body;
  // The leading CRLF ties the match to the start of a line, so the ID cannot match inside another
  // field.
  EXPECT_NE(w.body.find("\r\n" + petrova), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("900003"), std::string::npos) << w.body;
  // As in the JSON reply, the query holds no filters; an activity filter drops everybody.
  EXPECT_EQ(Call(std::string(kStudents) + "?format=csv&sLvl=1").body, kRatingCsv);
  // No rows is still a valid file: the header line alone. The group report given the same
  // parameter ignores it, as CsvOfTheDemoDataset checks.
  EXPECT_EQ(Call(kStudents, "format=csv&sAType=2").body, header);
  // Code 3 is Педагогический институт, the code stored with Петрова in the JSON rating.
  EXPECT_EQ(Call(kFaculty, "format=csv&sFac=3").body,
            std::string(kBom) + "Факультет,Баллы,Студентов\r\nПедагогический институт,12,1\r\n");
}

// A file's name: the report's stem, the local date of the moment it is made, the format.
TEST(WriteExportTest, NamesTheFileByReportLocalDateAndFormat) {
  // Two moments near a date change show that the local zone decides. 1700000000 is 22:13:20 UTC on
  // 14 November, so three hours east it is already the 15th. 951782400 is midnight UTC at the
  // start of 29 February 2000, so five hours west it is still the 28th. Empty tables are enough,
  // since the rows play no part in the name.
  const struct {
    ExportTable table;
    ExportFormat format;
    // POSIX zone strings count the offset westwards: `MSK-3` is three hours ahead of UTC and
    // `EST5` five hours behind.
    const char* tz;
    std::time_t now;
    const char* want;
  } cases[] = {
      {RatingTable({}), ExportFormat::kCsv, "UTC0", 1700000000,
       "attachment; filename=\"rating-2023-11-14.csv\""},
      {RatingTable({}), ExportFormat::kCsv, "MSK-3", 1700000000,
       "attachment; filename=\"rating-2023-11-15.csv\""},
      {RatingTable({}), ExportFormat::kXlsx, "EST5", 951782400,
       "attachment; filename=\"rating-2000-02-28.xlsx\""},
      {FacultyStatsTable({}), ExportFormat::kCsv, "MSK-3", 951782400,
       "attachment; filename=\"faculty-stats-2000-02-29.csv\""},
      {GroupStatsTable({}), ExportFormat::kXlsx, "UTC0", 0,
       "attachment; filename=\"group-stats-1970-01-01.xlsx\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Lives for one iteration and must be in place before WriteExport turns the moment into a
    // local date.
    test_support::ScopedTimeZone zone(c.tz);
    http::Response w;
    // The moment is passed in rather than read from the clock, which lets the expected names be
    // fixed.
    WriteExport(w, c.table, c.format, c.now);
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.headers.Get("Content-Disposition"), c.want);
  }
}

// Two independent rules meet here. A comma, semicolon, quote or line break puts the field in
// quotes, with inner quotes doubled. A text a spreadsheet might take for a formula gets an
// apostrophe in front: one starting with = + - @, a full-width equals sign, a blank or an
// invisible character, or one holding a tab anywhere. The apostrophe is part of the text, so it
// ends up inside the quotes: a line feed followed by =1+1 becomes a quote, an apostrophe, then the
// text.
TEST(RenderCsvTest, QuotesAndGuardsEachText) {
  struct Case {
    const char* label;
    std::string text;
    std::string field;
  };
  // Some literals are split after a hex escape because such an escape takes in every hex digit
  // that follows: `\x9D` directly before `1` or `b` would be read as one longer, out-of-range
  // escape.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"Cyrillic", "Ёжик", "Ёжик"},
      {"comma", "a,b", "\"a,b\""},
      {"semicolon", "a;b", "\"a;b\""},
      {"quotes doubled", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return", "a\rb", "\"a\rb\""},
      {"all at once", "Петров; \"Пётр\"\nПетрович", "\"Петров; \"\"Пётр\"\"\nПетрович\""},
      {"formula", "=1+1", "'=1+1"},
      {"plus", "+79990001122", "'+79990001122"},
      {"minus", "-1", "'-1"},
      {"at", "@SUM(A1)", "'@SUM(A1)"},
      {"tab first", "\t=1", "'\t=1"},
      {"formula quoted too", "=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"equals later", "a=b", "a=b"},
      {"space first", " =1+1", "' =1+1"},
      {"no-break space first", "\xC2\xA0=1+1", "'\xC2\xA0=1+1"},
      {"zero-width space first", "\xE2\x80\x8B=1+1", "'\xE2\x80\x8B=1+1"},
      {"byte order mark first", "\xEF\xBB\xBF=1+1", "'\xEF\xBB\xBF=1+1"},
      {"line feed first", "\n=1+1", "\"'\n=1+1\""},
      {"full-width equals sign",
       "\xEF\xBC\x9D"
       "1+1",
       "'\xEF\xBC\x9D"
       "1+1"},
      {"tab after text", "a\t=1+1", "'a\t=1+1"},
      {"full-width equals later",
       "a\xEF\xBC\x9D"
       "b",
       "a\xEF\xBC\x9D"
       "b"},
      {"space later", "Иванов Иван", "Иванов Иван"},
  };
  // The number beside the heading leaves no trace in the CSV, whose first line is just `t`.
  static constexpr ExportColumn kColumn[] = {{"t", 1}};
  for (const Case& c : cases) {
    // A table of one column and one row, so whatever stands between the header line and the last
    // CRLF is the field under test.
    ExportTable t{"x", "x", kColumn, {{c.text}}};
    EXPECT_EQ(RenderCsv(t), std::string(kBom) + "t\r\n" + c.field + "\r\n") << c.label;
  }
  // Numbers are never guarded: -4 is a number, not a formula.
  static constexpr ExportColumn kTwo[] = {{"a", 1}, {"b", 1}};
  // The type of the cell decides, not its look: the integer -4 is written bare, while the text
  // "-4" becomes '-4. The explicit int64_t makes the cell a number.
  ExportTable numbers{"x", "x", kTwo, {{int64_t{-4}, int64_t{0}}, {"-4", int64_t{12}}}};
  EXPECT_EQ(RenderCsv(numbers), std::string(kBom) + "a,b\r\n-4,0\r\n'-4,12\r\n");
}

TEST_P(ExportTest, CsvOfTextsThatNeedCare) {
  // The edits leave the points alone, so the rows keep their order of 45, 25, 12 and only the
  // changed fields differ from kRatingCsv.
  ChangeUser("900001", &models::User::VyFio, "Петров; \"Пётр\"\nПетрович");
  ChangeUser("900003", &models::User::VyFio, "=HYPERLINK(\"http://x/\",\"x\")");
  ChangeUser("900003", &models::User::VyCurs, "03");    // not a plain number: text
  ChangeUser("900002", &models::User::VyFaculty, "5");  // no such faculty: the code
  ChangeUser("900002", &models::User::VyGtName, "-1");
  // The line feed inside the quoted name does not end the record: the row of 900001 spans two
  // lines of text.
  EXPECT_EQ(Call(kStudents, "format=csv").body,
            kRatingCsv.substr(0, kRatingCsv.find("\r\n") + 2) +
                "900003,\"'=HYPERLINK(\"\"http://x/\"\",\"\"x\"\")\",45,Магистратура,Заочная,"
                "Институт информационных технологий,03,103,09.04.01 Информатика (магистратура)\r\n"
                "900001,\"Петров; \"\"Пётр\"\"\nПетрович\",25,Бакалавриат,Очная,"
                "Институт информационных технологий,3,101,09.03.01 ИВТ — ПО СВТ\r\n"
                "900002,Петрова Мария Сергеевна,12,Бакалавриат,Очная,5,2,102,'-1\r\n");
}

TEST_P(ExportTest, WorkbooksHoldNumbersAsNumbers) {
  struct Case {
    std::string target;
    std::string stem;
    // Expected cells as Values() gives them: a `#` marks a number cell, a bare string is a text.
    // Student IDs and group numbers stay texts although they consist of digits, while points,
    // courses and counts are numbers.
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {kStudents,
       "rating",
       {{"ID студента", "ФИО", "Баллы", "Уровень образования", "Форма обучения", "Факультет",
         "Курс", "Группа", "Название группы"},
        {"900003", "Сидоров Алексей Николаевич", "#45", "Магистратура", "Заочная",
         "Институт информационных технологий", "#1", "103", "09.04.01 Информатика (магистратура)"},
        {"900001", "Иванов Иван Иванович", "#25", "Бакалавриат", "Очная",
         "Институт информационных технологий", "#3", "101", "09.03.01 ИВТ — ПО СВТ"},
        {"900002", "Петрова Мария Сергеевна", "#12", "Бакалавриат", "Очная",
         "Педагогический институт", "#2", "102", "44.03.01 Педагогическое образование"}}},
      {kFaculty,
       "faculty-stats",
       {{"Факультет", "Баллы", "Студентов"},
        {"Педагогический институт", "#12", "#1"},
        {"Институт информационных технологий", "#70", "#2"}}},
      {kGroups,
       "group-stats",
       {{"№", "Вид деятельности", "Баллы", "Достижений"},
        {"#1", "Учебная", "#25", "#2"},
        {"#2", "Научно-исследовательская", "#0", "#0"},
        {"#3", "Общественная", "#12", "#1"},
        {"#4", "Культурно-творческая", "#0", "#0"},
        {"#5", "Спортивная", "#0", "#0"},
        {"#6", "Практика и профессиональный опыт", "#0", "#0"},
        {"#7", "Дополнительное образование", "#0", "#0"}}},
  };
  for (const Case& c : cases) {
    http::Response w = Call(c.target, "format=xlsx");
    ExpectAttachment(w, c.stem, ".xlsx", kXlsxType);
    // A workbook travels as the reply's file, not in its body, so ReplyFile is what fetches the
    // bytes to unzip.
    EXPECT_TRUE(w.body.empty()) << c.target;
    std::map<std::string, std::string> entries = UnzipByName(ReplyFile(w));
    // Checked before the lookups below, because operator[] on a map would quietly add an empty
    // entry for a missing name.
    ASSERT_EQ(entries.count("xl/worksheets/sheet1.xml"), 1u) << c.target;
    EXPECT_EQ(Values(SheetRows(entries["xl/worksheets/sheet1.xml"],
                               SharedStrings(entries["xl/sharedStrings.xml"]))),
              c.want)
        << c.target;
  }
}

TEST_P(ExportTest, WorkbookHeaderIsBoldAndFrozenAndTextsStayTexts) {
  ChangeUser("900001", &models::User::VyFio, "=1+1");
  // Besides the CSV troublemakers this name holds `<`, `>` and `&`, which must be escaped in XML
  // and come back unchanged.
  ChangeUser("900002", &models::User::VyFio, "Петров; \"Пётр\"\n<Петрович> & сын");
  http::Response w = Call(std::string(kStudents) + "?format=xlsx");
  std::map<std::string, std::string> entries = UnzipByName(ReplyFile(w));
  for (const char* name : {"[Content_Types].xml", "xl/workbook.xml", "xl/styles.xml",
                           "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
    EXPECT_EQ(entries.count(name), 1u) << name;
  }
  // Stays valid through the later lookups in `entries`, since inserting into a std::map does not
  // move its other elements.
  const std::string& sheet = entries["xl/worksheets/sheet1.xml"];
  EXPECT_NE(entries["xl/workbook.xml"].find("name=\"Рейтинг\""), std::string::npos);

  // The first row stays in view: a pane split below it, frozen.
  size_t at = 0;
  // Between returns the text between two markers and moves `at` past it, so `at` goes back to 0
  // before each new search. The marker swallows the space before the first attribute; the `" " +`
  // in the calls below puts it back for Attribute.
  const std::string pane(Between(sheet, "<pane ", "/>", at).value_or(""));
  EXPECT_EQ(Attribute(" " + pane, "ySplit"), "1") << pane;
  EXPECT_EQ(Attribute(" " + pane, "xSplit"), "") << pane;
  EXPECT_EQ(Attribute(" " + pane, "state"), "frozen") << pane;

  // A width for each of the nine columns, the name wider than the points.
  std::vector<double> widths;
  at = 0;
  // The space in the marker keeps it from matching the enclosing `<cols>` element. The loop ends
  // when no further match is found.
  while (std::optional<std::string_view> col = Between(sheet, "<col ", "/>", at)) {
    widths.push_back(std::stod(Attribute(" " + std::string(*col), "width")));
  }
  ASSERT_EQ(widths.size(), 9u) << sheet;
  // Index 1 is ФИО and index 2 is Баллы.
  EXPECT_GT(widths[1], widths[2]);

  // The header cells, and only they, carry a style: the bold font.
  const std::vector<std::vector<Cell>> rows =
      SheetRows(sheet, SharedStrings(entries["xl/sharedStrings.xml"]));
  ASSERT_EQ(rows.size(), 4u);
  // A cell's style is an index, kept as text, into the cellXfs list of styles.xml. That entry's
  // fontId is in turn an index into the fonts list. The code below follows both steps to reach the
  // font itself; an empty string means the cell names no style.
  const std::string bold = rows[0][0].style;
  EXPECT_NE(bold, "");
  for (const Cell& c : rows[0]) EXPECT_EQ(c.style, bold) << c.value;
  for (size_t r = 1; r < rows.size(); ++r) {
    for (const Cell& c : rows[r]) EXPECT_EQ(c.style, "") << c.value;
  }
  at = 0;
  // The search is narrowed to cellXfs first, because styles.xml can hold `<xf>` elements in
  // another list too, and counting those would shift the index.
  const std::string_view xfs =
      Between(entries["xl/styles.xml"], "<cellXfs", "</cellXfs>", at).value_or("");
  at = 0;
  std::vector<std::string> xf;
  while (std::optional<std::string_view> x = Between(xfs, "<xf ", "/>", at)) {
    xf.emplace_back(*x);
  }
  // Fatal, because the next line uses the index to read from the vector.
  ASSERT_GT(xf.size(), std::stoul(bold));
  const std::string font_id = Attribute(" " + xf[std::stoul(bold)], "fontId");
  at = 0;
  const std::string_view fonts =
      Between(entries["xl/styles.xml"], "<fonts", "</fonts>", at).value_or("");
  at = 0;
  std::vector<std::string> font;
  // The full `<font>` tag is matched, so the enclosing `<fonts` element is not counted as a font.
  while (std::optional<std::string_view> f = Between(fonts, "<font>", "</font>", at)) {
    font.emplace_back(*f);
  }
  ASSERT_GT(font.size(), std::stoul(font_id));
  EXPECT_NE(font[std::stoul(font_id)].find("<b/>"), std::string::npos) << fonts;

  // A text that looks like a formula is a text; no cell is a formula.
  EXPECT_EQ(rows[2][0].value, "900001");
  // Row 0 is the header and row 1 the leader 900003, so 900001 is in row 2 and 900002 in row 3.
  // Unlike in the CSV, no apostrophe is added: the cell's type already makes it a text.
  EXPECT_EQ(rows[2][1].value, "=1+1");
  EXPECT_EQ(rows[3][1].value, "Петров; \"Пётр\"\n<Петрович> & сын");
  // In a worksheet a formula is stored in an `<f>` element.
  EXPECT_EQ(sheet.find("<f>"), std::string::npos);
}

TEST_P(ExportTest, WorkbookLeavesNoFileBehind) {
  http::Response w = Call(kGroups, "format=xlsx");
  EXPECT_EQ(w.status, 200) << w.body;
  // Looked at while `w` is still alive: the name is already gone from the directory, yet the
  // contents can be read through the reply, as the next check shows.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "gone while the reply holds it";
  EXPECT_EQ(UnzipByName(ReplyFile(w)).count("xl/worksheets/sheet1.xml"), 1u) << "still readable";

  // No place for the file: the JSON error, naming the path.
  test_support::ScopedTmpdir missing(dir_ / "missing");
  // `missing` overrides the fixture's own directory until the end of the test body, so it is
  // undone before TearDown ends the outer override.
  http::Response refused = Call(kGroups, "format=xlsx");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(
      refused.body.starts_with("{\"error\":\"mkstemp " + (dir_ / "missing/meritbook-export-")))
      << refused.body;
  // A failed export must not hand over a file along with its error body.
  EXPECT_FALSE(refused.file.has_value());
}

TEST_P(ExportTest, OtherFormatsAre400) {
  struct Case {
    std::string target;
    std::string body;
    // The value after URL decoding, as the error message repeats it: `csv%20` arrives as `csv`
    // with a trailing space and is therefore unknown.
    const char* value;
  };
  const Case cases[] = {
      {kStudents, "format=CSV", "CSV"},  // exact, as every name
      {std::string(kStudents) + "?format=json", "", "json"},
      {kFaculty, "format=xls&sFac=3", "xls"},
      {std::string(kGroups) + "?format=csv%20", "", "csv "},
      {kGroups, "format=pdf", "pdf"},
      {std::string(kStudents) + "?format=csv", "format=ods", "ods"},  // the body's comes first
  };
  // The caller is checked first, and a refused request reads no data.
  EXPECT_EQ(Call(std::string(kStudents) + "?format=bogus", "", false).status, 401);
  // Done before any signed-in call of this test. The check applies to the file store alone, where
  // data.json would show that the data had been touched.
  if (OnFileStore()) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/data.json"));
  }
  for (const Case& c : cases) {
    http::Response w = Call(c.target, c.body);
    EXPECT_EQ(w.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // The refused value stands in quotes inside a JSON string, so those quotes are escaped on the
    // wire, and a line feed ends the body.
    EXPECT_EQ(w.body, "{\"error\":\"unknown format \\\"" + std::string(c.value) +
                          "\\\": use csv or xlsx\"}\n")
        << c.target << " " << c.body;
  }
}

TEST_P(ExportTest, PlainLinkWithTheTokenInTheQuery) {
  // Built by hand and passed to Serve instead of going through Call, so the `auth` parameter is
  // the only proof of identity, as in a link opened straight from a page.
  http::Request r =
      http::Request::Make("GET", std::string(kStudents) + "?format=csv&auth=" + Token("900002"));
  http::Response w = Serve(r);
  ExpectAttachment(w, "rating", ".csv", kCsvType);
  EXPECT_EQ(w.body, kRatingCsv);

  // A malformed token is refused on each report before a workbook is made, so the reply holds no
  // file even though xlsx was asked for.
  for (const char* path : {kStudents, kFaculty, kGroups}) {
    http::Request bad = http::Request::Make("GET", std::string(path) + "?format=xlsx&auth=x.y");
    http::Response refused = Serve(bad);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.body, "{\"error\":\"Unauthorized\"}\n") << path;
    EXPECT_FALSE(refused.file.has_value()) << path;
  }
}

TEST_P(ExportTest, JsonRepliesAndDataFileKeepTheirBytes) {
  // The `j` delimiter is needed because the group name ends in a parenthesis followed by a quote,
  // which would close a plain raw string. The bytes pin the details clients see: keys in
  // alphabetical order, points as a number, codes such as the course as strings, and a line feed
  // at the end.
  const std::string rating =
      R"j([{"points":45,"vy_curs":"1","vy_faculty":"8","vy_fio":"Сидоров Алексей Николаевич",)j"
      R"j("vy_form":"2","vy_gt":"103","vy_gt_name":"09.04.01 Информатика (магистратура)",)j"
      R"j("vy_id":"900003","vy_lvl":"2"},)j"
      R"j({"points":25,"vy_curs":"3","vy_faculty":"8","vy_fio":"Иванов Иван Иванович",)j"
      R"j("vy_form":"1","vy_gt":"101","vy_gt_name":"09.03.01 ИВТ — ПО СВТ","vy_id":"900001",)j"
      R"j("vy_lvl":"1"},)j"
      R"j({"points":12,"vy_curs":"2","vy_faculty":"3","vy_fio":"Петрова Мария Сергеевна",)j"
      R"j("vy_form":"1","vy_gt":"102","vy_gt_name":"44.03.01 Педагогическое образование",)j"
      R"j("vy_id":"900002","vy_lvl":"1"}])j"
      "\n";
  http::Response json = Call(kStudents);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(json.headers.Has("Content-Disposition"));
  EXPECT_EQ(json.body, rating);
  // Taken after the first request, so anything written while the data is first loaded is already
  // included. It must not be empty, or the last comparison could pass without comparing any data.
  const std::string file = Stored();
  ASSERT_FALSE(file.empty());

  // An empty format is no format.
  for (const char* path : {kStudents, kFaculty, kGroups}) {
    // Each report's own JSON reply is the reference; an empty `format` in the body or in the query
    // must give the same bytes.
    const std::string plain = Call(path).body;
    EXPECT_EQ(Call(path, "format=").body, plain) << path;
    EXPECT_EQ(Call(std::string(path) + "?format=").body, plain) << path;
    EXPECT_EQ(Call(path, "format=csv").status, 200) << path;
    EXPECT_EQ(Call(path, "format=xlsx").status, 200) << path;
  }
  // Repeats the first request after six exports, so a change they made to the data in memory would
  // show here, and one to the stored data in the check below.
  EXPECT_EQ(Call(kStudents).body, rating) << "after the exports";
  EXPECT_EQ(Stored(), file) << "exports write nothing";
}

}  // namespace
}  // namespace meritbook::httpapi
