/*
 * Checks the JSON built for the portfolio replies: the reference lists, a user's study data and
 * the whole bundle, also when the store cannot be read or written. Values are rendered with
 * json::kReply and then compared as text or parsed again with simdjson. The bundle tests work on a
 * store in a temporary directory that starts out with demo data. Asking for a bundle recounts the
 * user's points and saves them, so each call can change what the next one finds in the store.
 */
#include "httpapi/portfolio_json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "models/json.h"
#include "portfolio/dictionaries.h"
#include "portfolio/points.h"
#include "storage/store.h"
#include "support/testutil.h"

namespace meritbook::httpapi {
namespace {

namespace json = models::json;
using models::DataStore;
using models::User;
using models::UserDoc;

// Sets the owner and the type and leaves the other fields at their defaults, which is enough for a
// document to be listed.
UserDoc Doc(std::string vy_id, int64_t type) {
  UserDoc doc;
  doc.VyID = std::move(vy_id);
  doc.Type = type;
  return doc;
}

// Looks a name up by id so that an expected text can follow the dictionary. An unknown id fails
// the test through ADD_FAILURE, since a function that returns a value cannot use the ASSERT
// macros.
std::string DictNameOf(std::span<const portfolio::DictEntry> dict, int64_t id) {
  for (const portfolio::DictEntry& e : dict) {
    if (e.id == id) return std::string(e.name);
  }
  ADD_FAILURE() << "no entry " << id;
  return {};
}

// ---- reference dictionaries ----

TEST(DictionariesTest, ListsRenderInOrder) {
  using models::json::kReply;
  using models::json::Render;
  EXPECT_EQ(Render(DictList(portfolio::EducationLevels()), kReply),
            R"([{"id":1,"name":"Бакалавриат"},{"id":2,"name":"Магистратура"},)"
            R"({"id":3,"name":"Специалитет"}])");
  EXPECT_EQ(Render(DictList(portfolio::StudyForms()), kReply),
            R"([{"id":1,"name":"Очная"},{"id":2,"name":"Заочная"}])");
  ASSERT_EQ(portfolio::Faculties().size(), 3u);
  // The ids have gaps (1, 3, 8), so an id must never be used as a position in the list.
  EXPECT_EQ(portfolio::Faculties()[0].id, 1);
  EXPECT_EQ(portfolio::Faculties()[1].id, 3);
  EXPECT_EQ(portfolio::Faculties()[2].id, 8);
  // Unlike the lists above, the groups are one object with the id, as a string, for its key.
  EXPECT_EQ(Render(GroupsObject(), kReply),
            R"({"1":"Учебная","2":"Научно-исследовательская","3":"Общественная",)"
            R"("4":"Культурно-творческая","5":"Спортивная",)"
            R"("6":"Практика и профессиональный опыт","7":"Дополнительное образование"})");
  EXPECT_EQ(Render(SampleDisciplinesJson(), kReply),
            R"([{"discipline":"Математический анализ","mark":"5","semester":"1"},)"
            R"({"discipline":"Программирование","mark":"5","semester":"2"},)"
            R"({"discipline":"Базы данных","mark":"4","semester":"3"}])");
  EXPECT_EQ(Render(SampleStipendsJson(), kReply),
            R"([{"status":"Назначена","type":"Стипендия академическая"},)"
            R"({"status":"Не назначена","type":"Социальная поддержка"}])");
}

// The user has just an id and a name, so the rest of the row shows the defaults: faculty 8, year
// "1", the first education level and the first study form. The group members stay in the row as
// empty strings, and "<" is written unescaped.
TEST(StudInfoJsonTest, RendersSorted) {
  DataStore d;
  User u;
  u.VyID = "s";
  u.VyFio = "A<B";
  d.Users = models::UserMap{{"s", u}};
  // No study data gives an empty list.
  EXPECT_EQ(json::Render(StudInfoJson({}), json::kReply), "[]");
  EXPECT_EQ(json::Render(StudInfoJson(portfolio::StudInfo(d, "s")), json::kReply),
            "[{\"f_name\":\"" + DictNameOf(portfolio::Faculties(), 8) +
                "\",\"gt_id\":\"\",\"gt_name\":\"\",\"kurs\":\"1\",\"s_fio\":\"A<B\","
                "\"sel_name\":\"Бакалавриат\",\"study_form_name\":\"Очная\"}]");
}

// The bundle is checked through its rendered reply, the form the client receives.
class PortfolioBundleTest : public ::testing::Test {
 protected:
  // Builds, renders and parses one bundle. The returned element points into `parser_`, so it is
  // valid until the next call of Bundle, and anything needed later has to be read out before that.
  simdjson::dom::element Bundle(std::string_view vy_id) {
    models::Result<json::Value> b = PortfolioBundle(store_, vy_id);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
    if (!b) return {};
    text_ = json::Render(*b, json::kReply);
    // The conversion to an element throws when the text is not valid JSON, which fails the test.
    return parser_.parse(text_);
  }
  // Reads the points from the store and not from a reply. A failed load gives -1, which no
  // expected value equals, and at() throws for a user without a record.
  int64_t StoredPoints(const std::string& vy_id) {
    auto snap = store_.Load();
    return snap ? (*snap)->Users->at(vy_id).Points : -1;
  }

  // `dir_` has to be declared before `store_`, whose initialiser uses it. Members are destroyed in
  // reverse order, so the store goes before its directory does.
  test_support::TempDir dir_;
  storage::Store store_{dir_ / "data"};
  simdjson::dom::parser parser_;
  std::string text_;
};

TEST_F(PortfolioBundleTest, DemoUserGetsRecomputedPointsAndFixedMembers) {
  simdjson::dom::element b = Bundle("900001");
  std::vector<std::string> keys;
  // simdjson walks an object in the order of the text, so this checks the order of the members as
  // well as their names.
  for (auto field : b.get_object()) keys.emplace_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"disciplines", "doc_types", "docs", "groups", "stip",
                                            "stud", "user"}));
  // The demo record starts with 35 points, the figure FailedSaveStillServesTheStoredPoints gets.
  // The recount gives 25, and that is also what is stored.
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
  // Document 1 is still listed but earns nothing because its type is deleted, and document 2 is
  // hidden and not counted. The points thus fall from 25 to 0.
  EXPECT_EQ(int64_t(b["user"]["points"]), 0);
}

TEST_F(PortfolioBundleTest, UserWithoutRecordGetsEmptyUserAndStoresNothing) {
  // The bundle for an unknown id is a success with an empty user, not an error.
  simdjson::dom::element b = Bundle("123");
  EXPECT_EQ(std::string_view(b["user"]["vy_id"]), "");
  EXPECT_EQ(int64_t(b["user"]["points"]), 0);
  EXPECT_EQ(std::string_view(b["user"]["img"]), "");
  EXPECT_EQ(b["user"]["vy_fio"].error(), simdjson::NO_SUCH_FIELD);  // left out when empty
  EXPECT_EQ(b["docs"].get_array().size(), 0u);
  EXPECT_EQ(b["stud"].get_array().size(), 0u);
  // The raw text is searched to make sure that empty lists are written as [], neither as null nor
  // left out.
  EXPECT_NE(text_.find("\"docs\":[]"), std::string::npos);
  EXPECT_NE(text_.find("\"stud\":[]"), std::string::npos);
  auto snap = store_.Load();
  ASSERT_TRUE(snap);
  // Looking at a portfolio must not create a record for its id.
  EXPECT_EQ((*snap)->Users->count("123"), 0u);

  // Documents of an id without a record are still shown.
  ASSERT_TRUE(store_.Update([](DataStore& d) -> models::Status {
    d.UserDocs.mut().push_back(Doc("123", 1));
    return models::Ok();
  }));
  EXPECT_EQ(Bundle("123")["docs"].get_array().size(), 1u);
}

TEST(PortfolioBundleErrorsTest, LoadFailureIsReturned) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  // A data file that cannot even be examined (a symbolic link to itself), even by root.
  std::filesystem::create_symlink("data.json", dir / "data/data.json");
  storage::Store store(dir / "data");
  models::Result<json::Value> b = PortfolioBundle(store, "900001");
  // The failure comes back as an error in the result, with a text that names the file.
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message.find("data.json"), std::string::npos) << b.error().message;
}

// FailingWrites refuses every write, so every save fails.
class FailingWrites : public storage::FileSystem {
 public:
  // Only the writing calls are overridden, so reads keep working as in the base class.
  models::Status WriteFileSync(const std::string& path, std::string_view, unsigned) override {
    return models::Fail(models::Error::Internal("write " + path + ": disk full"));
  }
  models::Status Rename(const std::string& from, const std::string&) override {
    return models::Fail(models::Error::Internal("rename " + from + ": disk full"));
  }
  // This one succeeds, so a save fails at the write or the rename.
  models::Status SyncDir(const std::string&) override { return models::Ok(); }
};

TEST(PortfolioBundleErrorsTest, FailedSaveStillServesTheStoredPoints) {
  test_support::TempDir dir;
  // Declared before the store, so that it is destroyed after it.
  FailingWrites fs;
  storage::Store store(dir / "data", fs);
  models::Result<json::Value> b = PortfolioBundle(store, "900001");
  // A failed save of the recounted points does not fail the view. The demo data is served too,
  // although it could not be written to the disk.
  ASSERT_TRUE(b.has_value()) << b.error().message;
  std::string text = json::Render(*b, json::kReply);
  simdjson::dom::parser parser;
  simdjson::dom::element e = parser.parse(text);
  EXPECT_EQ(int64_t(e["user"]["points"]), 35);  // the demo figure: the new one was not saved
  EXPECT_EQ(e["docs"].get_array().size(), 2u);
}

}  // namespace
}  // namespace meritbook::httpapi
