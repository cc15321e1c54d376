// workbook.h: reading the cells of a workbook's sheet back in a test, from the XML entries
// of the archive it is (unzip.h).
//
//   auto entries = UnzipByName(ReplyFile(w));
//   auto rows = Values(SheetRows(entries["xl/worksheets/sheet1.xml"],
//                                SharedStrings(entries["xl/sharedStrings.xml"])));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace meritbook::test_support {

// Unescape replaces the XML entities of a text.
inline std::string Unescape(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out.push_back(c);
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i]);
  }
  return out;
}

// Between gives the text after `open` up to `close`, searching from `at`; `at` moves past it.
inline std::optional<std::string_view> Between(std::string_view s, std::string_view open,
                                               std::string_view close, size_t& at) {
  const size_t begin = s.find(open, at);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t end = s.find(close, begin + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  at = end + close.size();
  return s.substr(begin + open.size(), end - begin - open.size());
}

inline std::string Attribute(std::string_view tag, std::string_view name) {
  size_t at = 0;
  return std::string(Between(tag, " " + std::string(name) + "=\"", "\"", at).value_or(""));
}

// SharedStrings lists the texts of xl/sharedStrings.xml by index.
inline std::vector<std::string> SharedStrings(std::string_view xml) {
  std::vector<std::string> out;
  size_t at = 0;
  while (std::optional<std::string_view> item = Between(xml, "<si>", "</si>", at)) {
    size_t in = 0;
    std::optional<std::string_view> text = Between(*item, "<t", "</t>", in);
    EXPECT_TRUE(text.has_value()) << *item;
    if (!text) continue;
    out.push_back(Unescape(text->substr(text->find('>') + 1)));
  }
  return out;
}

// Cell: one cell as a sheet's XML holds it: a number is written "#45", a text as itself.
struct Cell {
  std::string value;
  std::string style;  // the "s" attribute, empty when none
};

// SheetRows reads the cells of a worksheet row by row; texts are looked up in `strings`.
inline std::vector<std::vector<Cell>> SheetRows(std::string_view sheet,
                                                const std::vector<std::string>& strings) {
  std::vector<std::vector<Cell>> rows;
  size_t at = 0;
  while (std::optional<std::string_view> row = Between(sheet, "<row ", "</row>", at)) {
    std::vector<Cell>& cells = rows.emplace_back();
    size_t in = 0;
    while (std::optional<std::string_view> cell = Between(*row, "<c ", "</c>", in)) {
      const std::string_view tag = cell->substr(0, cell->find('>'));
      size_t v = 0;
      const std::string value(Between(*cell, "<v>", "</v>", v).value_or(""));
      const std::string type = Attribute(tag, "t");
      if (type == "s") {
        const size_t index = std::stoul(value);
        EXPECT_LT(index, strings.size());
        cells.push_back({index < strings.size() ? strings[index] : "", Attribute(tag, "s")});
      } else {
        EXPECT_EQ(type, "") << "a cell neither number nor shared text: " << *cell;
        cells.push_back({"#" + value, Attribute(tag, "s")});
      }
    }
  }
  return rows;
}

inline std::vector<std::vector<std::string>> Values(const std::vector<std::vector<Cell>>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : rows) {
    std::vector<std::string>& values = out.emplace_back();
    for (const Cell& c : row) values.push_back(c.value);
  }
  return out;
}

}  // namespace meritbook::test_support
