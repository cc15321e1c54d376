#include "storage/doc_index.h"

#include <mutex>
#include <utility>

namespace meritbook::storage {

using models::Shared;
using models::UserDoc;

namespace {

// The document lists of the stores' current datasets, by store, with their indexes once
// built. Holding the list here is free (the store's cache holds it too) and keeps it from
// ever being changed in place.
struct PublishedDocs {
  const void* owner;
  Shared<std::vector<UserDoc>> docs;
  std::shared_ptr<const DocIndex> index;
};
struct PublishedRegistry {
  std::mutex mu;
  std::vector<PublishedDocs> list;  // guarded by mu
};
PublishedRegistry& Registry() {
  static auto* registry = new PublishedRegistry;  // never destroyed: stores may outlive it
  return *registry;
}

}  // namespace

DocIndex::DocIndex(Shared<std::vector<UserDoc>> docs) : docs_(std::move(docs)) {
  const std::vector<UserDoc>& list = docs_.get();
  for (size_t i = 0; i < list.size(); ++i) {
    by_user_[list[i].VyID].push_back(static_cast<uint32_t>(i));
  }
}

std::span<const uint32_t> DocIndex::Of(std::string_view vy_id) const {
  auto it = by_user_.find(vy_id);
  if (it == by_user_.end()) return {};
  return it->second;
}

std::shared_ptr<const DocIndex> PublishedDocIndex(const Shared<std::vector<UserDoc>>& docs) {
  if (!docs.present()) return nullptr;
  PublishedRegistry& r = Registry();
  std::lock_guard g(r.mu);
  for (PublishedDocs& p : r.list) {
    if (!p.docs.same(docs)) continue;
    // Positions are 32-bit; a list that long is simply scanned.
    if (docs.get().size() > UINT32_MAX) return nullptr;
    if (!p.index) p.index = std::make_shared<const DocIndex>(p.docs);
    return p.index;
  }
  return nullptr;
}

void PublishDocs(const void* owner, const Shared<std::vector<UserDoc>>& docs) {
  std::shared_ptr<const DocIndex> dropped;  // freed outside the lock
  PublishedRegistry& r = Registry();
  std::lock_guard g(r.mu);
  for (PublishedDocs& p : r.list) {
    if (p.owner != owner) continue;
    if (!p.docs.same(docs)) {
      p.docs = docs;
      dropped = std::move(p.index);
    }
    return;
  }
  r.list.push_back({owner, docs, nullptr});
}

void UnpublishDocs(const void* owner) {
  PublishedRegistry& r = Registry();
  std::lock_guard g(r.mu);
  std::erase_if(r.list, [owner](const PublishedDocs& p) { return p.owner == owner; });
}

}  // namespace meritbook::storage
