#include "storage/event_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/time_format.h"
#include "models/codec.h"
#include "support/testutil.h"

namespace meritbook::storage {
namespace {

using models::Event;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kT0 = 1'710'496'800'000;  // 2024-03-15T10:00:00Z

Event Ev(std::string actor, std::string action, std::string kind, std::string id,
         std::string owner = "") {
  Event e;
  e.ActorID = std::move(actor);
  e.Actor = "login-" + e.ActorID;
  e.Action = std::move(action);
  e.ObjectKind = std::move(kind);
  e.ObjectID = std::move(id);
  e.OwnerID = std::move(owner);
  return e;
}

// Filter makes a filter with the members `set` sets.
template <class F>
EventFilter Filter(F set) {
  EventFilter f;
  set(f);
  return f;
}

std::vector<int64_t> Ids(const EventPage& p) {
  std::vector<int64_t> out;
  for (const Event& e : p.events) out.push_back(e.ID);
  return out;
}

class EventFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return tmp_ / kEventFileName; }

  std::unique_ptr<EventFile> Open(bool landed = true) {
    auto f = EventFile::Open(Path(), tmp_.path(), RealFileSystem(), [&](std::string_view lands_as) {
      asked_.emplace_back(lands_as);
      return landed;
    });
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
    return f ? std::move(*f) : nullptr;
  }

  void Add(EventFile& f, std::vector<Event> events, int64_t at_ms, bool landed = true) {
    for (Event& e : events) e.Time = base::LocalTimeRFC3339Millis(at_ms);
    ASSERT_TRUE(f.Append(events, "data 1 2"));
    f.Settle(landed);
  }

  EventPage Search(const EventFile& f, const EventFilter& filter, int64_t start = 0,
                   int64_t count = 100) {
    auto p = f.Search(filter, start, count);
    EXPECT_TRUE(p.has_value());
    return p ? *p : EventPage{};
  }

  TempDir tmp_;
  std::vector<std::string> asked_;
};

// A small trail searched every way the endpoints search it, before and after a restart.
TEST_F(EventFileTest, SearchesNewestFirstByEveryFilter) {
  auto f = Open();
  Add(*f, {Ev("7", "document.add", "document", "10", "7")}, kT0);                      // 1
  Add(*f, {Ev("7", "document.edit", "document", "10", "7")}, kT0 + 1000);              // 2
  Add(*f, {Ev("1", "type.update", "type", "3"), Ev("1", "type.create", "type", "4")},  // 3, 4
      kT0 + 2000);
  Add(*f, {Ev("1", "document.delete", "document", "10", "7")}, kT0 + 3000);  // 5
  Add(*f, {Ev("8", "login", "session", "abc", "8")}, kT0 + 4000);            // 6
  ASSERT_TRUE(f->Flush());

  struct Case {
    const char* name;
    EventFilter filter;
    std::vector<int64_t> want;
  };
  EventFilter by_user = Filter([](EventFilter& f) { f.user = "7"; });
  EventFilter by_admin = Filter([](EventFilter& f) { f.user = "1"; });
  EventFilter docs = Filter([](EventFilter& f) { f.action_prefix = "document."; });
  EventFilter edit = Filter([](EventFilter& f) { f.action_prefix = "document.edit"; });
  EventFilter kind = Filter([](EventFilter& f) { f.object_kind = "type"; });
  EventFilter object = Filter([](EventFilter& f) {
    f.object_kind = "type";
    f.object_id = "3";
  });
  EventFilter range = Filter([](EventFilter& f) {
    f.since_ms = kT0 + 1000;
    f.until_ms = kT0 + 3000;
  });
  EventFilter history = Filter([](EventFilter& f) {
    f.owner = "7";
    f.types = {"3", "9"};
  });
  EventFilter unknown = Filter([](EventFilter& f) { f.user = "nobody"; });
  const Case cases[] = {
      {"all", {}, {6, 5, 4, 3, 2, 1}},
      {"actor or owner", by_user, {5, 2, 1}},
      {"admin as actor", by_admin, {5, 4, 3}},
      {"action prefix", docs, {5, 2, 1}},
      {"whole action", edit, {2}},
      {"kind", kind, {4, 3}},
      {"kind and id", object, {3}},
      {"time range", range, {4, 3, 2}},
      {"history: owned and used types", history, {5, 3, 2, 1}},
      {"unknown user", unknown, {}},
  };
  for (bool reopened : {false, true}) {
    if (reopened) f = Open();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reopened ? " (reopened)" : ""));
      EventPage p = Search(*f, c.filter);
      EXPECT_EQ(Ids(p), c.want);
      EXPECT_EQ(p.total, static_cast<int64_t>(c.want.size()));
    }
  }
  EXPECT_TRUE(asked_.empty());  // every batch was settled on disk or by the next one

  // Paging: the total stays, the page moves.
  EventPage p = Search(*f, {}, 2, 3);
  EXPECT_EQ(Ids(p), (std::vector<int64_t>{4, 3, 2}));
  EXPECT_EQ(p.total, 6);
  EXPECT_EQ(Ids(Search(*f, {}, 6, 3)), std::vector<int64_t>{});
  // The events come back as they were written, time and all.
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_EQ(p.events[0].ActorID, "1");
  EXPECT_EQ(p.events[0].Action, "type.create");
  EXPECT_EQ(base::ParseRFC3339Millis(p.events[0].Time), kT0 + 2000);
}

// What a crash can leave, and what opening the file again makes of it.
TEST_F(EventFileTest, SettlesWhatACrashLeft) {
  struct Case {
    const char* name;
    bool landed;                // what the store says of the unsettled batch's change
    std::string tail;           // appended after a settled first batch
    std::vector<int64_t> want;  // shown afterwards
    bool asks;                  // whether the unsettled batch was asked about
  };
  Event second = Ev("7", "document.add", "document", "11");
  second.ID = 2;
  const std::string unsettled = R"({"batch":2,"lands_as":"data 9 9"})"
                                "\n" +
                                models::RenderEventLine(second);
  const Case cases[] = {
      {"nothing after", true, "", {1}, false},
      {"unsettled batch whose change landed", true, unsettled, {2, 1}, true},
      {"unsettled batch whose change did not land", false, unsettled, {1}, true},
      {"event line cut short",
       true,
       R"({"batch":2,"lands_as":"x"})"
       "\n{\"id\":2,\"ti",
       {1},
       true},
      {"batch line cut short", true, R"({"batch":2,"lan)", {1}, false},
      {"unreadable line, then more", true, "garbage\n" + unsettled, {2, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path());
    {
      auto f = Open();
      Add(*f, {Ev("7", "document.add", "document", "10")}, kT0);
      ASSERT_TRUE(f->Flush());
    }
    std::string text = ReadFile(Path());
    // The ids in the tail are written for this file.
    WriteFile(Path(), text + c.tail);
    asked_.clear();
    auto f = Open(c.landed);
    EXPECT_EQ(Ids(Search(*f, {})), c.want);
    EXPECT_EQ(!asked_.empty(), c.asks);
    // The next batch follows a whole line and the settling it owes, and a restart then
    // sees the same without asking again.
    Add(*f, {Ev("9", "faq.create", "faq", "1")}, kT0 + 1);
    ASSERT_TRUE(f->Flush());
    std::vector<int64_t> want = c.want;
    want.insert(want.begin(), c.asks ? 3 : 2);
    EXPECT_EQ(Ids(Search(*f, {})), want);
    asked_.clear();
    f = Open(!c.landed);
    EXPECT_EQ(Ids(Search(*f, {})), want);
    EXPECT_TRUE(asked_.empty());
    const std::string after = ReadFile(Path());
    EXPECT_EQ(after.back(), '\n');
  }
}

// A batch whose change failed is hidden now and after a restart, and its settling line is
// written before the next batch.
TEST_F(EventFileTest, AFailedChangesEventsStayHidden) {
  auto f = Open();
  Add(*f, {Ev("7", "document.add", "document", "10")}, kT0);
  Add(*f, {Ev("7", "document.add", "document", "11")}, kT0 + 1, /*landed=*/false);
  EXPECT_EQ(Ids(Search(*f, {})), std::vector<int64_t>{1});
  Add(*f, {Ev("7", "document.add", "document", "12")}, kT0 + 2);
  EXPECT_EQ(Ids(Search(*f, {})), (std::vector<int64_t>{3, 1}));
  EXPECT_NE(ReadFile(Path()).find(R"({"batch":2,"outcome":"not_landed"})"), std::string::npos);
  f = Open(true);  // the last batch's settling is not on disk: asked, and it landed
  EXPECT_EQ(Ids(Search(*f, {})), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(EventFileTest, TrimDropsOldEventsAndKeepsTheRestAsTheyWere) {
  auto f = Open();
  Add(*f, {Ev("7", "document.add", "document", "1")}, kT0);
  Add(*f, {Ev("7", "document.add", "document", "2")}, kT0 + kDay, false);
  Add(*f, {Ev("7", "document.add", "document", "3")}, kT0 + 2 * kDay, false);
  Add(*f, {Ev("7", "document.add", "document", "4"), Ev("7", "document.add", "document", "5")},
      kT0 + 3 * kDay);
  auto dropped = f->Trim(kT0 + kDay + 1);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, 2u);
  EXPECT_EQ(Ids(Search(*f, {})), (std::vector<int64_t>{5, 4}));
  EXPECT_EQ(f->Oldest(), kT0 + 2 * kDay);
  EXPECT_EQ(*f->Trim(kT0), 0u);  // nothing older: the file is not written again
  Add(*f, {Ev("7", "faq.create", "faq", "1")}, kT0 + 4 * kDay);
  ASSERT_TRUE(f->Flush());
  for (bool reopened : {false, true}) {
    if (reopened) f = Open(false);
    EventPage p = Search(*f, Filter([](EventFilter& e) { e.object_id = "3"; }));
    EXPECT_EQ(p.total, 0);  // hidden before, hidden after
    EXPECT_EQ(Ids(Search(*f, {})), (std::vector<int64_t>{6, 5, 4}));
    EXPECT_EQ(Search(*f, Filter([](EventFilter& e) { e.object_id = "5"; })).events.at(0).ObjectID,
              "5");
  }
}

}  // namespace
}  // namespace meritbook::storage
