/*
 * Checks how a user's stored points are recomputed from documents and their types, and how a
 * student's codes become a row of readable names. The points tests build a small dataset, run the
 * function on it in place and read the user's record back, covering limits, long lists, missing
 * records and copies that must stay independent. The student tests take faculty names from the
 * same dictionary the code uses, so only the choice of entry is tested there, not its wording.
 */
#include "portfolio/points.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "portfolio/dictionaries.h"
#include "support/portfolio_records.h"

namespace meritbook::portfolio {
namespace {

using models::DataStore;
using models::DocType;
using models::User;
using models::UserDoc;
using test_support::Doc;
using test_support::Type;

User Person(std::string vy_id, int64_t points = 0) {
  User u;
  u.VyID = std::move(vy_id);
  u.Points = points;
  return u;
}

// Only u1 gets a record, whoever owns the documents. The default of 99 differs from every sum
// expected in the table below, so a call that leaves the points alone can't pass by accident.
DataStore Dataset(std::vector<DocType> types, std::vector<UserDoc> docs, int64_t points = 99) {
  DataStore d;
  d.UserDocTypes = std::move(types);
  d.UserDocs = std::move(docs);
  d.Users = models::UserMap{{"u1", Person("u1", points)}};
  return d;
}

TEST(RecomputePointsTest, SumsLiveDocumentsOfLiveTypes) {
  struct Case {
    const char* name;
    std::vector<DocType> types;
    std::vector<UserDoc> docs;
    int64_t want;
  };
  // Duplicate types replace one another and aren't added up: values 10 and then 7 under id 1 give
  // 7, not 17. The owner u10 guards against matching ids by prefix, and the limit cases expect the
  // sum to be held at the int64 bounds instead of wrapping.
  const Case cases[] = {
      {"two live documents", {Type(1, 10), Type(2, 15)}, {Doc("u1", 1), Doc("u1", 2)}, 25},
      {"deleted type counts 0", {Type(1, 10, 1), Type(2, 15)}, {Doc("u1", 1), Doc("u1", 2)}, 15},
      {"deleted document counts 0", {Type(1, 10)}, {Doc("u1", 1, 1), Doc("u1", 1)}, 10},
      {"only IsDeleted 0 is live",
       {Type(1, 10), Type(2, 15, 2)},
       {Doc("u1", 1, 2), Doc("u1", 2)},
       0},
      {"later live duplicate wins", {Type(1, 10), Type(1, 7)}, {Doc("u1", 1)}, 7},
      {"deleted duplicate leaves the live one", {Type(1, 10), Type(1, 7, 1)}, {Doc("u1", 1)}, 10},
      {"unknown type counts 0", {Type(1, 10)}, {Doc("u1", 42), Doc("u1", 1)}, 10},
      {"negative values add as they are",
       {Type(1, -30), Type(2, 5)},
       {Doc("u1", 1), Doc("u1", 2)},
       -25},
      {"other users' documents do not count", {Type(1, 10)}, {Doc("u2", 1), Doc("u10", 1)}, 0},
      {"no catalogue at all", {}, {Doc("u1", 1)}, 0},
      {"an overflowing sum stops at the largest value",
       {Type(1, INT64_MAX), Type(2, 1)},
       {Doc("u1", 1), Doc("u1", 2)},
       INT64_MAX},
      {"two documents of the largest value stay at it",
       {Type(1, INT64_MAX)},
       {Doc("u1", 1), Doc("u1", 1)},
       INT64_MAX},
      {"an underflowing sum stops at the smallest value",
       {Type(1, INT64_MIN), Type(2, -1)},
       {Doc("u1", 1), Doc("u1", 2)},
       INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataStore d = Dataset(c.types, c.docs);
    RecomputePoints(d, "u1");
    EXPECT_EQ(d.Users->at("u1").Points, c.want);
  }
}

// Thousands of documents over several chunks, the user's among others', some deleted, of
// types worth positive, negative and no points: the sum is that of every live document
// counted one by one, also after a change in the middle of the list.
TEST(RecomputePointsTest, SumsOverManyChunks) {
  std::vector<UserDoc> docs;
  // The type cycle of 6 is a multiple of the owner cycle of 3, so u1 gets types 2, 3, 5 and 6
  // while types 1 and 4 all go to u2. Changing either cycle changes which values the sum for u1
  // covers.
  for (int i = 0; i < 5000; ++i) {
    docs.push_back(Doc(i % 3 == 0 ? "u2" : "u1", 1 + i % 6, i % 7 == 0 ? 1 : 0));
  }
  const std::vector<DocType> types = {Type(1, 10), Type(2, -3), Type(3, 1000), Type(4, 7, 1),
                                      Type(5, 0)};  // type 6 is unknown
  DataStore d = Dataset(types, docs);
  // Captures by reference, so the second call sees the edited documents. It adds every live type
  // with a matching id, which equals the rule under test only while the ids in the list are
  // distinct.
  auto by_hand = [&] {
    int64_t sum = 0;
    for (const UserDoc& doc : d.UserDocs.get()) {
      if (doc.VyID != "u1" || doc.IsDeleted != 0) continue;
      for (const DocType& t : types) {
        if (t.ID == doc.Type && t.IsDeleted == 0) sum += t.Value;
      }
    }
    return sum;
  };
  RecomputePoints(d, "u1");
  EXPECT_EQ(d.Users->at("u1").Points, by_hand());
  // Removing document 2500 takes away 0 points and retyping 2501 adds 1000, so the sum has to grow
  // by exactly 1000; a result kept from the first run would fail.
  d.UserDocs.mut().Mutable(2500).IsDeleted = 1;  // a live document of u1, of type 5
  d.UserDocs.mut().Mutable(2501).Type = 3;       // u1's, of the unknown type 6 before
  RecomputePoints(d, "u1");
  EXPECT_EQ(d.Users->at("u1").Points, by_hand());
}

// Recomputing must not create anything: no record for an unknown user, and no Users collection
// where there was none.
TEST(RecomputePointsTest, UserWithoutRecordGetsNone) {
  DataStore d = Dataset({Type(1, 10)}, {Doc("ghost", 1)});
  RecomputePoints(d, "ghost");
  EXPECT_EQ(d.Users->size(), 1u);
  EXPECT_EQ(d.Users->count("ghost"), 0u);

  DataStore empty;
  RecomputePoints(empty, "ghost");
  EXPECT_FALSE(empty.Users.present());
}

TEST(RecomputePointsTest, TouchesUsersOnlyWhenPointsChange) {
  // The stored 10 already equals the sum of the one document, so no write to Users is due.
  const DataStore before = Dataset({Type(1, 10)}, {Doc("u1", 1)}, /*points=*/10);
  DataStore same = before;
  RecomputePoints(same, "u1");
  EXPECT_TRUE(same.Users.same(before.Users));

  // As in an update: the function works on a copy of the cached dataset.
  const DataStore cached = Dataset({Type(1, 10)}, {Doc("u1", 1)}, /*points=*/3);
  DataStore working = cached;
  RecomputePoints(working, "u1");
  // The sum of 10 may reach only the working copy; the cached dataset has to keep its 3, although
  // the one was copied from the other.
  EXPECT_EQ(working.Users->at("u1").Points, 10);
  EXPECT_EQ(cached.Users->at("u1").Points, 3);
}

std::string DictNameOf(std::span<const DictEntry> dict, int64_t id) {
  for (const DictEntry& e : dict) {
    if (e.id == id) return std::string(e.name);
  }
  // ADD_FAILURE is used because the fatal ASSERT macros return without a value and don't compile
  // in a function that returns a string. The test is marked failed and carries on with an empty
  // name.
  ADD_FAILURE() << "no entry " << id;
  return {};
}

// Student codes of a case: level, form, faculty, year, group id, group name, full name.
struct Codes {
  const char* lvl;
  const char* form;
  const char* faculty;
  const char* curs;
  const char* gt;
  const char* gt_name;
  const char* fio;
};

// All seven codes have the same type, so two swapped values in a case still compile. Their order
// also differs from that of the expected row, where the year comes after the group name.
User Student(const Codes& c) {
  User u = Person("s");
  u.VyLvl = c.lvl;
  u.VyForm = c.form;
  u.VyFaculty = c.faculty;
  u.VyCurs = c.curs;
  u.VyGt = c.gt;
  u.VyGtName = c.gt_name;
  u.VyFio = c.fio;
  return u;
}

TEST(StudInfoTest, LooksUpCodesExactlyWithDefaults) {
  const std::string fac3 = DictNameOf(Faculties(), 3);
  const std::string fac8 = DictNameOf(Faculties(), 8);
  struct Case {
    const char* name;
    Codes codes;
    StudInfoRow want;  // FName, GtID, GtName, Kurs, SFio, SelName, StudyFormName
  };
  // The first case picks codes whose names all differ from the defaults, so a lookup that always
  // falls back fails it. The year isn't looked up: 2 stays 2 beside unknown codes, and only an
  // empty one becomes 1.
  const Case cases[] = {
      {"every code matches",
       {"2", "2", "3", "4", "101", "09.03.01 ИВТ", "Пётр"},
       {fac3, "101", "09.03.01 ИВТ", "4", "Пётр", "Магистратура", "Заочная"}},
      {"empty codes take the defaults",
       {"", "", "", "", "", "", ""},
       {fac8, "", "", "1", "", "Бакалавриат", "Очная"}},
      {"unknown codes take the defaults",
       {"9", "7", "5", "2", "", "", ""},
       {fac8, "", "", "2", "", "Бакалавриат", "Очная"}},
      {"padded codes match nothing",
       {"02", " 2", "03", "", "", "", ""},
       {fac8, "", "", "1", "", "Бакалавриат", "Очная"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataStore d;
    d.Users = models::UserMap{{"s", Student(c.codes)}};
    std::vector<StudInfoRow> rows = StudInfo(d, "s");
    // Fatal on purpose, since reading rows[0] of an empty vector is undefined.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.want);
  }
}

TEST(StudInfoTest, NoRecordGivesNoRows) {
  DataStore d;
  d.Users = models::UserMap{{"s", Student({"", "", "", "", "", "", "A<B"})}};
  EXPECT_TRUE(StudInfo(d, "x").empty());
}

}  // namespace
}  // namespace meritbook::portfolio
