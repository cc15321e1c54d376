/*
 * Checks the copy-on-write collections inside DataStore: copying a store shares them, and the
 * first mut() on a shared one gives the writer a copy of its own. This is what lets threads derive
 * working stores from one constant snapshot.
 */
#include "models/records.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace meritbook::models {
namespace {

TEST(SharedCollection, CopiesShareUntilOneSideWrites) {
  DataStore a;
  a.UserDocs.mut().emplace_back().ID = 1;
  DataStore b = a;  // shares every collection
  EXPECT_TRUE(a.UserDocs.same(b.UserDocs));

  a.UserDocs.mut().emplace_back().ID = 2;  // the original writes after the copy
  EXPECT_EQ(b.UserDocs->size(), 1u) << "the copy must not see the original's change";
  b.UserDocs.mut().Mutable(0).Name = "x";
  EXPECT_EQ(a.UserDocs.get()[0].Name, "") << "nor the original the copy's";
  EXPECT_FALSE(a.UserDocs.same(b.UserDocs));
}

TEST(SharedCollection, ClonedListHasRoomForAnAppend) {
  Shared<std::vector<UserDoc>> a(std::vector<UserDoc>(1000));
  Shared<std::vector<UserDoc>> b = a;
  std::vector<UserDoc>& mine = b.mut();
  ASSERT_EQ(mine.size(), 1000u);
  // Remembered before the append: if the address changes, the vector was reallocated and its 1000
  // elements moved a second time.
  const UserDoc* first = mine.data();
  mine.emplace_back();
  EXPECT_EQ(mine.data(), first) << "the append after a clone must not move the copy again";
  EXPECT_EQ(a->size(), 1000u);
}

TEST(SharedCollection, AbsentIsNotEmpty) {
  Shared<std::vector<Faq>> absent;
  EXPECT_FALSE(absent.present());
  EXPECT_TRUE(absent->empty());
  Shared<std::vector<Faq>> empty{std::vector<Faq>{}};
  EXPECT_TRUE(empty.present());
  // Merely asking for write access turns an absent collection into a present, empty one.
  absent.mut();
  EXPECT_TRUE(absent.present());
}

TEST(SharedCollection, ConcurrentCopiesOfOneSnapshotStayIndependent) {
  auto snap = std::make_shared<const DataStore>([] {
    DataStore d;
    d.Faqs.mut().emplace_back().ID = 7;
    return d;
  }());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([snap, t] {
      for (int i = 0; i < 1000; ++i) {
        DataStore work = *snap;
        work.Faqs.mut().emplace_back().ID = t;
        // One element comes from the snapshot and one from this iteration; a third would mean
        // another copy's write had leaked in.
        ASSERT_EQ(work.Faqs->size(), 2u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(snap->Faqs->size(), 1u);
}

}  // namespace
}  // namespace meritbook::models
