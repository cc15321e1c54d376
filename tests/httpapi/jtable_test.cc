/*
 * Tests the grid's list handling in its parts: reading integers, taking start and size from a
 * request's query, sorting rows by their JSON keys, and cutting one page into a reply. Start and
 * size pass from JTableParams to JTableList, and the two share the work on odd values: the first
 * clamps numbers out of range, the second brings the page within the rows. Replies are compared as
 * rendered text, so key order and escaping count too. The tests are tables of cases and share no
 * state.
 */
#include "httpapi/jtable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "models/codec.h"

namespace meritbook::httpapi {
namespace {

namespace json = models::json;

// The ends of the range serve both as inputs that could overflow and as the values out-of-range
// numbers are clamped to.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ParseInt gives its second argument back for text it does not accept. The fallback is 9 because
// no accepted case has that value, so a 9 can only mean a refusal.
TEST(ParseIntTest, ReadsOnlyPlainDecimalIntegers) {
  struct Case {
    const char* label;
    const char* text;
    int64_t want;
  };
  // A number beyond the range is refused here, not clamped. The range is judged by value and not
  // by length: leading zeros before the lowest number do no harm.
  const Case cases[] = {
      {"empty", "", 9},
      {"plus sign", "+5", 5},
      {"minus sign", "-12", -12},
      {"leading zeros", "007", 7},
      {"zero", "0", 0},
      {"blank before", " 5", 9},
      {"blank after", "5 ", 9},
      {"trailing letter", "5x", 9},
      {"sign alone", "-", 9},
      {"double sign", "--5", 9},
      {"hex prefix", "0x10", 9},
      {"underscore", "1_000", 9},
      {"fraction", "1.5", 9},
      {"25 digits", "1234567890123456789012345", 9},
      {"top of range", "9223372036854775807", kMax},
      {"one above top", "9223372036854775808", 9},
      {"bottom of range", "-9223372036854775808", kMin},
      {"one below bottom", "-9223372036854775809", 9},
      {"bottom with zeros", "-0009223372036854775808", kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt(c.text, 9), c.want) << c.label;
  }
}

// Unlike ParseInt, a number beyond the range is clamped, while text that is no number gives the
// default. A negative start passes through, but a size of 0 or less becomes 50. That is why a size
// far below the range ends as 50 and one far above it as kMax.
TEST(JTableParamsTest, ReadsQueryWithDefaultsAndLimits) {
  struct Case {
    const char* label;
    const char* target;
    int64_t start;
    int64_t size;
  };
  const Case cases[] = {
      {"no parameters", "/x", 0, 50},
      {"both given", "/x?jtStartIndex=10&jtPageSize=20", 10, 20},
      {"negative start kept", "/x?jtStartIndex=-5", -5, 50},
      {"size zero", "/x?jtPageSize=0", 0, 50},
      {"size negative", "/x?jtPageSize=-1", 0, 50},
      {"size letters", "/x?jtPageSize=abc", 0, 50},
      {"start letters", "/x?jtStartIndex=abc&jtPageSize=3", 0, 3},
      {"start above range", "/x?jtStartIndex=99999999999999999999", kMax, 50},
      {"start below range", "/x?jtStartIndex=-99999999999999999999", kMin, 50},
      {"size above range", "/x?jtPageSize=99999999999999999999", 0, kMax},
      {"size below range", "/x?jtPageSize=-99999999999999999999", 0, 50},
      {"first value wins", "/x?jtPageSize=7&jtPageSize=8", 0, 7},
  };
  for (const Case& c : cases) {
    http::Request r = http::Request::Make("GET", c.target);
    JTablePage p = JTableParams(r);
    EXPECT_EQ(p.start, c.start) << c.label;
    EXPECT_EQ(p.size, c.size) << c.label;
  }
}

// Only the query counts. The form would give start 2 and size 1, so the defaults show that it was
// not read.
TEST(JTableParamsTest, IgnoresPostedForm) {
  http::Request r = http::Request::Make("POST", "/x");
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = "jtStartIndex=2&jtPageSize=1";
  JTablePage p = JTableParams(r);
  EXPECT_EQ(p.start, 0);
  EXPECT_EQ(p.size, 50);
}

// Ids rise from 0 while orders fall from 100, so Rows(3) has ids 0, 1, 2 with orders 100, 99, 98
// and mixing up the two fields would show.
std::vector<models::Faq> Rows(int n) {
  std::vector<models::Faq> rows;
  for (int i = 0; i < n; ++i) rows.push_back(models::Faq{i, 100 - i, "q", "a", 0});
  return rows;
}

// Reply expected for the rows [first, last) of `all`, written out as the grid reads them.
std::string Want(const std::vector<models::Faq>& all, size_t first, size_t last) {
  std::string records;
  for (size_t i = first; i < last; ++i) {
    const models::Faq& f = all[i];
    if (!records.empty()) records += ",";
    records += "{\"id\":" + std::to_string(f.ID) + ",\"order\":" + std::to_string(f.Order) +
               ",\"name\":\"" + f.Name + "\",\"value\":\"" + f.Value +
               "\",\"isDeleted\":" + std::to_string(f.IsDeleted) + "}";
  }
  return "{\"Records\":[" + records +
         "],\"Result\":\"OK\",\"TotalRecordCount\":" + std::to_string(all.size()) + "}";
}

TEST(JTableListTest, CutsThePage) {
  const auto rows3 = Rows(3);
  const auto rows15 = Rows(15);
  struct Case {
    const char* label;
    // A reference, so the row lists must be declared before the table and outlive it.
    const std::vector<models::Faq>& rows;
    int64_t start;
    int64_t size;
    size_t first;
    size_t last;
  };
  // The start is brought between 0 and the number of rows, so a page past the end is empty and not
  // an error. The end must be found without adding start and size blindly: 5 + kMax would
  // overflow, and the answer has to be 15.
  const Case cases[] = {
      {"defaults take all", rows3, 0, 50, 0, 3},
      {"negative start is 0", rows3, -5, 50, 0, 3},
      {"size 0 is 50", rows3, 1, 0, 1, 3},
      {"negative size is 50", rows3, 0, -1, 0, 3},
      {"start at total", rows3, 3, 50, 3, 3},
      {"start past total", rows3, 4, 50, 3, 3},
      {"start at top of range", rows3, kMax, 50, 3, 3},
      {"middle page", rows15, 10, 10, 10, 15},
      {"exact page", rows15, 5, 5, 5, 10},
      {"huge size does not overflow", rows15, 5, kMax, 5, 15},
      {"huge start and size", rows15, kMax, kMax, 15, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Render(JTableList(c.rows, c.start, c.size), json::kReply),
              Want(c.rows, c.first, c.last))
        << c.label;
  }
}

TEST(JTableListTest, EmptyListAndTypes) {
  // No rows must give an empty array, not null or a missing key.
  EXPECT_EQ(json::Render(JTableList(std::vector<models::Faq>{}, 0, 50), json::kReply),
            R"({"Records":[],"Result":"OK","TotalRecordCount":0})");
  // The second type has "&" and "<" in its name, which must reach the reply unescaped. Start 1 and
  // size 1 pick it alone while the total is 2.
  std::vector<models::DocType> types = {{1, 1, 1, "A", 10, 0}, {2, 3, 1, "B&<", 12, 0}};
  EXPECT_EQ(
      json::Render(JTableList(types, 1, 1), json::kReply),
      R"({"Records":[{"id":2,"group_num":3,"criteria_num":1,"name":"B&<","value":12,"isDeleted":0}],"Result":"OK","TotalRecordCount":2})");
}

// Reduces rows to their ids so that an order can be compared at a glance; works for any row type
// with an ID.
template <class Row>
std::vector<int64_t> Ids(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  for (const Row& r : rows) ids.push_back(r.ID);
  return ids;
}

TEST(SortJTableRowsTest, OrdersByTheRowsJsonKeys) {
  // Ties on purpose (values 10, names "a"), a value whose text sorts apart from its number
  // (100 against 9), upper case, and a non-ASCII name ("\xC3\xA4" is a-umlaut).
  const std::vector<models::DocType> types = {{1, 2, 1, "b", 10, 0},
                                              {2, 1, 1, "a", 9, 0},
                                              {3, 2, 1, "B", 10, 0},
                                              {4, 1, 1, "\xC3\xA4", -1, 0},
                                              {5, 2, 1, "a", 100, 0}};
  struct Case {
    const char* sorting;
    std::vector<int64_t> want;
  };
  // Ties keep the order of the input in both directions, so DESC is not ASC reversed: types 1 and
  // 3, both with value 10, stay 1 before 3. A later term decides only where the earlier ones are
  // equal, and blanks around terms are ignored. An empty text means no sorting.
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5}},
      {"value ASC", {4, 2, 1, 3, 5}},  // numbers: 9 before 100; equal values keep their order
      {"value DESC", {5, 1, 3, 2, 4}},
      {"name ASC", {3, 2, 5, 1, 4}},  // bytes: "B" < "a" < "b" < non-ASCII
      {"name DESC", {4, 1, 2, 5, 3}},
      {"group_num ASC,value DESC", {2, 4, 5, 1, 3}},
      {" group_num DESC ,  name ASC ", {3, 5, 1, 2, 4}},
      {"id DESC", {5, 4, 3, 2, 1}},
      {"criteria_num ASC,isDeleted DESC", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    // Sorting works in place, so each case starts from a fresh copy.
    std::vector<models::DocType> rows = types;
    models::Status s = SortJTableRows(rows, c.sorting);
    ASSERT_TRUE(s.has_value()) << c.sorting << ": " << s.error().message;
    EXPECT_EQ(Ids(rows), c.want) << c.sorting;
  }

  // The same key is a number in one record and a text in another: FAQ "value" is text.
  std::vector<models::Faq> faqs = {{1, 10, "q", "9", 0}, {2, 9, "q", "10", 0}};
  ASSERT_TRUE(SortJTableRows(faqs, "value ASC"));
  EXPECT_EQ(Ids(faqs), (std::vector<int64_t>{2, 1}));
  ASSERT_TRUE(SortJTableRows(faqs, "order ASC"));
  EXPECT_EQ(Ids(faqs), (std::vector<int64_t>{2, 1}));
  ASSERT_TRUE(SortJTableRows(faqs, "order DESC,name ASC"));
  EXPECT_EQ(Ids(faqs), (std::vector<int64_t>{1, 2}));
}

// The messages are compared whole, as they name the offending part. All that follows the key
// counts as the direction, hence "ASC DESC" in one piece. A single blank is an empty term and
// refused, unlike the empty text, which is allowed.
TEST(SortJTableRowsTest, RefusesUnknownKeysAndDirections) {
  struct Case {
    const char* sorting;
    const char* want;
  };
  const Case cases[] = {
      {"nope ASC", "jtSorting: unknown field \"nope\""},
      {"Name ASC", "jtSorting: unknown field \"Name\""},             // keys are exact
      {"order ASC", "jtSorting: unknown field \"order\""},           // a FAQ key, not a type's
      {"value ASC,nope DESC", "jtSorting: unknown field \"nope\""},  // any term spoils all
      {"name", "jtSorting: the direction after \"name\" must be ASC or DESC, not \"\""},
      {"name asc", "jtSorting: the direction after \"name\" must be ASC or DESC, not \"asc\""},
      {"name ASC DESC",
       "jtSorting: the direction after \"name\" must be ASC or DESC, not \"ASC DESC\""},
      {"name ASC,", "jtSorting: empty sort term"},
      {",name ASC", "jtSorting: empty sort term"},
      {" ", "jtSorting: empty sort term"},
  };
  // The rows start out of order by both name and value. In "value ASC,nope DESC" the valid first
  // term alone would swap them, so unchanged rows show that all terms are checked before anything
  // moves.
  const std::vector<models::DocType> types = {{2, 1, 1, "b", 5, 0}, {1, 1, 1, "a", 3, 0}};
  for (const Case& c : cases) {
    std::vector<models::DocType> rows = types;
    models::Status s = SortJTableRows(rows, c.sorting);
    // Fatal, because the error may only be read from a status that holds one.
    ASSERT_FALSE(s.has_value()) << c.sorting;
    EXPECT_EQ(s.error().code, models::ErrorCode::kInvalidArgument) << c.sorting;
    EXPECT_EQ(s.error().message, c.want) << c.sorting;
    EXPECT_EQ(rows, types) << c.sorting << ": rows left as they were";
  }
}

}  // namespace
}  // namespace meritbook::httpapi
