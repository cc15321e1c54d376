/*
 * Runs CsvReader over small texts and compares the separator it chose, the fields and the line
 * each record starts on. ReadAll drives the reader as a caller would, asking Next for records
 * until it reports the end or an error. A separate case steps through by hand to reach the error
 * for an unclosed quote.
 */
#include "models/csv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace meritbook::models {
namespace {

using Rows = std::vector<std::pair<size_t, std::vector<std::string>>>;  // line, fields

Rows ReadAll(std::string_view text, char* sep = nullptr) {
  CsvReader reader(text);
  // Asked for before the first Next, so the reader must have settled the separator without a
  // record having been read.
  if (sep != nullptr) *sep = reader.separator();
  Rows rows;
  CsvRecord rec;
  for (;;) {
    Result<bool> more = reader.Next(rec);
    EXPECT_TRUE(more.has_value()) << more.error().message;
    // EXPECT does not stop the loop, so an error has to end it here; it is tested before the value
    // is read.
    if (!more || !*more) return rows;
    rows.emplace_back(rec.line, rec.fields);
  }
}

TEST(CsvReaderTest, ReadsWhatSpreadsheetsWrite) {
  struct Case {
    const char* label;
    std::string text;
    char sep;
    Rows want;
  };
  // Blank lines give no record but still count: in the case with empty lines, records start on 1,
  // 3 and 5. A line of separators alone is a record of empty fields.
  const Case cases[] = {
      {"commas", "a,b\n1,2\n", ',', {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"semicolons, as spreadsheets in comma-decimal locales write",
       "a;b\n1,5;2\n",
       ';',
       {{1, {"a", "b"}}, {2, {"1,5", "2"}}}},
      {"byte-order mark skipped", "\xEF\xBB\xBFvy_id\n1\n", ',', {{1, {"vy_id"}}, {2, {"1"}}}},
      {"CRLF and a last line without a break",
       "a,b\r\n1,2\r\n3,4",
       ',',
       {{1, {"a", "b"}}, {2, {"1", "2"}}, {3, {"3", "4"}}}},
      {"CR alone ends a line", "a\r1\r", ',', {{1, {"a"}}, {2, {"1"}}}},
      {"quoted separator and doubled quotes",
       "a,b\n\"x, y\",\"say \"\"hi\"\"\"\n",
       ',',
       {{1, {"a", "b"}}, {2, {"x, y", "say \"hi\""}}}},
      {"line breaks inside quotes count toward later line numbers",
       "a,b\n\"one\ntwo\r\nthree\",x\n2,y\n",
       ',',
       {{1, {"a", "b"}}, {2, {"one\ntwo\r\nthree", "x"}}, {5, {"2", "y"}}}},
      {"empty fields and empty lines",
       "a,b,c\n\n,,\n\r\n1,,\n",
       ',',
       {{1, {"a", "b", "c"}}, {3, {"", "", ""}}, {5, {"1", "", ""}}}},
      {"a quote inside an unquoted field is text", "a\nx\"y\n", ',', {{1, {"a"}}, {2, {"x\"y"}}}},
      {"text after a closing quote stays with the field",
       "a,b\n\"x\"y,z\n",
       ',',
       {{1, {"a", "b"}}, {2, {"xy", "z"}}}},
      {"semicolons inside quotes do not choose the separator",
       "\"a;b;c\",d\n1,2\n",
       ',',
       {{1, {"a;b;c", "d"}}, {2, {"1", "2"}}}},
      {"UTF-8 passes unchanged",
       "фио;код\nИванов;1\n",
       ';',
       {{1, {"фио", "код"}}, {2, {"Иванов", "1"}}}},
      {"nothing at all", "", ',', {}},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a separator that was never stored fails.
    char sep = 0;
    EXPECT_EQ(ReadAll(c.text, &sep), c.want) << c.label;
    EXPECT_EQ(sep, c.sep) << c.label;
  }
}

TEST(CsvReaderTest, UnclosedQuoteNamesTheLineItOpensOn) {
  CsvReader reader("a\n1\n\"open\nstill open\n");
  CsvRecord rec;
  ASSERT_TRUE(reader.Next(rec).value());
  ASSERT_TRUE(reader.Next(rec).value());
  Result<bool> more = reader.Next(rec);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message, "line 3: a quoted field is not closed");
  EXPECT_EQ(more.error().code, ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace meritbook::models
