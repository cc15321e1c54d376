// Chunked collections against plain ones, and the data file rendered from kept chunk
// renderings against a full rendering.
#include "models/chunked.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "models/codec.h"
#include "models/records.h"

namespace meritbook::models {
namespace {

template <class T>
std::vector<T> Elements(const ChunkedList<T>& l) {
  return std::vector<T>(l.begin(), l.end());
}

// Copying into a std::map sorts by key whatever order the chunks give, so comparing the results
// compares contents, not iteration order.
template <class V>
std::map<std::string, V> Elements(const ChunkedMap<V>& m) {
  std::map<std::string, V> out;
  for (const auto& [k, v] : m) out.emplace(k, v);
  return out;
}

TEST(ChunkedListTest, BehavesAsAVectorAndCopiesStayApart) {
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  ChunkedList<int> list;
  std::vector<int> model;
  std::vector<std::pair<ChunkedList<int>, std::vector<int>>> copies;
  for (int step = 0; step < 6000; ++step) {
    // An empty model must push first, since the other branch takes a remainder by its size. After
    // that about two steps in three append and the rest overwrite.
    if (model.empty() || rng() % 3 != 0) {
      list.push_back(step);
      model.push_back(step);
    } else {
      const size_t i = rng() % model.size();
      list.Mutable(i) = -step;
      model[i] = -step;
    }
    // Taken at steps 0, 997 and so on up to 5982, seven pairs in all, each holding the list beside
    // a plain vector of the same moment.
    if (step % 997 == 0) copies.emplace_back(list, model);
  }
  ASSERT_EQ(list.size(), model.size());
  EXPECT_EQ(Elements(list), model);
  for (size_t i = 0; i < model.size(); i += 101) EXPECT_EQ(list[i], model[i]) << i;
  EXPECT_EQ(list.back(), model.back());
  for (const auto& [copy, then] : copies) {
    EXPECT_EQ(Elements(copy), then) << "a copy must not see later changes";
  }
  ChunkedList<int> same = list;
  EXPECT_TRUE(same == list);
  // The stored values lie between -5999 and 5999, so 12345 is sure to differ from the element it
  // replaces.
  same.Mutable(5) = 12345;
  EXPECT_FALSE(same == list);
  same.Mutable(5) = list[5];
  EXPECT_TRUE(same == list) << "equal elements in a cloned chunk";
}

TEST(ChunkedMapTest, BehavesAsAMapAndCopiesStayApart) {
  std::mt19937 rng(11);
  ChunkedMap<int> map;
  std::map<std::string, int> model;
  std::vector<std::pair<ChunkedMap<int>, std::map<std::string, int>>> copies;
  for (int step = 0; step < 12000; ++step) {
    // Keys of varied length and bytes, so that they arrive out of order and split chunks.
    std::string key = std::to_string(rng() % 9000);
    // About one key in five gets these non-ASCII bytes. std::string compares bytes as unsigned, so
    // "12é" sorts after "123".
    if (rng() % 5 == 0) key += "\xC3\xA9";
    switch (rng() % 4) {
      case 0:
        // The returned counts are compared as well, so erasing a key that isn't there must give 0
        // in both.
        EXPECT_EQ(map.erase(key), model.erase(key)) << key;
        break;
      case 1:
        map.InsertOrAssign(key, step);
        model.insert_or_assign(key, step);
        break;
      default:
        // A missing key starts at 0 before the step is added, so this both inserts and updates.
        map[key] += step;
        model[key] += step;
    }
    if (step % 1999 == 0) copies.emplace_back(map, model);
  }
  ASSERT_EQ(map.size(), model.size());
  EXPECT_EQ(Elements(map), model);
  for (const auto& [k, v] : model) {
    auto it = map.find(k);
    ASSERT_NE(it, map.end()) << k;
    EXPECT_EQ(it->second, v);
  }
  EXPECT_EQ(map.find("no such key"), map.end());
  // Every key starts with a digit, so "~" sorts after them all and the lookup runs past the last
  // key.
  EXPECT_EQ(map.count("~"), 0u);
  for (const auto& [copy, then] : copies) {
    EXPECT_EQ(Elements(copy), then) << "a copy must not see later changes";
  }
  bool split = false;
  for (const auto& c : map.chunks()) split = split || c->items.size() < ChunkedMap<int>::kChunkSize;
  EXPECT_TRUE(split) << "the sequence should have split a chunk";
}

// The data file written from kept chunk renderings is byte for byte the full rendering,
// after every kind of change to every collection, with snapshots in between that keep
// earlier chunks alive.
TEST(ChunkRenderingTest, IncrementalFileEqualsFullRendering) {
  std::mt19937 rng(3);
  DataStore d;
  for (int i = 0; i < 3000; ++i) {
    d.UserDocs.mut().push_back({i, std::to_string(i % 300), "doc <" + std::to_string(i) + ">", "",
                                "2024-01-01", 1, "", 0});
  }
  for (int i = 0; i < 2500; ++i) d.Users.mut()[std::to_string(i * 7)].VyFio = "Имя";
  auto render_kept = [](const DataStore& data) {
    std::string out;
    EXPECT_TRUE(RenderDataFileTo(data, [&](std::string_view piece) {
      out.append(piece);
      return true;
    }));
    return out;
  };
  std::vector<DataStore> snapshots;
  for (int round = 0; round < 40; ++round) {
    // Rendering before the round's changes checks those of the round before, and leaves renderings
    // in the chunks that the snapshot and the next copy then share.
    ASSERT_EQ(render_kept(d), RenderDataFile(d)) << "round " << round;
    snapshots.push_back(d);  // shares every chunk, and their renderings
    DataStore next = d;
    for (int k = 0; k < 3; ++k) {
      switch (rng() % 6) {
        case 0:
          next.UserDocs.mut().push_back({9000 + round, "7", "new \"one\"", "", "", 2, "", 0});
          break;
        case 1:
          // Documents are only ever added, so the size is never 0, and the index can fall on one
          // appended in an earlier round.
          next.UserDocs.mut().Mutable(rng() % next.UserDocs->size()).IsDeleted = 1;
          break;
        case 2:
          // Existing keys are multiples of 7 up to 17493, so most draws below 20000 miss and
          // create a user, while the rest change one.
          next.Users.mut()[std::to_string(rng() % 20000)].Points += 1;
          break;
        case 3:
          // The user may already be gone, in which case nothing changes and the file must still
          // match.
          next.Users.mut().erase(std::to_string((rng() % 2500) * 7));
          break;
        case 4:
          next.Sessions.mut()["t" + std::to_string(rng())] = {"1", "login"};
          break;
        default:
          // This number lies outside the collections, so the file must change even when no chunk
          // does.
          next.NextDocID += 1;
      }
    }
    d = std::move(next);
  }
  // Every snapshot is rendered again after all later rounds, so a change leaking into a shared
  // chunk or its kept rendering would show up here.
  for (const DataStore& s : snapshots) EXPECT_EQ(render_kept(s), RenderDataFile(s));
  // A store with nothing set covers the file with empty collections.
  DataStore absent;
  EXPECT_EQ(render_kept(absent), RenderDataFile(absent));
}

}  // namespace
}  // namespace meritbook::models
