// form.h: decoded request fields: percent-decoding, query strings and URL-encoded forms.
// (Multipart bodies: multipart.h.)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meritbook::httpapi {

// FormMap: decoded request fields, the first value of each key.
using FormMap = std::map<std::string, std::string>;

// FormValues: every value of every key, in the order received.
struct FormValues {
  std::map<std::string, std::vector<std::string>> values;

  // First returns the first value of `key`, or nullptr when the key has none.
  const std::string* First(std::string_view key) const;
  void Add(std::string key, std::string value) { values[std::move(key)].push_back(std::move(value)); }
};

// ParsedForm: the URL query and, when the request carries one, the URL-encoded body.
struct ParsedForm {
  FormValues query;
  FormValues body;
  // Set when the query or the body was malformed, or the body was over 10 MiB; what could
  // be parsed is kept all the same.
  bool error = false;
};

// PercentDecode decodes %XX escapes (and "+" as a blank when `plus_as_space`); nullopt when
// an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// ParseUrlEncoded adds the pairs of `s` ("a=1&b=2") to `out`. Returns false when some pair
// was malformed (a bad escape, a ";"); the other pairs are still added.
bool ParseUrlEncoded(std::string_view s, FormValues& out);

}  // namespace meritbook::httpapi
