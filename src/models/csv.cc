#include "models/csv.h"

namespace meritbook::models {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// SeparatorOf counts commas and semicolons outside quotes on the first line.
char SeparatorOf(std::string_view text) {
  size_t commas = 0, semicolons = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;  // a doubled quote flips twice
    } else if (!quoted && (c == '\n' || c == '\r')) {
      break;
    } else if (!quoted && c == ',') {
      ++commas;
    } else if (!quoted && c == ';') {
      ++semicolons;
    }
  }
  return semicolons > commas ? ';' : ',';
}

}  // namespace

CsvReader::CsvReader(std::string_view text) : text_(text) {
  if (text_.starts_with(kByteOrderMark)) text_.remove_prefix(kByteOrderMark.size());
  sep_ = SeparatorOf(text_);
}

Result<bool> CsvReader::Next(CsvRecord& out) {
  const size_t n = text_.size();
  // Empty lines hold no record.
  while (pos_ < n && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
    if (text_[pos_] == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }
  if (pos_ >= n) return false;
  out.fields.clear();
  out.line = line_;
  std::string field;
  for (;;) {
    field.clear();
    if (pos_ < n && text_[pos_] == '"') {
      const size_t opened_on = line_;
      ++pos_;
      for (;;) {
        const size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos) {
          return Fail(Error::InvalidArgument("line " + std::to_string(opened_on) +
                                             ": a quoted field is not closed"));
        }
        std::string_view part = text_.substr(pos_, quote - pos_);
        for (size_t i = 0; i < part.size(); ++i) {
          // A CR alone, an LF alone and a CRLF each end a line.
          if (part[i] == '\n' && (i == 0 || part[i - 1] != '\r')) ++line_;
          if (part[i] == '\r') ++line_;
        }
        field.append(part);
        pos_ = quote + 1;
        if (pos_ < n && text_[pos_] == '"') {
          field.push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
    }
    // An unquoted field, or what follows a closing quote, runs to the separator or the end
    // of the line.
    size_t end = pos_;
    while (end < n && text_[end] != sep_ && text_[end] != '\n' && text_[end] != '\r') ++end;
    field.append(text_.substr(pos_, end - pos_));
    pos_ = end;
    out.fields.push_back(std::move(field));
    field = std::string();
    if (pos_ < n && text_[pos_] == sep_) {
      ++pos_;
      continue;
    }
    // The end of the record: a line break or the end of the text.
    if (pos_ < n) {
      if (text_[pos_] == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') ++pos_;
      ++pos_;
      ++line_;
    }
    return true;
  }
}

}  // namespace meritbook::models
