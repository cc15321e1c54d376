// codec.h: the JSON form of every record, described once per record in codec.cc
// (key, member, omit-when-empty) and walked by one generic reader and one generic writer.
//
//   std::string file = models::RenderDataFile(data);           // exact data.json bytes
//   models::Result<models::DataStore> d = models::ParseDataFile(file);
//   json::Value v = models::ToValue(user);                      // a record inside a reply
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/json.h"
#include "models/records.h"

namespace meritbook::models {

// WriteJson writes a record in its JSON form: fields in declaration order under their keys,
// texts marked omit-when-empty left out when empty.
void WriteJson(json::Writer& w, const User& v);
void WriteJson(json::Writer& w, const UserDoc& v);
void WriteJson(json::Writer& w, const DocType& v);
void WriteJson(json::Writer& w, const Faq& v);
void WriteJson(json::Writer& w, const ExtRow& v);
void WriteJson(json::Writer& w, const Session& v);
void WriteJson(json::Writer& w, const ShareCodeInfo& v);
void WriteJson(json::Writer& w, const LoginUserResponse& v);
void WriteJson(json::Writer& w, const StorageDiag& v);
void WriteJson(json::Writer& w, const DataStore& v);

// Lists are arrays ([] when empty); string-keyed maps are objects with sorted keys.
template <class T>
void WriteJson(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteJson(w, e);
  w.EndArray();
}
template <class T>
void WriteJson(json::Writer& w, const std::map<std::string, T>& m) {
  w.BeginObject();
  for (const auto& [k, e] : m) {
    w.Key(k);
    WriteJson(w, e);
  }
  w.EndObject();
}

// ToValue wraps a record, or a list or map of records, for use inside a reply Value.
template <class T>
json::Value ToValue(T v) {
  return json::Value::Custom([v = std::move(v)](json::Writer& w) { WriteJson(w, v); });
}

// RenderDataFile renders the dataset in the exact form of data.json: two-space indent,
// "<", ">", "&" escaped, absent collections as null, no final line feed.
std::string RenderDataFile(const DataStore& d);

// ParseDataFile reads data.json strictly. Any value of the wrong JSON type, a number with a
// fraction or exponent or beyond 64 bits, a byte-order mark, or trailing content makes the
// whole file unreadable (an error). null and {} give an empty dataset. Unknown members are
// ignored; a missing or null member leaves its field at zero / absent / empty. Invalid
// UTF-8 inside strings reads as U+FFFD. Absent maps and lists stay absent: the store
// decides which to fill.
Result<DataStore> ParseDataFile(std::string_view bytes);

}  // namespace meritbook::models
