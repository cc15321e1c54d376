#include "storage/utf8_repair.h"

#include <simdjson.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "models/codec.h"

namespace meritbook::storage {

using models::Shared;

namespace {

// simdjson's check is many times faster than a byte-by-byte one, and a changed collection
// may hold hundreds of thousands of texts that are nearly always valid.
bool ValidUtf8(const std::string& s) { return simdjson::validate_utf8(s.data(), s.size()); }

template <class R>
bool RecordValid(const R& r) {
  bool valid = true;
  models::ForEachText(r, [&](const std::string& s) { valid = valid && ValidUtf8(s); });
  return valid;
}

template <class R>
void RepairRecord(R& r) {
  models::ForEachText(r, [](std::string& s) {
    if (!ValidUtf8(s)) s = base::SanitizeUtf8(s);
  });
}

template <class T>
void RepairList(Shared<std::vector<T>>& list) {
  const std::vector<T>& v = list.get();
  size_t i = 0;
  while (i < v.size() && RecordValid(v[i])) ++i;
  if (i == v.size()) return;  // nothing to repair: the collection is not cloned
  std::vector<T>& m = list.mut();
  for (; i < m.size(); ++i) RepairRecord(m[i]);
}

template <class T>
void RepairMap(Shared<std::map<std::string, T>>& map) {
  bool valid = true;
  for (const auto& [k, r] : map.get()) {
    if (!ValidUtf8(k) || !RecordValid(r)) {
      valid = false;
      break;
    }
  }
  if (valid) return;
  // Keys may change, and two may become one: the later one wins, as when the file is read.
  std::map<std::string, T> repaired;
  for (const auto& [k, r] : map.get()) {
    T copy = r;
    RepairRecord(copy);
    repaired.insert_or_assign(ValidUtf8(k) ? k : base::SanitizeUtf8(k), std::move(copy));
  }
  map = Shared<std::map<std::string, T>>(std::move(repaired));
}

}  // namespace

void RepairChangedTexts(models::DataStore& d, const models::DataStore& base) {
  if (!d.UserDocTypes.same(base.UserDocTypes)) RepairList(d.UserDocTypes);
  if (!d.Users.same(base.Users)) RepairMap(d.Users);
  if (!d.UserDocs.same(base.UserDocs)) RepairList(d.UserDocs);
  if (!d.Faqs.same(base.Faqs)) RepairList(d.Faqs);
  if (!d.Ext.same(base.Ext)) RepairList(d.Ext);
  if (!d.Sessions.same(base.Sessions)) RepairMap(d.Sessions);
}

}  // namespace meritbook::storage
