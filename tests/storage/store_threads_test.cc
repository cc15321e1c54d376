// The file store under several threads at once: updates from many threads lose nothing
// while readers see the dataset only grow, and updates queued behind a save are saved
// together, each with its own result. Kept apart from the single-threaded store tests so
// that the thread sanitizer runs only these.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "models/codec.h"
#include "storage/store.h"
#include "storage/store_internal.h"
#include "support/store_fixture.h"
#include "support/testutil.h"

namespace meritbook::storage {
namespace {

using models::DataStore;
using models::Error;
using models::Status;
using test_support::AddDoc;
using test_support::Named;
using test_support::ReadFile;
using test_support::StoreFileTest;

// ---- concurrency ----

TEST_F(StoreFileTest, ConcurrentUpdatesLoseNoChange) {
  Store store(Dir());
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    size_t last = 0;
    while (!stop) {
      auto snap = store.Load();
      size_t n = snap ? (*snap)->UserDocs.get().size() : 0;
      if (!snap || n < last) ++bad_reads;
      last = n;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = std::to_string(t) + "/" + std::to_string(i);
        EXPECT_TRUE(store.Update([&](DataStore& d) { return AddDoc(d, name); }));
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);

  Snapshot snap = *store.Load();
  EXPECT_EQ(snap->UserDocs.get().size(), 3u + kThreads * kEach);
  EXPECT_EQ(snap->NextDocID, 4 + kThreads * kEach);
  Store fresh(Dir());
  EXPECT_EQ((*fresh.Load())->UserDocs.get(), snap->UserDocs.get());
}

// GatedFs holds one save of the temporary file until the test opens the gate, so that the
// updates started meanwhile queue up behind it; it counts saves and may fail one.
class GatedFs : public FileSystem {
 public:
  Status WriteFileSync(const std::string& path, std::string_view data, unsigned mode) override {
    if (path.ends_with(".tmp")) {
      std::unique_lock lock(mu_);
      int n = ++saves_;
      if (n == hold_) cv_.wait(lock, [this] { return open_; });
      if (n == fail_) {
        (void)RealFileSystem().WriteFileSync(path, "", mode);
        return models::Fail(models::ErrnoError("fsync", path, EIO));
      }
    }
    return RealFileSystem().WriteFileSync(path, data, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return RealFileSystem().Rename(from, to);
  }
  Status SyncDir(const std::string& dir) override { return RealFileSystem().SyncDir(dir); }

  // HoldNext closes the gate on the next save; FailNext(k) fails the k-th save from now.
  void HoldNext() {
    std::lock_guard lock(mu_);
    hold_ = saves_ + 1;
    open_ = false;
  }
  void FailNext(int k) {
    std::lock_guard lock(mu_);
    fail_ = saves_ + k;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int hold_ = 0;
  int fail_ = 0;
  int saves_ = 0;
};

// RunGroup starts one update that blocks in its save, queues `fns` behind it from threads
// of their own, lets the save go once all are queued, and returns the results.
std::vector<Status> RunGroup(Store& store, GatedFs& gate,
                             const std::vector<std::function<Status(DataStore&)>>& fns) {
  std::vector<Status> results(fns.size());
  gate.HoldNext();
  std::thread first(
      [&] { EXPECT_TRUE(store.Update([](DataStore& d) { return AddDoc(d, "first"); })); });
  while (QueuedUpdates(store) < 1) std::this_thread::yield();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < fns.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = store.Update(fns[i]); });
  }
  while (QueuedUpdates(store) < fns.size() + 1) std::this_thread::yield();
  gate.Open();
  first.join();
  for (auto& t : threads) t.join();
  return results;
}

TEST_F(StoreFileTest, QueuedUpdatesAreSavedTogetherEachWithItsOwnResult) {
  GatedFs gate;
  Store store(Dir(), gate);
  ASSERT_TRUE(store.Load());
  const int saves_before = gate.saves();
  constexpr int kUpdates = 24;
  std::vector<Error> errors;
  for (int i = 0; i < kUpdates; ++i)
    errors.push_back(Error::InvalidArgument("no " + std::to_string(i)));
  std::vector<std::function<Status(DataStore&)>> fns;
  for (int i = 0; i < kUpdates; ++i) {
    fns.push_back([&, i](DataStore& d) -> Status {
      AddDoc(d, "doc " + std::to_string(i));
      // Every third one fails after changing the dataset; one throws.
      if (i % 3 == 1) return models::Fail(errors[i]);
      if (i == 5) throw std::runtime_error("boom");
      return models::Ok();
    });
  }
  std::vector<Status> results = RunGroup(store, gate, fns);

  std::set<std::string> want = {"first"};
  for (int i = 0; i < kUpdates; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 1) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error(), errors[i]);
    } else if (i == 5) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().message, "update failed: boom");
    } else {
      EXPECT_TRUE(results[i]) << results[i].error().message;
      want.insert("doc " + std::to_string(i));
    }
  }
  EXPECT_EQ(gate.saves() - saves_before, 2) << "the first save, then one for the whole group";

  // Exactly the acknowledged changes, each once, with consecutive ids, in the file.
  Store fresh(Dir());
  Snapshot snap = *fresh.Load();
  std::set<std::string> got;
  int64_t id = 4;
  for (const models::UserDoc& doc : snap->UserDocs.get()) {
    if (doc.ID < 4) continue;
    EXPECT_EQ(doc.ID, id++);
    EXPECT_TRUE(got.insert(doc.Name).second) << doc.Name;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(snap->NextDocID, id);
  EXPECT_EQ(snap->UserDocs.get(), (*store.Load())->UserDocs.get());
}

TEST_F(StoreFileTest, FailedGroupSaveIsEveryonesError) {
  GatedFs gate;
  Store store(Dir(), gate);
  ASSERT_TRUE(store.Load());
  gate.FailNext(2);  // the group's save, after the first one
  const Error mine = Error::InvalidArgument("mine");
  std::vector<std::function<Status(DataStore&)>> fns;
  for (int i = 0; i < 6; ++i) {
    fns.push_back([&, i](DataStore& d) -> Status {
      if (i == 3) return models::Fail(mine);
      return AddDoc(d, "lost " + std::to_string(i));
    });
  }
  std::vector<Status> results = RunGroup(store, gate, fns);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i]);
    if (i == 3) {
      EXPECT_EQ(results[i].error(), mine);
    } else {
      EXPECT_EQ(results[i].error().message, "fsync " + File() + ".tmp: input/output error");
    }
  }
  // Only the first update reached the disk and the cache.
  Snapshot snap = *store.Load();
  ASSERT_EQ(snap->UserDocs.get().size(), 4u);
  EXPECT_EQ(snap->UserDocs.get().back().Name, "first");
  EXPECT_EQ(ReadFile(File()), models::RenderDataFile(*snap));
  EXPECT_EQ(Named(Dir(), ""), std::vector<std::string>{"data.json"});
}

}  // namespace
}  // namespace meritbook::storage
