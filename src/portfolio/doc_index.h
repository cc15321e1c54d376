// doc_index.h: finding documents in a large document list without a scan.
//
// Each chunk of a document list (models::DocList) keeps an index of its documents by user id
// and of its live documents by the base name of their link, made on first use and shared by
// every snapshot and working copy that holds the chunk; a chunk that changes drops its index
// and the next lookup makes it again. A lookup thus costs one search per chunk, on a working
// copy as on a snapshot.
//
//   portfolio::ForEachDocOf(snap->UserDocs, "900001", [&](const models::UserDoc& doc) { ... });
//
// Thread-safety: every function may be called from any thread on a list nobody changes at
// the same time; no lock is taken.
#pragma once

#include <string_view>

#include "models/records.h"

namespace meritbook::portfolio {

// ForEachDocOf calls `f` with each document of `docs` whose VyID is `vy_id`, in list order.
template <class F>
void ForEachDocOf(const models::Shared<models::DocList>& docs, std::string_view vy_id, F&& f);

// FirstLiveDocLinking gives the first live document (IsDeleted 0) of `docs` whose LinkURL
// has the base name `base` and whose VyID is not `skip_owner` (when that is not null), or
// null.
const models::UserDoc* FirstLiveDocLinking(const models::Shared<models::DocList>& docs,
                                           std::string_view base,
                                           const std::string_view* skip_owner = nullptr);

// ForEachLiveTypeCountOf calls `f(type, count)` with, chunk by chunk, how many live
// documents (IsDeleted 0) of `vy_id` each chunk holds of each type: what a sum over the
// types of a user's documents needs, without visiting each document.
template <class F>
void ForEachLiveTypeCountOf(const models::Shared<models::DocList>& docs, std::string_view vy_id,
                            F&& f);

namespace doc_index_internal {

// Positions of one chunk's documents under a key, sorted by key and then position.
struct Entry {
  std::string_view key;  // points into the chunk's documents
  uint32_t at;
};
// How many live documents of one user and one type a chunk holds.
struct TypeCount {
  std::string_view user;  // points into the chunk's documents
  int64_t type;
  uint32_t count;
};
struct ChunkIndex : models::ChunkDerived {
  std::vector<Entry> by_user;
  std::vector<Entry> live_by_link;
  std::vector<TypeCount> live_types_by_user;  // sorted by user, then type
};
const ChunkIndex& IndexOf(const models::Chunk<models::UserDoc>& chunk);
std::pair<const Entry*, const Entry*> Find(const std::vector<Entry>& entries, std::string_view key);
std::pair<const TypeCount*, const TypeCount*> FindCounts(const std::vector<TypeCount>& counts,
                                                         std::string_view user);

}  // namespace doc_index_internal

template <class F>
void ForEachDocOf(const models::Shared<models::DocList>& docs, std::string_view vy_id, F&& f) {
  for (const auto& chunk : docs.get().chunks()) {
    const auto& index = doc_index_internal::IndexOf(*chunk);
    auto [first, last] = doc_index_internal::Find(index.by_user, vy_id);
    for (; first != last; ++first) f(chunk->items[first->at]);
  }
}

template <class F>
void ForEachLiveTypeCountOf(const models::Shared<models::DocList>& docs, std::string_view vy_id,
                            F&& f) {
  for (const auto& chunk : docs.get().chunks()) {
    const auto& index = doc_index_internal::IndexOf(*chunk);
    auto [first, last] = doc_index_internal::FindCounts(index.live_types_by_user, vy_id);
    for (; first != last; ++first) f(first->type, first->count);
  }
}

}  // namespace meritbook::portfolio
