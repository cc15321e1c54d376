// csv.h: reading a table as spreadsheet programs save it: UTF-8 text with an optional
// byte-order mark, fields separated by commas or semicolons (the header line decides),
// fields in double quotes holding separators, doubled quotes and line breaks, records
// ending in LF, CRLF or CR.
//
//   models::CsvReader csv(text);
//   models::CsvRecord rec;
//   for (;;) {
//     models::Result<bool> more = csv.Next(rec);
//     if (!more) return Fail(more.error());  // "line 7: a quoted field is not closed"
//     if (!*more) break;
//     ... rec.line, rec.fields ...
//   }
//
// The counterpart of the writer in httpapi/rating_export.cc, which quotes the fields this
// reader unquotes. Thread-safety: one reader per thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"

namespace meritbook::models {

// CsvRecord is one record: its fields, unquoted, and the line it starts on (1-based).
struct CsvRecord {
  std::vector<std::string> fields;
  size_t line = 0;
};

// CsvReader reads records from text it does not own (keep the text alive while reading).
class CsvReader {
 public:
  // CsvReader skips a UTF-8 byte-order mark at the start and takes the separator from the
  // first line: a semicolon when it has more semicolons than commas outside quotes, else a
  // comma.
  explicit CsvReader(std::string_view text);

  // Next reads the next record into `out`, skipping empty lines; false at the end of the
  // text. Text after a closing quote, up to the separator, is kept as part of the field, as
  // spreadsheet programs read it. Errors: a quoted field still open at the end of the text
  // ("line <n>: a quoted field is not closed", naming the line the field starts on).
  Result<bool> Next(CsvRecord& out);

  char separator() const { return sep_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  char sep_ = ',';
};

}  // namespace meritbook::models
