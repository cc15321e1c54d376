#include "httpapi/jtable.h"

#include <limits>
#include <optional>
#include <string>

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
  if (s.empty()) return std::nullopt;
  // Accumulate toward the negative side: its range is one larger, so kMin parses exactly.
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (overflow) continue;
    if (acc < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) return Decimal{negative ? kMin : kMax, false};
  if (!negative) {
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
  if (start < total) {
    // start + size may exceed the range; total - start cannot.
    const int64_t end = size > total - start ? total : start + size;
    page.assign(rows.begin() + start, rows.begin() + end);
  }
  json::Object reply;
  reply["Result"] = "OK";
  reply["TotalRecordCount"] = total;
  reply["Records"] = models::ToValue(std::move(page));
  return json::Value(std::move(reply));
}

int64_t QueryInt(const http::Request& r, std::string_view key) {
  std::optional<Decimal> d = ParseDecimal(http::Query(r, key));
  return d ? d->value : 0;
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
  return p;
}

json::Value JTableList(const std::vector<models::DocType>& rows, int64_t start, int64_t size) {
  return List(rows, start, size);
}

json::Value JTableList(const std::vector<models::Faq>& rows, int64_t start, int64_t size) {
  return List(rows, start, size);
}

}  // namespace meritbook::httpapi
