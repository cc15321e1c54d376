// The report endpoints (rating list, statistics) and the "/portfolio/" reference scripts.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "httpapi/api.h"
#include "models/json.h"
#include "storage/dictionaries.h"
#include "storage/seed.h"
#include "testutil.h"

namespace meritbook::httpapi {
namespace {

namespace json = models::json;
using meritbook::testing::TempDir;

constexpr char kStudents[] = "/export/get-students.php";
constexpr char kFaculty[] = "/export/get-statsFaculty.php";
constexpr char kGroups[] = "/export/get-statsCrGroup.php";
constexpr char kUnauthorized[] = "{\"error\":\"Unauthorized\"}\n";

class ReportsTest : public ::testing::Test {
 protected:
  ReportsTest() {
    cfg_.storage.data_dir = dir_ / "data";
    cfg_.uploads.base_dir = dir_ / "uploads";
    cfg_.static_dir = dir_ / "static";
    cfg_.token_secret = "0123456789012345678901234567";
    cfg_.demo_password = "pw";
    api_ = std::make_unique<API>(cfg_);
  }

  Response Call(const std::string& target, const std::string& body = "", bool signed_in = true) {
    Request r = Request::Make(body.empty() ? "GET" : "POST", target);
    if (signed_in) {
      r.headers.Add("Authorization", "Bearer " + api_->signer().IssueToken("900002", "tutor"));
    }
    if (!body.empty()) r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    Response w;
    api_->ServeHttp(w, r);
    if (w.shared_body) w.body = *w.shared_body;  // the rating reply is a shared rendering
    return w;
  }

  // Ranked reads a rating reply as (vy_id, points) pairs, in order.
  std::vector<std::pair<std::string, int64_t>> Ranked(const std::string& body) {
    std::vector<std::pair<std::string, int64_t>> out;
    simdjson::dom::array rows;
    EXPECT_EQ(parser_.parse(body).get(rows), simdjson::SUCCESS) << body;
    for (simdjson::dom::element row : rows) {
      std::string_view id;
      int64_t points = 0;
      EXPECT_EQ(row["vy_id"].get(id), simdjson::SUCCESS);
      EXPECT_EQ(row["points"].get(points), simdjson::SUCCESS);
      out.emplace_back(std::string(id), points);
    }
    return out;
  }

  TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<API> api_;
  simdjson::dom::parser parser_;
};

using Rows = std::vector<std::pair<std::string, int64_t>>;

TEST_F(ReportsTest, RatingFiltersComeFromTheBodyOnly) {
  const Rows all = {{"900003", 45}, {"900001", 25}, {"900002", 12}};
  Response w = Call(kStudents);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Ranked(w.body), all);
  EXPECT_TRUE(w.body.starts_with("[{\"points\":45,\"vy_curs\":\"1\",\"vy_faculty\":\"8\","))
      << w.body;

  EXPECT_EQ(Ranked(Call(std::string(kStudents) + "?sLvl=2").body), all);
  EXPECT_EQ(Ranked(Call(kStudents, "sLvl=2").body), (Rows{{"900003", 45}}));
  EXPECT_EQ(Ranked(Call(kStudents, "sAType=2").body), Rows{});
  EXPECT_EQ(Call(kStudents, "sAType=2").body, "[]\n");
}

TEST_F(ReportsTest, RatingFollowsEveryChangeOfTheDataset) {
  const Rows all = {{"900003", 45}, {"900001", 25}, {"900002", 12}};
  EXPECT_EQ(Ranked(Call(kStudents).body), all);
  EXPECT_EQ(Ranked(Call(kStudents).body), all) << "the same again";
  ASSERT_TRUE(api_->store().Update([](models::DataStore& d) {
    d.Users.mut()["900001"].IsPublished = "0";
    return models::Ok();
  }));
  const Rows published = {{"900003", 45}, {"900002", 12}};
  EXPECT_EQ(Ranked(Call(kStudents).body), published);
  EXPECT_EQ(Ranked(Call(kStudents, "sLvl=2").body), (Rows{{"900003", 45}}));
  EXPECT_EQ(Ranked(Call(kStudents).body), published);
}

TEST_F(ReportsTest, FacultyStatistics) {
  const std::string f3(storage::DictName(storage::Faculties(), "3", "?"));
  const std::string f8(storage::DictName(storage::Faculties(), "8", "?"));
  Response w = Call(kFaculty);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[{\"count\":1,\"faculty\":\"" + f3 +
                        "\",\"points\":12},{\"count\":2,\"faculty\":\"" + f8 +
                        "\",\"points\":70}]\n");
  // Body filters apply, query fields do not.
  EXPECT_EQ(Call(kFaculty, "sFac=3").body,
            "[{\"count\":1,\"faculty\":\"" + f3 + "\",\"points\":12}]\n");
  EXPECT_EQ(Call(std::string(kFaculty) + "?sFac=3").body, w.body);
}

TEST_F(ReportsTest, GroupStatisticsIgnoreFields) {
  std::string want = "[";
  for (const auto& g : storage::ActivityGroups()) {
    const char* pc = g.id == 1 ? "2" : g.id == 3 ? "1" : "0";
    const char* pts = g.id == 1 ? "25" : g.id == 3 ? "12" : "0";
    if (want.size() > 1) want += ",";
    want += std::string("{\"count\":") + pc + ",\"group_name\":\"" + std::string(g.name) +
            "\",\"group_num\":" + std::to_string(g.id) + ",\"points\":" + pts + "}";
  }
  want += "]\n";
  EXPECT_EQ(Call(kGroups).body, want);
  EXPECT_EQ(Call(kGroups, "sAType=2&sFac=3").body, want);
  EXPECT_EQ(Call(std::string(kGroups) + "?sAType=2").body, want);
}

TEST_F(ReportsTest, ReportsNeedCallerAndDoNotTouchStorage) {
  for (const char* path : {kStudents, kFaculty, kGroups}) {
    Response w = Call(path, "", false);
    EXPECT_EQ(w.status, 401) << path;
    EXPECT_EQ(w.body, kUnauthorized) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/data.json"));
}

TEST_F(ReportsTest, StudentInfoScript) {
  Response w = Call("/portfolio/stud.php", "", false);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with("[{\"f_name\":")) << w.body;
  EXPECT_NE(w.body.find(std::string("\"s_fio\":\"") + storage::kDemoStudentFio + "\""),
            std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find("\"gt_id\":\"101\""), std::string::npos) << w.body;

  EXPECT_NE(Call("/portfolio/stud.php?ID=900003", "", false).body.find("\"gt_id\":\"103\""),
            std::string::npos);
  EXPECT_EQ(Call("/portfolio/stud.php?ID=", "", false).body, w.body);
  Response none = Call("/portfolio/stud.php?ID=123", "", false);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
  // A student who is not public is not shown to anonymous callers: as if unknown.
  Response hidden = Call("/portfolio/stud.php?ID=900002", "", false);
  EXPECT_EQ(hidden.status, 200);
  EXPECT_EQ(hidden.body, "[]\n");
}

std::string Rendered(const json::Value& v) { return json::Render(v, json::kReply) + "\n"; }

std::string Message(const std::string& name) {
  return "{\"message\":\"Демо: скрипт " + name + "\"}\n";
}

TEST_F(ReportsTest, ReferenceScriptsByExactName) {
  struct Case {
    const char* label;
    std::string target;
    std::string want;
  };
  const std::string faculties = Rendered(storage::DictList(storage::Faculties()));
  const Case cases[] = {
      {"stipends", "/portfolio/stip.php?ID=5", Rendered(storage::SampleStipends())},
      {"disciplines", "/portfolio/disciplines.php?ID=5", Rendered(storage::SampleDisciplines())},
      {"faculties", "/portfolio/faculty.php", faculties},
      {"faculties one level deeper", "/portfolio/x/faculty.php", faculties},
      {"faculties trailing slash", "/portfolio/faculty.php/", faculties},
      {"education levels", "/portfolio/educ_lvl.php",
       Rendered(storage::DictList(storage::EducationLevels()))},
      {"study forms", "/portfolio/study_form.php",
       Rendered(storage::DictList(storage::StudyForms()))},
      {"account check", "/portfolio/check_ldap_data.php",
       "[{\"code\":\"0\",\"faculty\":\"0\",\"system_admin\":\"0\",\"tutor\":\"0\"}]\n"},
      {"names are case-sensitive", "/portfolio/STIP.PHP", Message("STIP.PHP")},
      {"other page", "/portfolio/index.html", Message("index.html")},
      {"the prefix itself", "/portfolio/", Message("portfolio")},
  };
  for (const Case& c : cases) {
    Response w = Call(c.target, "", false);
    EXPECT_EQ(w.status, 200) << c.label;
    EXPECT_EQ(w.body, c.want) << c.label;
  }
  // Fixed lists in their documented shape.
  EXPECT_TRUE(faculties.starts_with("[{\"id\":1,\"name\":\"")) << faculties;
  EXPECT_NE(faculties.find("},{\"id\":3,\"name\":\""), std::string::npos) << faculties;
  EXPECT_NE(faculties.find("},{\"id\":8,\"name\":\""), std::string::npos) << faculties;
  Response bare = Call("/portfolio", "", false);
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.body, "{\"error\":\"not found\"}\n");
}

TEST_F(ReportsTest, UnloadableDatasetIs500) {
  // A data file that is a symbolic link to itself cannot be examined.
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_symlink("data.json", dir_ / "data/data.json");
  for (const char* path : {kStudents, kFaculty, kGroups, "/portfolio/stud.php"}) {
    Response w = Call(path);
    EXPECT_EQ(w.status, 500) << path;
    EXPECT_TRUE(w.body.starts_with("{\"error\":\"")) << path << ": " << w.body;
  }
  // Scripts that need no data still answer.
  EXPECT_EQ(Call("/portfolio/faculty.php").status, 200);
}

}  // namespace
}  // namespace meritbook::httpapi
