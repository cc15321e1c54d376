#include "storage/points.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "models/json.h"
#include "storage/dictionaries.h"
#include "storage/store.h"
#include "testutil.h"

namespace meritbook::storage {
namespace {

namespace json = models::json;
using models::DataStore;
using models::DocType;
using models::User;
using models::UserDoc;

DocType Type(int64_t id, int64_t value, int64_t deleted = 0) {
  DocType t;
  t.ID = id;
  t.GroupNum = 1;
  t.Value = value;
  t.IsDeleted = deleted;
  return t;
}

UserDoc Doc(std::string vy_id, int64_t type, int64_t deleted = 0) {
  UserDoc doc;
  doc.VyID = std::move(vy_id);
  doc.Type = type;
  doc.IsDeleted = deleted;
  return doc;
}

User Person(std::string vy_id, int64_t points = 0) {
  User u;
  u.VyID = std::move(vy_id);
  u.Points = points;
  return u;
}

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
  const DataStore before = Dataset({Type(1, 10)}, {Doc("u1", 1)}, /*points=*/10);
  DataStore same = before;
  RecomputePoints(same, "u1");
  EXPECT_TRUE(same.Users.same(before.Users));

  // As in an update: the function works on a copy of the cached dataset.
  const DataStore cached = Dataset({Type(1, 10)}, {Doc("u1", 1)}, /*points=*/3);
  DataStore working = cached;
  RecomputePoints(working, "u1");
  EXPECT_EQ(working.Users->at("u1").Points, 10);
  EXPECT_EQ(cached.Users->at("u1").Points, 3);
}

std::string DictNameOf(std::span<const DictEntry> dict, int64_t id) {
  for (const DictEntry& e : dict) {
    if (e.id == id) return std::string(e.name);
  }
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
    StudInfoRow want;  // f_name, gt_id, gt_name, kurs, s_fio, sel_name, study_form_name
  };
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
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.want);
  }
}

TEST(StudInfoTest, NoRecordGivesNoRowsAndRendersSorted) {
  DataStore d;
  d.Users = models::UserMap{{"s", Student({"", "", "", "", "", "", "A<B"})}};
  EXPECT_TRUE(StudInfo(d, "x").empty());
  EXPECT_EQ(json::Render(StudInfoJson({}), json::kReply), "[]");
  EXPECT_EQ(json::Render(StudInfoJson(StudInfo(d, "s")), json::kReply),
            "[{\"f_name\":\"" + DictNameOf(Faculties(), 8) +
                "\",\"gt_id\":\"\",\"gt_name\":\"\",\"kurs\":\"1\",\"s_fio\":\"A<B\","
                "\"sel_name\":\"Бакалавриат\",\"study_form_name\":\"Очная\"}]");
}

// The bundle is checked through its rendered reply, the form the client receives.
class PortfolioBundleTest : public ::testing::Test {
 protected:
  simdjson::dom::element Bundle(std::string_view vy_id) {
    models::Result<json::Value> b = PortfolioBundle(store_, vy_id);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
    if (!b) return {};
    text_ = json::Render(*b, json::kReply);
    return parser_.parse(text_);
  }
  int64_t StoredPoints(const std::string& vy_id) {
    auto snap = store_.Load();
    return snap ? (*snap)->Users->at(vy_id).Points : -1;
  }

  testing::TempDir dir_;
  Store store_{dir_ / "data"};
  simdjson::dom::parser parser_;
  std::string text_;
};

TEST_F(PortfolioBundleTest, DemoUserGetsRecomputedPointsAndFixedMembers) {
  simdjson::dom::element b = Bundle("900001");
  std::vector<std::string> keys;
  for (auto field : b.get_object()) keys.emplace_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"disciplines", "doc_types", "docs", "groups", "stip",
                                            "stud", "user"}));
  EXPECT_EQ(int64_t(b["user"]["points"]), 25);
  EXPECT_EQ(std::string_view(b["user"]["vy_id"]), "900001");
  EXPECT_EQ(b["docs"].get_array().size(), 2u);
  EXPECT_EQ(b["doc_types"].get_array().size(), 8u);
  EXPECT_EQ(b["groups"].get_object().size(), 7u);
  EXPECT_EQ(std::string_view(b["groups"]["7"]), "Дополнительное образование");
  EXPECT_EQ(b["disciplines"].get_array().size(), 3u);
  EXPECT_EQ(b["stip"].get_array().size(), 2u);
  ASSERT_EQ(b["stud"].get_array().size(), 1u);
  EXPECT_EQ(std::string_view(b["stud"].at(0)["kurs"]), "3");
  EXPECT_EQ(StoredPoints("900001"), 25);

  // Twice in a row: nothing new to count.
  EXPECT_EQ(int64_t(Bundle("900001")["user"]["points"]), 25);
  EXPECT_EQ(StoredPoints("900001"), 25);

  EXPECT_EQ(int64_t(Bundle("900003")["user"]["points"]), 0);
  EXPECT_EQ(StoredPoints("900003"), 0);
}

TEST_F(PortfolioBundleTest, HidesDeletedTypesAndDocuments) {
  ASSERT_TRUE(store_.Update([](DataStore& d) -> models::Status {
    d.UserDocTypes.mut()[0].IsDeleted = 1;      // type 1, of document 1
    d.UserDocs.mut().Mutable(1).IsDeleted = 1;  // document 2
    return models::Ok();
  }));
  simdjson::dom::element b = Bundle("900001");
  EXPECT_EQ(b["doc_types"].get_array().size(), 7u);
  ASSERT_EQ(b["docs"].get_array().size(), 1u);
  EXPECT_EQ(int64_t(b["docs"].at(0)["id"]), 1);
  EXPECT_EQ(int64_t(b["user"]["points"]), 0);
}

TEST_F(PortfolioBundleTest, UserWithoutRecordGetsEmptyUserAndStoresNothing) {
  simdjson::dom::element b = Bundle("123");
  EXPECT_EQ(std::string_view(b["user"]["vy_id"]), "");
  EXPECT_EQ(int64_t(b["user"]["points"]), 0);
  EXPECT_EQ(std::string_view(b["user"]["img"]), "");
  EXPECT_EQ(b["user"]["vy_fio"].error(), simdjson::NO_SUCH_FIELD);  // left out when empty
  EXPECT_EQ(b["docs"].get_array().size(), 0u);
  EXPECT_EQ(b["stud"].get_array().size(), 0u);
  EXPECT_NE(text_.find("\"docs\":[]"), std::string::npos);
  EXPECT_NE(text_.find("\"stud\":[]"), std::string::npos);
  auto snap = store_.Load();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)->Users->count("123"), 0u);

  // Documents of an id without a record are still shown.
  ASSERT_TRUE(store_.Update([](DataStore& d) -> models::Status {
    d.UserDocs.mut().push_back(Doc("123", 1));
    return models::Ok();
  }));
  EXPECT_EQ(Bundle("123")["docs"].get_array().size(), 1u);
}

TEST(PortfolioBundleErrorsTest, LoadFailureIsReturned) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  // A data file that cannot even be examined (a symbolic link to itself), even by root.
  std::filesystem::create_symlink("data.json", dir / "data/data.json");
  Store store(dir / "data");
  models::Result<json::Value> b = PortfolioBundle(store, "900001");
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message.find("data.json"), std::string::npos) << b.error().message;
}

// FailingWrites refuses every write, so every save fails.
class FailingWrites : public FileSystem {
 public:
  models::Status WriteFileSync(const std::string& path, std::string_view, unsigned) override {
    return models::Fail(models::Error::Internal("write " + path + ": disk full"));
  }
  models::Status Rename(const std::string& from, const std::string&) override {
    return models::Fail(models::Error::Internal("rename " + from + ": disk full"));
  }
  models::Status SyncDir(const std::string&) override { return models::Ok(); }
};

TEST(PortfolioBundleErrorsTest, FailedSaveStillServesTheStoredPoints) {
  testing::TempDir dir;
  FailingWrites fs;
  Store store(dir / "data", fs);
  models::Result<json::Value> b = PortfolioBundle(store, "900001");
  ASSERT_TRUE(b.has_value()) << b.error().message;
  std::string text = json::Render(*b, json::kReply);
  simdjson::dom::parser parser;
  simdjson::dom::element e = parser.parse(text);
  EXPECT_EQ(int64_t(e["user"]["points"]), 35);  // the demo figure: the new one was not saved
  EXPECT_EQ(e["docs"].get_array().size(), 2u);
}

}  // namespace
}  // namespace meritbook::storage
