#include "storage/utf8_repair.h"

#include <simdjson.h>

#include <algorithm>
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

// The chunks a change made are those `base` does not hold. Both collections keep their
// chunks in order, and a chunk they share sits at the same place in each, so one walk over
// both finds them, without a set of the base's chunks (a map of sessions has thousands).

// RepairChunkedList repairs the elements of the chunks that `base` does not hold: only
// those can hold new text. A list's chunk c holds the same elements' places in both.
template <class T>
void RepairChunkedList(Shared<models::ChunkedList<T>>& list,
                       const Shared<models::ChunkedList<T>>& base) {
  const auto& old = base.get().chunks();
  const auto& chunks = list.get().chunks();
  std::vector<size_t> broken;
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (c < old.size() && old[c] == chunks[c]) continue;
    for (size_t i = 0; i < chunks[c]->items.size(); ++i) {
      if (!RecordValid(chunks[c]->items[i]))
        broken.push_back(c * models::ChunkedList<T>::kChunkSize + i);
    }
  }
  if (broken.empty()) return;  // nothing to repair: the collection is not cloned
  models::ChunkedList<T>& m = list.mut();
  for (size_t i : broken) RepairRecord(m.Mutable(i));
}

// RepairChunkedMap repairs the pairs of the chunks that `base` does not hold. A key may
// change, and two keys may become one: the later one wins, as when the file is read.
template <class T, size_t N>
void RepairChunkedMap(Shared<models::ChunkedMap<T, N>>& map,
                      const Shared<models::ChunkedMap<T, N>>& base) {
  const auto& old = base.get().chunks();
  size_t o = 0;
  std::vector<std::string> broken;
  for (const auto& chunk : map.get().chunks()) {
    if (o < old.size() && old[o] == chunk) {
      ++o;  // the common case, told without reading either chunk
      continue;
    }
    if (chunk->items.empty()) continue;
    // Chunks hold key ranges apart, in order: if the base holds this chunk, it is the base's
    // first chunk that does not end before this one begins.
    const std::string& first = chunk->items.front().first;
    while (o < old.size() && (old[o]->items.empty() || old[o]->items.back().first < first)) ++o;
    if (o < old.size() && old[o] == chunk) {
      ++o;
      continue;
    }
    for (const auto& [k, r] : chunk->items) {
      if (!ValidUtf8(k) || !RecordValid(r)) broken.push_back(k);
    }
  }
  if (broken.empty()) return;
  models::ChunkedMap<T, N>& m = map.mut();
  for (const std::string& k : broken) {
    T copy = m.at(k);
    RepairRecord(copy);
    m.erase(k);
    const std::string key = ValidUtf8(k) ? k : base::SanitizeUtf8(k);
    // A valid key the repaired one now equals wins when it came later in key order.
    if (key != k && k < key && m.contains(key)) continue;
    m[key] = std::move(copy);
  }
}

}  // namespace

void RepairChangedTexts(models::DataStore& d, const models::DataStore& base) {
  if (!d.UserDocTypes.same(base.UserDocTypes)) RepairList(d.UserDocTypes);
  if (!d.Users.same(base.Users)) RepairChunkedMap(d.Users, base.Users);
  if (!d.UserDocs.same(base.UserDocs)) RepairChunkedList(d.UserDocs, base.UserDocs);
  if (!d.Faqs.same(base.Faqs)) RepairList(d.Faqs);
  if (!d.Ext.same(base.Ext)) RepairList(d.Ext);
  if (!d.Sessions.same(base.Sessions)) RepairChunkedMap(d.Sessions, base.Sessions);
}

void RepairEventTexts(models::Event& e) {
  auto repair = [](std::string& s) {
    if (!ValidUtf8(s)) s = base::SanitizeUtf8(s);
  };
  for (std::string* s : {&e.Time, &e.ActorID, &e.Actor, &e.Client, &e.Action, &e.ObjectKind,
                         &e.ObjectID, &e.OwnerID}) {
    repair(*s);
  }
  for (models::EventChange& c : e.Changes) {
    repair(c.Field);
    if (c.Old) repair(*c.Old);
    if (c.New) repair(*c.New);
  }
}

}  // namespace meritbook::storage
