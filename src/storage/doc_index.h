// doc_index.h: finding one user's documents in a large document list without a scan.
//
// Each store publishes the document list of its current dataset; the first lookup in a
// published list builds an index of it by user id, which every later lookup in that same
// list shares. Any other list (a working copy that changed it, a list built by hand) is
// scanned, so the answer never depends on the index.
//
//   storage::ForEachDocOf(snap->UserDocs, "900001", [&](const models::UserDoc& doc) { ... });
//
// Thread-safety: every function may be called from any thread; the registry of published
// lists takes a lock of its own, never a store's, so update functions may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/records.h"

namespace meritbook::storage {

// DocIndex lists, for each user id, the positions of the user's documents in one document
// list, in list order. It keeps that list alive. Immutable, so shareable between threads.
class DocIndex {
 public:
  explicit DocIndex(models::Shared<std::vector<models::UserDoc>> docs);
  // Of gives the positions of the documents whose VyID is `vy_id` (none when unknown).
  std::span<const uint32_t> Of(std::string_view vy_id) const;

 private:
  models::Shared<std::vector<models::UserDoc>> docs_;  // the texts the keys point into
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_user_;
};

// PublishedDocIndex gives the index of `docs` when it is the document list of the current
// dataset of some store (shared by every snapshot and working copy that did not change it),
// building it on first use; null for any other list. Such a list can never change: the
// registry keeps a handle to it, so writing to it through any copy clones it first.
std::shared_ptr<const DocIndex> PublishedDocIndex(
    const models::Shared<std::vector<models::UserDoc>>& docs);

// ForEachDocOf calls `f` with each document of `docs` whose VyID is `vy_id`, in list order:
// through the index for a store's current list, by a scan for any other. A portfolio view
// thus costs the same on a large dataset as on a small one.
template <class F>
void ForEachDocOf(const models::Shared<std::vector<models::UserDoc>>& docs, std::string_view vy_id,
                  F&& f) {
  const std::vector<models::UserDoc>& list = docs.get();
  if (std::shared_ptr<const DocIndex> index = PublishedDocIndex(docs)) {
    for (uint32_t i : index->Of(vy_id)) f(list[i]);
    return;
  }
  for (const models::UserDoc& doc : list) {
    if (doc.VyID == vy_id) f(doc);
  }
}

// PublishDocs makes `docs` the published list of `owner` (a store), dropping the index of
// the list it replaces. Called by the store whenever its current dataset changes.
void PublishDocs(const void* owner, const models::Shared<std::vector<models::UserDoc>>& docs);

// UnpublishDocs forgets the list of `owner`; called when the store goes away.
void UnpublishDocs(const void* owner);

}  // namespace meritbook::storage
