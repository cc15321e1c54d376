/*
 * Tests the student rating and the totals by faculty and by activity group that go with it. Most
 * cases start from the demo dataset, add a few records and compare the whole ordered result, so a
 * wrong order fails as well as a wrong sum. The rating and the group totals are also compared with
 * slow, direct loops on random data, which makes those loops a second statement of the rules. A
 * change of rule therefore has to be made in the expected tables and in the loops together.
 */
#include "portfolio/rating.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "portfolio/dictionaries.h"
#include "portfolio/seed.h"
#include "support/portfolio_records.h"

namespace meritbook::portfolio {
namespace {

using models::DataStore;
using models::DocType;
using models::User;
using models::UserDoc;
using test_support::Doc;

using Ranked = std::vector<std::pair<std::string, int64_t>>;  // (vy_id, points), in order

// Keeps the order of the rows and drops all but id and points, so the comparisons check the
// sorting too.
Ranked Rank(const DataStore& d, const RatingFilter& f = {}) {
  Ranked out;
  for (const RatingRow& r : FilterStudents(d, f)) out.emplace_back(r.VyID, r.Points);
  return out;
}

// Level 1 and faculty 8 are preset, while study form and year stay unset; tests that filter or
// group by other codes overwrite them afterwards.
User Student(std::string id, std::string published, int64_t points) {
  User u;
  u.VyID = std::move(id);
  u.VyLvl = "1";
  u.VyFaculty = "8";
  u.Points = points;
  u.IsPublished = std::move(published);
  return u;
}

// Stores the user under its own VyID, replacing a record already there. It also works on a dataset
// that has no Users collection yet, which several tests below rely on.
void AddUser(DataStore& d, User u) {
  std::string key = u.VyID;
  d.Users.mut()[key] = std::move(u);
}

TEST(FilterStudentsTest, DemoDatasetFilters) {
  const DataStore d = SeedData();
  struct Case {
    const char* label;
    RatingFilter filter;
    Ranked want;
  };
  // The 45 of 900003 is its stored value, as it has no documents; the other two are document sums.
  // Their stored values are 35 and 28, which appear once a date filter removes all their
  // documents.
  const Ranked all = {{"900003", 45}, {"900001", 25}, {"900002", 12}};
  // With an end date of 2024-03-15, user 900001 keeps a document worth 10, while 900002 loses its
  // 12 and falls back to 28, so the two change places. An activity filter switches the fallback
  // off, which is why 900003 is missing from group 1 in spite of its 45.
  const Case cases[] = {
      {"no filter, stored points when no documents", {}, all},
      {"activity group 1", {{"sAType", "1"}}, {{"900001", 25}}},
      {"activity group 3", {{"sAType", "3"}}, {{"900002", 12}}},
      {"activity group without documents", {{"sAType", "2"}}, {}},
      {"activity 0 is no filter", {{"sAType", "0"}}, all},
      {"start date is inclusive",
       {{"sDStart", "2024-11-20"}},
       {{"900003", 45}, {"900001", 15}, {"900002", 12}}},
      {"end date is inclusive, excluded sum falls back",
       {{"sDEnd", "2024-03-15"}},
       {{"900003", 45}, {"900002", 28}, {"900001", 10}}},
      {"end date 0 excludes every document",
       {{"sDEnd", "0"}},
       {{"900003", 45}, {"900001", 35}, {"900002", 28}}},
      {"level 0 is no filter", {{"sLvl", "0"}}, all},
      {"level empty is no filter", {{"sLvl", ""}}, all},
      {"level 1", {{"sLvl", "1"}}, {{"900001", 25}, {"900002", 12}}},
      {"level compared as text", {{"sLvl", "01"}}, {}},
      {"faculty 8", {{"sFac", "8"}}, {{"900003", 45}, {"900001", 25}}},
      {"study form 2", {{"sSForm", "2"}}, {{"900003", 45}}},
      {"year 2", {{"sCurs", "2"}}, {{"900002", 12}}},
      {"unknown keys ignored", {{"sFoo", "x"}}, all},
      {"filters combine",
       {{"sFac", "8"}, {"sAType", "1"}, {"sDStart", "2024-11-01"}},
       {{"900001", 15}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rank(d, c.filter), c.want) << c.label;
  }
}

TEST(FilterStudentsTest, CopiesUserTexts) {
  const DataStore d = SeedData();
  // Activity group 3 leaves just one student, so the whole row can be compared. The expected codes
  // are the stored ones, not names from the dictionaries.
  std::vector<RatingRow> rows = FilterStudents(d, {{"sAType", "3"}});
  ASSERT_EQ(rows.size(), 1u);
  const User& u = d.Users.get().at("900002");
  EXPECT_EQ(rows[0], (RatingRow{"900002", u.VyFio, "1", "1", "3", "2", "102",
                                "44.03.01 Педагогическое образование", 12}));
}

TEST(FilterStudentsTest, DeletedDocumentsAndPublication) {
  DataStore d = SeedData();
  AddUser(d, Student("900004", "1", 7));  // only a deleted document
  AddUser(d, Student("900005", "1", 7));  // IsDeleted 2 still counts
  // The users with a flag other than 1 have 99 stored points, so any of them let through by
  // mistake would lead the list.
  AddUser(d, Student("900006", "true", 99));
  AddUser(d, Student("900007", "01", 99));
  AddUser(d, Student("900008", "0", 99));
  auto& docs = d.UserDocs.mut();
  // Only IsDeleted 1 removes a document from the rating, unlike RecomputePoints, where every
  // non-zero value does. User 900004 is left with a sum of 0 and shows its stored 7, and 900005
  // earns 10 from a document marked 2.
  docs.push_back(Doc(10, "900004", "2024-01-01", 1, 1));
  docs.push_back(Doc(11, "900005", "2024-01-01", 1, 2));
  docs.push_back(Doc(12, "900006", "2024-01-01", 1));
  docs.push_back(Doc(13, "900007", "2024-01-01", 1));
  EXPECT_EQ(
      Rank(d),
      (Ranked{{"900003", 45}, {"900001", 25}, {"900002", 12}, {"900005", 10}, {"900004", 7}}));
  EXPECT_EQ(Rank(d, {{"sAType", "1"}}), (Ranked{{"900001", 25}, {"900005", 10}}));
}

TEST(FilterStudentsTest, NegativeAndZeroSums) {
  DataStore d = SeedData();
  // Both types belong to group 1, like the documents 900001 already has. In another group the -25
  // would be filtered out below, and 900001 would stay in the list with 25.
  d.UserDocTypes.mut().push_back(DocType{9, 1, 1, "minus", -30, 0});
  d.UserDocTypes.mut().push_back(DocType{10, 1, 1, "cancel", -25, 0});
  d.UserDocs.mut().push_back(Doc(10, "900003", "2024-01-01", 9));   // 900003: -30
  d.UserDocs.mut().push_back(Doc(11, "900001", "2024-01-01", 10));  // 900001: 25 - 25 = 0
  // Without an activity filter a negative sum is shown; only exactly 0 falls back.
  EXPECT_EQ(Rank(d), (Ranked{{"900001", 35}, {"900002", 12}, {"900003", -30}}));
  // With one, a sum of 0 or less leaves the student out.
  EXPECT_EQ(Rank(d, {{"sAType", "1"}}), Ranked{});
}

TEST(FilterStudentsTest, HugeSumsStopAtTheLimits) {
  DataStore d = SeedData();
  d.UserDocTypes.mut().push_back(DocType{9, 1, 1, "max", INT64_MAX, 0});
  d.UserDocTypes.mut().push_back(DocType{10, 1, 1, "min", INT64_MIN, 0});
  // Each limit is added twice because one addition isn't enough to show wrapping: the largest
  // value twice would wrap to -2, and the smallest twice to 0, which would put both students in
  // the wrong place.
  d.UserDocs.mut().push_back(Doc(10, "900003", "2024-01-01", 9));
  d.UserDocs.mut().push_back(Doc(11, "900003", "2024-01-01", 9));
  d.UserDocs.mut().push_back(Doc(12, "900001", "2024-01-01", 10));
  d.UserDocs.mut().push_back(Doc(13, "900001", "2024-01-01", 10));
  const Ranked ranked = Rank(d);
  // Has to stop the test on failure, since front() and back() are undefined on an empty vector.
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked.front(), (std::pair<std::string, int64_t>{"900003", INT64_MAX}));
  EXPECT_EQ(ranked.back(), (std::pair<std::string, int64_t>{"900001", INT64_MIN}));
}

TEST(FilterStudentsTest, TypeLookupRules) {
  DataStore d = SeedData();
  d.UserDocTypes.mut()[0].IsDeleted = 1;  // a deleted type still counts here
  EXPECT_EQ(Rank(d, {{"sAType", "1"}}), (Ranked{{"900001", 25}}));

  // A later type with the same id wins, for its value and its group.
  d.UserDocTypes.mut().push_back(DocType{1, 3, 1, "dup", 100, 0});
  // The document of type 1 rises from 10 to 100, which with the other 15 makes 115. Its group
  // moves from 1 to 3 as well, so the two filters below split the same sum into 15 and 100.
  EXPECT_EQ(Rank(d), (Ranked{{"900001", 115}, {"900003", 45}, {"900002", 12}}));
  EXPECT_EQ(Rank(d, {{"sAType", "1"}}), (Ranked{{"900001", 15}}));
  EXPECT_EQ(Rank(d, {{"sAType", "3"}}), (Ranked{{"900001", 100}, {"900002", 12}}));

  // A document of an unknown type adds nothing and never matches an activity filter.
  DataStore u = SeedData();
  // The sum for 900003 stays 0, so its stored 45 is still shown.
  u.UserDocs.mut().push_back(Doc(10, "900003", "2024-01-01", 77));
  EXPECT_EQ(Rank(u), (Ranked{{"900003", 45}, {"900001", 25}, {"900002", 12}}));
}

TEST(FilterStudentsTest, EqualPointsOrderedByUserId) {
  DataStore d;
  // Inserted out of order, so the expected order can't come from insertion. Ids compare as text,
  // which would place 10 before 2.
  for (const char* id : {"3", "1", "2"}) AddUser(d, Student(id, "1", 5));
  AddUser(d, Student("0", "1", 6));
  EXPECT_EQ(Rank(d), (Ranked{{"0", 6}, {"1", 5}, {"2", 5}, {"3", 5}}));
}

TEST(FilterStudentsTest, EmptyOrAbsentCollections) {
  DataStore d;  // every collection absent
  EXPECT_TRUE(FilterStudents(d, {}).empty());
  // With no documents the sum is 0 and the stored 4 is shown.
  AddUser(d, Student("1", "1", 4));  // no types, no documents
  EXPECT_EQ(Rank(d), (Ranked{{"1", 4}}));
}

TEST(FilterStudentsTest, RecordsSharingAnIdAndOddIds) {
  DataStore d;
  d.UserDocTypes.mut().push_back(DocType{1, 1, 1, "t", 10, 0});
  // Two records whose VyID fields coincide both earn the documents of that id; long and
  // empty ids work like short ones.
  const std::string long_id = "a-user-id-longer-than-most-of-them";
  User a = Student(long_id, "1", 0);
  User b = Student(long_id, "1", 0);
  User e = Student("", "1", 0);
  // The map keys differ from the ids on purpose: documents are matched by the VyID field of the
  // record, not by its key. Each record with the long id gets the full 10, not a share of it, and
  // the two documents with an empty owner add up to 20.
  d.Users.mut()["k1"] = a;
  d.Users.mut()["k2"] = b;
  d.Users.mut()["k3"] = e;
  d.UserDocs.mut().push_back(Doc(1, long_id, "2024-01-01", 1));
  d.UserDocs.mut().push_back(Doc(2, "", "2024-01-01", 1));
  d.UserDocs.mut().push_back(Doc(3, "", "2024-01-01", 1));
  EXPECT_EQ(Rank(d), (Ranked{{"", 20}, {long_id, 10}, {long_id, 10}}));
}

// The plain loops the rating is defined by: every user against every document.
Ranked NaiveRank(const DataStore& d, const RatingFilter& f) {
  // A missing key and an empty value give the same result, so the checks below needn't tell them
  // apart.
  auto get = [&](const char* k) {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  };
  // Used for the codes only. For dates just the empty text means no limit, since an end date of 0
  // is a real bound that sorts before every year and so excludes all dated documents.
  auto off = [](const std::string& v) { return v.empty() || v == "0"; };
  std::map<int64_t, DocType> types;
  // Assignment overwrites, so the last type with an id provides both value and group.
  for (const DocType& t : d.UserDocTypes.get()) types[t.ID] = t;
  std::vector<std::tuple<int64_t, std::string, int>> rows;  // points, id, map position
  int pos = 0;
  for (const auto& [key, u] : d.Users.get()) {
    ++pos;
    if (u.IsPublished != "1") continue;
    if (!off(get("sLvl")) && u.VyLvl != get("sLvl")) continue;
    if (!off(get("sFac")) && u.VyFaculty != get("sFac")) continue;
    if (!off(get("sSForm")) && u.VyForm != get("sSForm")) continue;
    if (!off(get("sCurs")) && u.VyCurs != get("sCurs")) continue;
    // A plain sum without limits is enough here, because 25 random documents worth at most 15 each
    // come nowhere near the int64 bounds.
    int64_t sum = 0;
    for (const UserDoc& doc : d.UserDocs.get()) {
      if (doc.VyID != u.VyID || doc.IsDeleted == 1) continue;
      auto t = types.find(doc.Type);
      // Group 0 stands for an unknown type. It can't match a filter, because a filter value of 0
      // counts as switched off.
      const int64_t group = t == types.end() ? 0 : t->second.GroupNum;
      if (!off(get("sAType")) && std::to_string(group) != get("sAType")) continue;
      // Text comparison gives calendar order because the dates are written year first with fixed
      // widths; both bounds are inclusive.
      if (!get("sDStart").empty() && doc.Date < get("sDStart")) continue;
      if (!get("sDEnd").empty() && doc.Date > get("sDEnd")) continue;
      if (t != types.end()) sum += t->second.Value;
    }
    // With an activity filter the sum has to be positive. Without one every student stays, and
    // only a sum of exactly 0 is replaced by the stored points, so -3 is shown as -3.
    if (sum > 0 || off(get("sAType"))) rows.emplace_back(sum == 0 ? u.Points : sum, u.VyID, pos);
  }
  // Points descend while ids ascend. The map position settles ties between records that share an
  // id, which makes the order complete although std::sort isn't stable.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
  });
  Ranked out;
  for (const auto& r : rows) out.emplace_back(std::get<1>(r), std::get<0>(r));
  return out;
}

std::vector<GroupStat> NaiveGroups(const DataStore& d) {
  std::vector<GroupStat> out;
  for (const auto& g : ActivityGroups()) {
    GroupStat s{g.id, std::string(g.name), 0, 0};
    for (const UserDoc& doc : d.UserDocs.get()) {
      if (doc.IsDeleted == 1) continue;
      // The owner is found by map key here, while the rating matches the VyID field. A record
      // stored as k3 with id 4 therefore earns points in the rating, but its documents count for
      // no group unless another published record has the key 4.
      auto u = d.Users.get().find(doc.VyID);
      if (u == d.Users.get().end() || u->second.IsPublished != "1") continue;
      // No break after a match: each type with the document's type id and this group adds its
      // value and one more to the count.
      for (const DocType& t : d.UserDocTypes.get()) {
        if (t.ID == doc.Type && t.GroupNum == g.id) {
          s.Points += t.Value;
          s.Count += 1;
        }
      }
    }
    out.push_back(s);
  }
  return out;
}

// Small random datasets full of collisions (shared ids, duplicate type ids, odd flags)
// give the same results as the plain loops.
TEST(RatingTest, AgreesWithPlainLoopsOnRandomData) {
  // The fixed seed makes a failing round repeatable in the same build.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* codes[] = {"", "0", "1", "2", "3", "8"};
  const char* dates[] = {"", "2024-01-01", "2024-06-15", "2025-01-01", "2023-12-31"};
  for (int round = 0; round < 200; ++round) {
    DataStore d;
    // Eight types over six possible ids guarantee at least one duplicate id. Groups run from 0 to
    // 8, so some types can fall outside the seven groups.
    for (int i = 0; i < 8; ++i) {
      d.UserDocTypes.mut().push_back(
          DocType{pick(6), pick(9), 1, "t", pick(21) - 5, static_cast<int64_t>(pick(2))});
    }
    for (int i = 0; i < 10; ++i) {
      User u = Student(std::to_string(pick(8)), pick(5) ? "1" : "01", pick(30) - 3);
      u.VyLvl = codes[pick(6)];
      u.VyFaculty = codes[pick(6)];
      u.VyForm = codes[pick(6)];
      u.VyCurs = codes[pick(6)];
      // About one record in three gets a key unlike its id, which brings out the difference
      // between matching by field and by key. Equal keys overwrite, so a round may end with fewer
      // than ten users.
      d.Users.mut()[pick(3) ? u.VyID : "k" + std::to_string(i)] = u;
    }
    for (int i = 0; i < 25; ++i) {
      // Owner 8 and types 6 and 7 are drawn here but not for users or types above, which gives
      // documents without an owner or a known type.
      d.UserDocs.mut().push_back(
          Doc(i, std::to_string(pick(9)), dates[1 + pick(4)], pick(8), pick(4) == 0 ? pick(3) : 0));
    }
    RatingFilter f;
    const char* keys[] = {"sLvl", "sFac", "sSForm", "sCurs", "sAType"};
    for (const char* k : keys) {
      // The codes include the empty text and 0, so filters that are present but switched off are
      // covered too.
      if (pick(3) == 0) f[k] = codes[pick(6)];
    }
    if (pick(3) == 0) f["sDStart"] = dates[pick(5)];
    if (pick(3) == 0) f["sDEnd"] = dates[pick(5)];
    // Stops at the first round that differs, since later ones would rarely add to the finding.
    ASSERT_EQ(Rank(d, f), NaiveRank(d, f)) << "round " << round;
    ASSERT_EQ(StatsByGroup(d), NaiveGroups(d)) << "round " << round;
  }
}

std::string FacultyName(const char* code) { return std::string(DictName(Faculties(), code, "?")); }

TEST(StatsByFacultyTest, SumsRatingRowsByCode) {
  DataStore d = SeedData();
  // Faculty 8 collects 25 and 45 from two students, giving 70. Rows follow the faculty code, so 3
  // comes before 8 whatever the names are.
  EXPECT_EQ(StatsByFaculty(d, {}),
            (std::vector<FacultyStat>{{FacultyName("3"), 12, 1}, {FacultyName("8"), 70, 2}}));
  // Filters apply as in the rating list, fallback to stored points included.
  EXPECT_EQ(StatsByFaculty(d, {{"sDEnd", "0"}}),
            (std::vector<FacultyStat>{{FacultyName("3"), 28, 1}, {FacultyName("8"), 80, 2}}));
  // Faculties without rated students are left out entirely, whereas the totals by group keep their
  // zero rows.
  EXPECT_TRUE(StatsByFaculty(d, {{"sAType", "2"}}).empty());

  // A code missing from the dictionary is shown as it is and an empty one stays empty; neither
  // student is dropped or merged into another faculty. Their points are the stored 3 and 4.
  User unknown = Student("900010", "1", 3);
  unknown.VyFaculty = "5";
  User empty = Student("900011", "1", 4);
  empty.VyFaculty = "";
  AddUser(d, unknown);
  AddUser(d, empty);
  EXPECT_EQ(StatsByFaculty(d, {}),
            (std::vector<FacultyStat>{
                {"", 4, 1}, {FacultyName("3"), 12, 1}, {"5", 3, 1}, {FacultyName("8"), 70, 2}}));
}

// Needs one pair per activity group, as the index isn't checked against the size of the list. The
// separate counter also verifies that the group ids run from 1 without gaps.
std::vector<GroupStat> Groups(std::vector<std::pair<int64_t, int64_t>> points_count) {
  std::vector<GroupStat> out;
  int64_t id = 1;
  for (const auto& g : ActivityGroups()) {
    EXPECT_EQ(g.id, id);
    out.push_back(GroupStat{g.id, std::string(g.name), points_count[id - 1].first,
                            points_count[id - 1].second});
    ++id;
  }
  return out;
}

TEST(StatsByGroupTest, DemoDatasetAndCountingRules) {
  DataStore d = SeedData();
  // Only documents count here, so the stored 45 of 900003 appears in no group.
  EXPECT_EQ(StatsByGroup(d), Groups({{25, 2}, {0, 0}, {12, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}));

  // Deleted type still counts; IsDeleted 1 documents and unpublished or missing owners do
  // not; IsDeleted 2 does.
  d.UserDocTypes.mut()[0].IsDeleted = 1;
  User hidden = Student("900020", "0", 0);
  AddUser(d, hidden);
  auto& docs = d.UserDocs.mut();
  // All four documents have type 6, worth 10 in group 5, and only the last one may count. The
  // expected 10 and 1 would become 20 and 2 if one of the others got in.
  docs.push_back(Doc(20, "900020", "2024-01-01", 6));
  docs.push_back(Doc(21, "nobody", "2024-01-01", 6));
  docs.push_back(Doc(22, "900003", "2024-01-01", 6, 1));
  docs.push_back(Doc(23, "900003", "2024-01-01", 6, 2));
  EXPECT_EQ(StatsByGroup(d), Groups({{25, 2}, {0, 0}, {12, 1}, {0, 0}, {10, 1}, {0, 0}, {0, 0}}));

  // Every type carrying a document's type id counts, each once.
  d.UserDocTypes.mut().push_back(DocType{4, 3, 1, "dup", 100, 0});
  d.UserDocTypes.mut().push_back(DocType{4, 5, 1, "dup2", 1, 1});
  d.UserDocTypes.mut().push_back(DocType{4, 9, 1, "no group", 1000, 0});
  EXPECT_EQ(StatsByGroup(d), Groups({{25, 2}, {0, 0}, {112, 2}, {0, 0}, {11, 2}, {0, 0}, {0, 0}}));
}

// The rows come from the fixed list of groups, not from the data, so they are present even when
// every collection is absent.
TEST(StatsByGroupTest, EmptyDatasetHasSevenZeroRows) {
  EXPECT_EQ(StatsByGroup(DataStore{}),
            Groups({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}));
}

}  // namespace
}  // namespace meritbook::portfolio
