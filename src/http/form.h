// form.h: decoded request fields: percent-decoding, query strings, URL-encoded forms and
// media-type headers. (Multipart bodies: multipart.h.)
//
//   FormValues v;
//   bool ok = ParseUrlEncoded("a=1&b=x+y&a=2", v);  // ok; a: {"1","2"}, b: {"x y"}
//   MediaType t = ParseMediaType("Multipart/Form-Data; boundary=\"xyz\"");
//   // t.type == "multipart/form-data", t.params["boundary"] == "xyz"
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meritbook::http {

// FormMap: decoded request fields, the first value of each key.
using FormMap = std::map<std::string, std::string>;

// FormValues: every value of every key, in the order received.
struct FormValues {
  std::map<std::string, std::vector<std::string>> values;

  // First returns the first value of `key`, or nullptr when the key has none.
  const std::string* First(std::string_view key) const;
  void Add(std::string key, std::string value) {
    values[std::move(key)].push_back(std::move(value));
  }
};

// ParsedForm: the URL query and, when the request carries one, the URL-encoded body.
struct ParsedForm {
  FormValues query;
  FormValues body;
  // Set when the query or the body was malformed, or the body was over 10 MiB; what could
  // be parsed is kept all the same.
  bool error = false;
};

// The most pairs one ParseUrlEncoded call takes; beyond it the rest is dropped and the
// parse fails, so a 10 MiB body of "&a" cannot become millions of map entries.
inline constexpr size_t kMaxFormPairs = 10000;

// PercentDecode decodes %XX escapes (and "+" as a blank when `plus_as_space`); nullopt when
// an escape is malformed ("%" not followed by two hex digits).
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// ParseUrlEncoded adds the pairs of `s` ("a=1&b=2") to `out`, "+" decoding to a blank.
// Returns false when some pair was malformed (a bad escape, a ";"); the other pairs are
// still added. Empty pairs ("a=1&&b") are skipped; "a" alone gives a with the empty value.
// More than kMaxFormPairs pairs: the first kMaxFormPairs are added and false is returned.
bool ParseUrlEncoded(std::string_view s, FormValues& out);

// MediaType: a parsed "Content-Type" or "Content-Disposition" value.
struct MediaType {
  std::string type;  // lower-cased ("text/plain", "form-data"); empty when malformed
  // Parameter names lower-cased; values unquoted. RFC 2231 "name*=utf-8''%xx" values are
  // decoded and stored under "name".
  std::map<std::string, std::string> params;
  // False when the type or a parameter was malformed (params are then empty), or when a
  // parameter name was repeated.
  bool valid = false;
};

// ParseMediaType parses `type/subtype; name=value; ...` (or a bare disposition type such as
// "form-data"). Names and the type compare without regard to case; values may be tokens
// or quoted strings. A trailing ";" is allowed.
MediaType ParseMediaType(std::string_view v);

}  // namespace meritbook::http
