/*
 * Feeds small delimited tables to ImportUsers and checks the returned status, the filled-in report
 * and what ends up stored. The fixture's parameter picks the storage behind the tests, and the
 * helpers hide that choice from the test bodies. Imports go through one long-lived store, while
 * results are read through a newly opened one, so a change held only in memory would not pass. The
 * cases cover merging into existing users, refusing single rows, refusing a whole table in strict
 * mode, and refusing tables whose layout cannot be read.
 */
#include "storage/user_import.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/postgres.h"
#include "storage/store.h"
#include "support/testutil.h"
#include "test_postgres.h"

namespace meritbook::storage {
namespace {

using models::User;

// UserImportTest runs each case on the file store and on the PostgreSQL store.
class UserImportTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The database has to exist before Open runs, because Open takes a null db_ to mean the file
    // store.
    if (GetParam() == "postgres") db_ = std::make_unique<test_support::TestDatabase>();
    store_ = Open();
  }

  // Each call builds a new Store over the same directory and database, so a later call sees what
  // an earlier store wrote.
  std::unique_ptr<Store> Open() const {
    if (!db_) return std::make_unique<Store>(dir_ / "data");
    return std::make_unique<Store>(dir_ / "data", OpenPostgres({.url = db_->url()}));
  }

  // Stored: the users as a fresh store reads them back.
  models::UserMap Stored() const {
    // A failed load is recorded as a test failure and yields an empty map, so a later at() on it
    // throws.
    auto snap = Open()->Load();
    EXPECT_TRUE(snap.has_value()) << snap.error().message;
    return snap ? (*snap)->Users.get() : models::UserMap{};
  }

  // Each call passes the same report_, so check its counts before importing again.
  models::Status Import(const std::string& csv, UserImportOptions opts = {}) {
    return ImportUsers(*store_, csv, opts, report_);
  }

  // Members are destroyed in reverse order: the store goes before the database it uses is dropped,
  // and the directory goes last.
  test_support::TempDir dir_;
  std::unique_ptr<test_support::TestDatabase> db_;
  std::unique_ptr<Store> store_;
  UserImportReport report_;
};

TEST_P(UserImportTest, AddsAndRefreshesKeepingPointsFlagsAndAvatar) {
  // The demo student 900001 has points, is published and public; give it an avatar.
  ASSERT_TRUE(store_->Update([](models::DataStore& d) {
    d.Users.mut()["900001"].Img = "me.png";
    return models::Ok();
  }));
  // Copied by value, since the loaded result is a temporary that ends with this statement.
  const User before = (*store_->Load())->Users.get().at("900001");
  // One table combines a byte order mark, CRLF line ends, a separator and doubled quotes inside
  // quoted fields, a line break inside a cell, and an empty last cell.
  ASSERT_TRUE(
      Import("\xEF\xBB\xBFvy_id;vy_fio;vy_faculty;vy_gt_name;admin\r\n"
             "900001;\"Иванова; Анна\";3;\"09.03.01 \"\"ИВТ\"\"\";\r\n"
             "700001;Пётр Петров;8;\"две\nстроки\";1\r\n"
             "900002;Сидоров;3;44.03.01 Педагогическое образование;0\r\n"));
  EXPECT_EQ(report_.added, 1u);
  EXPECT_EQ(report_.updated, 2u) << "900002's name differs from the demo one";
  EXPECT_EQ(report_.unchanged, 0u);
  EXPECT_TRUE(report_.refused.empty());
  EXPECT_TRUE(report_.applied);

  const models::UserMap users = Stored();
  const User& a = users.at("900001");
  EXPECT_EQ(a.VyFio, "Иванова; Анна");
  EXPECT_EQ(a.VyFaculty, "3");
  EXPECT_EQ(a.VyGtName, "09.03.01 \"ИВТ\"");
  EXPECT_EQ(a.Admin, "0") << "an empty admin cell is 0";
  // What the table does not name, and what the user keeps, stays.
  EXPECT_EQ(a.Points, before.Points);
  EXPECT_EQ(a.IsPublished, "1");
  EXPECT_EQ(a.IsPublic, "1");
  EXPECT_EQ(a.Img, "me.png");
  EXPECT_EQ(a.VyLvl, before.VyLvl);
  EXPECT_EQ(a.VyCurs, before.VyCurs);
  EXPECT_EQ(a.VyGt, before.VyGt);

  const User& p = users.at("700001");
  EXPECT_EQ(p.VyID, "700001");
  EXPECT_EQ(p.VyFio, "Пётр Петров");
  EXPECT_EQ(p.VyGtName, "две\nстроки");
  EXPECT_EQ(p.Admin, "1");
  EXPECT_EQ(p.Code, "0");
  EXPECT_EQ(p.Tutor, "0");
  EXPECT_EQ(p.Faculty, "0");
  EXPECT_EQ(p.Points, 0);
  EXPECT_EQ(p.IsPublished, "0");
  EXPECT_EQ(p.IsPublic, "0");
  EXPECT_EQ(p.Img, "");
  EXPECT_EQ(p.VyLvl, "") << "columns not given stay empty on a new user";

  // The same table again changes nothing.
  ASSERT_TRUE(Import("vy_id,vy_fio\n700001,Пётр Петров\n"));
  // The counts cover this import alone: the earlier 1 added and 2 updated are not carried over.
  // The separator is now a comma, and the columns left out do not count as changes.
  EXPECT_EQ(report_.unchanged, 1u);
  EXPECT_EQ(report_.added + report_.updated, 0u);

  // Each user added or changed is an event of the import's, as read by a fresh store; the
  // table that changed nothing made none.
  EventFilter imports;
  imports.action_prefix = "users.import";
  auto page = Open()->Events(imports, 0, 10);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // One event per user: 700001 added, 900001 and 900002 updated.
  ASSERT_EQ(page->total, 3);
  std::map<std::string, std::map<std::string, std::string>> changed;  // user -> field -> new
  for (const models::Event& e : page->events) {
    EXPECT_EQ(e.ActorID, "-");
    EXPECT_EQ(e.Actor, "meritbook -import-users");
    EXPECT_EQ(e.ObjectKind, "user");
    EXPECT_EQ(e.OwnerID, e.ObjectID);
    for (const models::EventChange& c : e.Changes)
      changed[e.ObjectID][c.Field] = c.New.value_or("");
  }
  // Indexing with [] creates missing entries, so an absent event shows up here as a failed
  // comparison with an empty text.
  EXPECT_EQ(changed["900001"]["vy_fio"], "Иванова; Анна");
  EXPECT_FALSE(changed["900001"].contains("img")) << "only the fields that changed";
  EXPECT_EQ(changed["700001"]["vy_gt_name"], "две\nстроки");
  EXPECT_FALSE(changed["700001"].contains("points")) << "points are derived";
}

TEST_P(UserImportTest, RefusesRowsWithTheirLineAndReason) {
  const std::string table =
      "vy_id,vy_fio,admin\n"
      "700001,Good,0\n"
      "70a001,Letters,0\n"
      ",No id,0\n"
      "\"7\n1\",id,0\n"
      "700002,Long name,0\n"
      "700003,Flag,yes\n"
      "700001,Again,0\n"
      "700004,Too,many,fields\n"
      "700005\n"
      "700006,Bad \xFF byte,0\n"
      "700007,Фёдор,1\n";
  // Without strict, refused rows do not fail the import. Each gives one reason: "Letters" also
  // exceeds 6 characters, but only its id is reported, and the row with the bad byte is refused
  // for its encoding, not its length.
  ASSERT_TRUE(Import(table, {.max_chars = 6}));
  std::vector<std::pair<size_t, std::string>> got;
  // Comparing whole lists also checks the order and that no other row was refused.
  for (const RefusedRow& r : report_.refused) got.emplace_back(r.line, r.reason);
  const std::vector<std::pair<size_t, std::string>> expected = {
      {3, "vy_id \"70a001\" is not decimal digits"},
      {4, "vy_id \"\" is not decimal digits"},
      {5, "vy_id \"7\n1\" is not decimal digits"},
      {7, "vy_fio is too long (at most 6 characters)"},
      {8, "admin \"yes\" is neither 0 nor 1"},
      {9, "vy_id 700001 is also on line 2"},
      {10, "4 fields where the header names 3"},
      {11, "1 field where the header names 3"},
      {12, "vy_fio is not UTF-8 text"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(report_.added, 2u) << "700001 and 700007 (five characters in ten bytes)";
  const models::UserMap users = Stored();
  EXPECT_TRUE(users.contains("700001"));
  EXPECT_TRUE(users.contains("700007"));
  EXPECT_FALSE(users.contains("700002"));
  EXPECT_EQ(users.at("700001").VyFio, "Good") << "the repeated id does not overwrite";
}

TEST_P(UserImportTest, StrictRefusesTheWholeTable) {
  models::Status s = Import("vy_id;vy_fio\n700001;Good\n12x;Bad\n", {.strict = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, models::ErrorCode::kInvalidArgument);
  // The report is filled even when the import fails; asserting the size guards the index below.
  ASSERT_EQ(report_.refused.size(), 1u);
  EXPECT_EQ(report_.refused[0].line, 3u);
  EXPECT_FALSE(report_.applied);
  EXPECT_FALSE(Stored().contains("700001"));
}

TEST_P(UserImportTest, RefusesTablesItCannotRead) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"unknown column", "vy_id,points\n1,5\n",
       "line 1: unknown column \"points\" (the columns are vy_id, vy_fio, vy_lvl, vy_form, "
       "vy_faculty, vy_curs, vy_gt, vy_gt_name, code, tutor, admin)"},
      {"column that is no text of the record", "vy_id,img\n1,x\n",
       "line 1: unknown column \"img\" (the columns are vy_id, vy_fio, vy_lvl, vy_form, "
       "vy_faculty, vy_curs, vy_gt, vy_gt_name, code, tutor, admin)"},
      {"no id column", "\n\nvy_fio\nx\n", "line 3: no \"vy_id\" column"},
      {"column named twice", "vy_id,vy_fio,vy_fio\n", "line 1: column \"vy_fio\" is named twice"},
      {"empty", "\xEF\xBB\xBF", "the table is empty: its first line names the columns"},
      {"quote not closed", "vy_id,vy_fio\n1,\"open\n", "line 2: a quoted field is not closed"},
  };
  for (const Case& c : cases) {
    models::Status s = Import(c.text);
    // Stops the test at the first table accepted, since error() is only meaningful on a failed
    // status.
    ASSERT_FALSE(s) << c.label;
    EXPECT_EQ(s.error().message, c.error) << c.label;
    EXPECT_EQ(s.error().code, models::ErrorCode::kInvalidArgument) << c.label;
  }
  // All the tables went to the same store, so one check at the end covers them together.
  EXPECT_EQ(Stored().size(), 3u) << "the demo users alone";
}

// The parameter doubles as the test name suffix, so a new value may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, UserImportTest, ::testing::Values("file", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace meritbook::storage
