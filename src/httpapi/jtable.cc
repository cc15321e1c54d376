/*
 * Turns a grid's query parameters into one page of rows: JTableParams reads the start, size and
 * sort text, SortJTableRows parses that text into terms and reorders the caller's vector, and
 * JTableList copies out a page and wraps it with the total. Sorting has to come before paging,
 * because the list functions slice the rows in the order they are given. One strict decimal reader
 * serves both the query values and ParseInt. The exported overloads forward to templates in the
 * unnamed namespace, so another row type needs overloads of its own.
 */
#include "httpapi/jtable.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/params.h"
#include "http/reply.h"
#include "models/codec.h"

namespace meritbook::httpapi {

namespace {

namespace json = models::json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Decimal {
  int64_t value = 0;  // saturated at the nearest limit when out of range
  bool in_range = true;
};

// ParseDecimal reads [+-]?[0-9]+ exactly, saturating instead of failing on overflow, so the
// two callers can choose between the fallback and the nearest limit.
std::optional<Decimal> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Empty text and a lone sign both end here.
  if (s.empty()) return std::nullopt;
  // Accumulate toward the negative side: its range is one larger, so kMin parses exactly.
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // The scan goes on after an overflow so that a later non-digit still makes the whole text
    // invalid instead of saturated.
    if (overflow) continue;
    // Division truncates toward zero, which for these negative numbers gives the smallest acc that
    // can still take the digit. With acc at -922337203685477580, an 8 passes and lands exactly on
    // kMin, while a 9 makes the bound -922337203685477579 and overflows.
    if (acc < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) return Decimal{negative ? kMin : kMax, false};
  if (!negative) {
    // Plus 9223372036854775808 accumulates to kMin without overflow, but its negation does not
    // fit.
    if (acc == kMin) return Decimal{kMax, false};
    return Decimal{-acc, true};
  }
  return Decimal{acc, true};
}

template <class Row>
json::Value List(const std::vector<Row>& rows, int64_t start, int64_t size) {
  if (start < 0) start = 0;
  if (size <= 0) size = kJTableDefaultPageSize;
  const int64_t total = static_cast<int64_t>(rows.size());
  std::vector<Row> page;
  // With 120 rows, start 100 and size 50, only 20 rows are left, so the page ends at 120.
  if (start < total) {
    // start + size may exceed the range; total - start cannot.
    const int64_t end = size > total - start ? total : start + size;
    page.assign(rows.begin() + start, rows.begin() + end);
  }
  return JTableReply(models::ToValue(std::move(page)), total);
}

int64_t QueryInt(const http::Request& r, std::string_view key) {
  std::optional<Decimal> d = ParseDecimal(http::Query(r, key));
  // in_range is ignored on purpose of saturation: a huge page size stays huge and takes all
  // remaining rows.
  return d ? d->value : 0;
}

// SortTerm: one "<key> ASC|DESC" of a jtSorting.
template <class Row>
struct SortTerm {
  models::ScalarMember<Row> member;
  bool descending = false;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

models::Error BadSorting(std::string message) {
  return models::Error::InvalidArgument("jtSorting: " + std::move(message));
}

template <class Row>
models::Result<std::vector<SortTerm<Row>>> ParseSorting(std::string_view sorting) {
  std::vector<SortTerm<Row>> terms;
  for (;;) {
    const size_t comma = sorting.find(',');
    // After a trailing comma the remainder is empty, so "name ASC," fails here on its second pass.
    const std::string_view term = TrimBlanks(sorting.substr(0, comma));
    if (term.empty()) return models::Fail(BadSorting("empty sort term"));
    const size_t blank = term.find(' ');
    const std::string_view key = term.substr(0, blank);
    // Extra blanks before the direction are trimmed, but "ASC x" stays whole and is refused below.
    const std::string_view direction =
        blank == std::string_view::npos ? std::string_view() : TrimBlanks(term.substr(blank));
    std::optional<models::ScalarMember<Row>> member = models::FindSortMember<Row>(key);
    if (!member) return models::Fail(BadSorting("unknown field \"" + std::string(key) + "\""));
    if (direction != "ASC" && direction != "DESC") {
      return models::Fail(BadSorting("the direction after \"" + std::string(key) +
                                     "\" must be ASC or DESC, not \"" + std::string(direction) +
                                     "\""));
    }
    terms.push_back({*member, direction == "DESC"});
    if (comma == std::string_view::npos) return terms;
    sorting.remove_prefix(comma + 1);
  }
}

template <class Row>
models::Status Sort(std::vector<Row>& rows, std::string_view sorting) {
  // ParseSorting would reject empty text as an empty term.
  if (sorting.empty()) return models::Ok();
  models::Result<std::vector<SortTerm<Row>>> terms = ParseSorting<Row>(sorting);
  // Every term is parsed before any row moves, so an error leaves the order untouched.
  if (!terms) return models::Fail(std::move(terms.error()));
  // Integers compare as numbers and texts byte by byte (std::string compares its chars as
  // unsigned); the first term that tells two rows apart decides.
  auto before = [&](const Row& a, const Row& b) {
    for (const SortTerm<Row>& t : *terms) {
      const int order = std::visit(
          [&](auto member) { return a.*member < b.*member ? -1 : (b.*member < a.*member ? 1 : 0); },
          t.member);
      // Descending flips the test rather than negating the result, so equal rows never come before
      // each other, as stable_sort requires.
      if (order != 0) return t.descending ? order > 0 : order < 0;
    }
    return false;
  };
  std::stable_sort(rows.begin(), rows.end(), before);
  return models::Ok();
}

}  // namespace

int64_t ParseInt(std::string_view text, int64_t fallback) {
  std::optional<Decimal> d = ParseDecimal(text);
  return d && d->in_range ? d->value : fallback;
}

JTablePage JTableParams(const http::Request& r) {
  JTablePage p;
  p.start = QueryInt(r, "jtStartIndex");
  p.size = QueryInt(r, "jtPageSize");
  if (p.size < 1) p.size = kJTableDefaultPageSize;
  p.sorting = http::Query(r, "jtSorting");
  return p;
}

models::Status SortJTableRows(std::vector<models::DocType>& rows, std::string_view sorting) {
  return Sort(rows, sorting);
}

models::Status SortJTableRows(std::vector<models::Faq>& rows, std::string_view sorting) {
  return Sort(rows, sorting);
}

json::Value JTableReply(json::Value records, int64_t total) {
  json::Object reply;
  reply["Result"] = "OK";
  reply["TotalRecordCount"] = total;
  reply["Records"] = std::move(records);
  return json::Value(std::move(reply));
}

json::Value JTableList(const std::vector<models::DocType>& rows, int64_t start, int64_t size) {
  return List(rows, start, size);
}

json::Value JTableList(const std::vector<models::Faq>& rows, int64_t start, int64_t size) {
  return List(rows, start, size);
}

}  // namespace meritbook::httpapi
