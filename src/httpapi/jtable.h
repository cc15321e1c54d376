// jtable.h: paging in the protocol of the jTable grid, and the integer reader with a
// fallback that the form-handling endpoints use.
//
//   JTablePage page = JTableParams(r);       // "jtStartIndex", "jtPageSize", "jtSorting"
//   if (models::Status s = SortJTableRows(live_types, page.sorting); !s) ...400...
//   WriteJson(w, 200, JTableList(live_types, page.start, page.size));
//   // {"Records":[...],"Result":"OK","TotalRecordCount":n}
//
// Every function here is pure: no state, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "models/error.h"
#include "models/json.h"
#include "models/records.h"

namespace meritbook::httpapi {

// ParseInt reads a decimal integer: an optional "+" or "-" and one or more digits, leading
// zeros allowed, nothing else. Empty text, any other text (blanks included) and numbers
// outside the signed 64-bit range give `fallback`.
int64_t ParseInt(std::string_view text, int64_t fallback);

// JTablePage: a requested page and the order asked for.
struct JTablePage {
  int64_t start = 0;
  int64_t size = 50;
  std::string sorting;  // "jtSorting" as sent; empty keeps the stored order
};

// kJTableDefaultPageSize: the page size used when none (or one below 1) is asked for.
inline constexpr int64_t kJTableDefaultPageSize = 50;

// JTableParams reads "jtStartIndex", "jtPageSize" and "jtSorting" from the URL query only
// (first value). Text that is not a decimal integer reads as 0; an integer beyond the 64-bit
// range reads as the nearest limit. A page size below 1 becomes 50. The start is returned as
// read, possibly negative (JTableList clamps it); the sorting as sent (SortJTableRows reads
// it).
JTablePage JTableParams(const http::Request& r);

// SortJTableRows orders `rows` by `sorting`, the grid's "<key> ASC|DESC" terms joined by
// commas ("group_num ASC,name DESC"), blanks around a term allowed. A key is one of the JSON
// keys of the row's record; integers compare as numbers, texts byte by byte; rows equal on
// every term keep their order. Empty `sorting` leaves the rows as they are. An unknown key,
// a direction other than "ASC" or "DESC" (exactly), or an empty term gives an
// InvalidArgument error naming it, and leaves the rows as they are.
models::Status SortJTableRows(std::vector<models::DocType>& rows, std::string_view sorting);
models::Status SortJTableRows(std::vector<models::Faq>& rows, std::string_view sorting);

// JTableList builds the jTable list reply {"Records": page, "Result": "OK",
// "TotalRecordCount": rows.size()}. A start below 0 counts as 0, a size below 1 as 50; the
// page end cannot overflow (a huge size takes every row from start on). A start at or past
// the end gives an empty page, written [].
models::json::Value JTableList(const std::vector<models::DocType>& rows, int64_t start,
                               int64_t size);
models::json::Value JTableList(const std::vector<models::Faq>& rows, int64_t start, int64_t size);

// JTableReply builds the list reply of a page made elsewhere: {"Records": records, "Result":
// "OK", "TotalRecordCount": total}.
models::json::Value JTableReply(models::json::Value records, int64_t total);

}  // namespace meritbook::httpapi
