// Chunks shared between copies used on several threads at once: a snapshot rendered by one
// thread, which keeps renderings in its chunks, and read by others while the owner of a copy
// writes to it; and a value derived from a chunk, made by whichever thread comes first. Kept
// apart from the single-threaded chunked tests so that the thread sanitizer runs only these.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "models/chunked.h"
#include "models/codec.h"
#include "models/records.h"

namespace meritbook::models {
namespace {

DataStore LargeDataset() {
  DataStore d;
  for (int i = 0; i < 3000; ++i) {
    d.UserDocs.mut().push_back({i, std::to_string(i % 300), "doc <" + std::to_string(i) + ">", "",
                                "2024-01-01", 1, "", 0});
  }
  for (int i = 0; i < 2500; ++i) d.Users.mut()[std::to_string(i * 7)].VyFio = "Имя";
  return d;
}

std::string RenderKept(const DataStore& d) {
  std::string out;
  EXPECT_TRUE(RenderDataFileTo(d, [&](std::string_view piece) {
    out.append(piece);
    return true;
  }));
  return out;
}

// As a save goes on: one thread renders a snapshot, keeping renderings in its chunks, while
// others read the same snapshot and the owner of a copy sharing its chunks writes to that
// copy. The rendering is the full one, the readers see the snapshot unchanged, and the copy
// renders with its changes. (Saves render one at a time, so no two threads render at once.)
TEST(ChunkedThreadsTest, ASnapshotIsRenderedAndReadWhileACopyIsWritten) {
  DataStore writer_copy = LargeDataset();
  const DataStore snapshot = writer_copy;  // shares every chunk with the writer's copy
  const std::string want = RenderDataFile(snapshot);
  const std::vector<UserDoc> docs(snapshot.UserDocs->begin(), snapshot.UserDocs->end());

  constexpr int kReaders = 3;
  constexpr int kRounds = 3;
  std::atomic<int> wrong_renderings{0}, wrong_reads{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      if (RenderKept(snapshot) != want) ++wrong_renderings;
    }
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        if (!std::equal(docs.begin(), docs.end(), snapshot.UserDocs->begin(),
                        snapshot.UserDocs->end())) {
          ++wrong_reads;
        }
        auto it = snapshot.Users->find("70");
        if (it == snapshot.Users->end() || it->second.Points != 0) ++wrong_reads;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    writer_copy.UserDocs.mut().Mutable(static_cast<size_t>(i * 10)).IsDeleted = 1;
    writer_copy.Users.mut()[std::to_string(i * 70)].Points += 1;
    writer_copy.UserDocs.mut().push_back({5000 + i, "7", "new", "", "", 2, "", 0});
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong_renderings, 0);
  EXPECT_EQ(wrong_reads, 0);
  EXPECT_EQ(RenderKept(snapshot), want);
  EXPECT_EQ(RenderKept(writer_copy), RenderDataFile(writer_copy));
  EXPECT_NE(RenderKept(writer_copy), want);
}

// Threads that derive a value from the same chunk at once all end up with the one kept;
// the others' values are freed.
TEST(ChunkedThreadsTest, OneDerivedValueIsKeptWhenThreadsRaceToMakeIt) {
  struct Derived : ChunkDerived {
    explicit Derived(int from) : from(from) {}
    int from;
  };
  ChunkedList<int> list;
  for (int i = 0; i < 10; ++i) list.push_back(i);
  const Chunk<int>& chunk = *list.chunks().front();

  constexpr int kThreads = 8;
  std::vector<const ChunkDerived*> kept(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      kept[t] = chunk.KeepDerived(new Derived(t));
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kept[t], kept[0]) << "thread " << t;
  EXPECT_EQ(chunk.derived.load(), kept[0]);
  EXPECT_GE(static_cast<const Derived*>(kept[0])->from, 0);
}

}  // namespace
}  // namespace meritbook::models
