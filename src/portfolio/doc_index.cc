/*
 * Builds sorted arrays for each chunk and answers lookups by binary search in them. IndexOf fills
 * a chunk's arrays in one pass, sorts them and leaves them with the chunk; Find and FindCounts
 * return pointer ranges into them, and FirstLiveDocLinking tries the chunks in list order. The
 * arrays hold views and positions instead of documents, so they hold good only while the chunk's
 * items stay unchanged.
 */
#include "portfolio/doc_index.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/posix.h"

namespace meritbook::portfolio {

namespace doc_index_internal {

namespace {

// The position breaks ties because std::sort is not stable; without it, documents under one key
// could come out of list order.
void Sort(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.at < b.at;
  });
}

// CountRuns sorts one-document counts by user and type and merges equal ones.
void CountRuns(std::vector<TypeCount>& counts) {
  std::sort(counts.begin(), counts.end(), [](const TypeCount& a, const TypeCount& b) {
    return a.user != b.user ? a.user < b.user : a.type < b.type;
  });
  // Merges in place: out counts the finished runs and never passes i. Types 3, 3, 5 of one user
  // become 3 with count 2 and 5 with count 1.
  size_t out = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (out > 0 && counts[out - 1].user == counts[i].user &&
        counts[out - 1].type == counts[i].type) {
      counts[out - 1].count += counts[i].count;
    } else {
      counts[out++] = counts[i];
    }
  }
  counts.resize(out);
}

}  // namespace

const ChunkIndex& IndexOf(const models::Chunk<models::UserDoc>& chunk) {
  // Acquire matters: after a relaxed load a thread could see the pointer before the filled arrays.
  if (const models::ChunkDerived* kept = chunk.derived.load(std::memory_order_acquire)) {
    return *static_cast<const ChunkIndex*>(kept);
  }
  auto index = std::make_unique<ChunkIndex>();
  index->by_user.reserve(chunk.items.size());
  for (uint32_t i = 0; i < chunk.items.size(); ++i) {
    const models::UserDoc& doc = chunk.items[i];
    index->by_user.push_back({doc.VyID, i});
    // Deleted documents stay in by_user, so its readers must test IsDeleted themselves.
    if (doc.IsDeleted == 0) {
      index->live_by_link.push_back({base::BaseNameView(doc.LinkURL), i});
      index->live_types_by_user.push_back({doc.VyID, doc.Type, 1});
    }
  }
  Sort(index->by_user);
  Sort(index->live_by_link);
  CountRuns(index->live_types_by_user);
  // Two threads may both make one; the chunk keeps the first.
  return *static_cast<const ChunkIndex*>(chunk.KeepDerived(index.release()));
}

std::pair<const Entry*, const Entry*> Find(const std::vector<Entry>& entries,
                                           std::string_view key) {
  // Compares keys alone, so the probe's position 0 has no effect; an absent key gives an empty
  // range.
  auto range = std::equal_range(entries.begin(), entries.end(), Entry{key, 0},
                                [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return {entries.data() + (range.first - entries.begin()),
          entries.data() + (range.second - entries.begin())};
}

std::pair<const TypeCount*, const TypeCount*> FindCounts(const std::vector<TypeCount>& counts,
                                                         std::string_view user) {
  // Ignoring the type makes the range span every type of the user.
  auto range =
      std::equal_range(counts.begin(), counts.end(), TypeCount{user, 0, 0},
                       [](const TypeCount& a, const TypeCount& b) { return a.user < b.user; });
  return {counts.data() + (range.first - counts.begin()),
          counts.data() + (range.second - counts.begin())};
}

}  // namespace doc_index_internal

const models::UserDoc* FirstLiveDocLinking(const models::Shared<models::DocList>& docs,
                                           std::string_view base,
                                           const std::string_view* skip_owner) {
  for (const auto& chunk : docs.get().chunks()) {
    const auto& index = doc_index_internal::IndexOf(*chunk);
    auto [first, last] = doc_index_internal::Find(index.live_by_link, base);
    for (; first != last; ++first) {
      const models::UserDoc& doc = chunk->items[first->at];
      // The result points into the chunk and lives no longer than it.
      if (skip_owner == nullptr || doc.VyID != *skip_owner) return &doc;
    }
  }
  return nullptr;
}

}  // namespace meritbook::portfolio
