// The report endpoints (rating list, statistics) and the "/portfolio/" reference scripts.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "httpapi/api_fixture.h"
#include "httpapi/rating_reply.h"

namespace meritbook::httpapi {
namespace {

constexpr char kStudents[] = "/export/get-students.php";
constexpr char kFaculty[] = "/export/get-statsFaculty.php";
constexpr char kGroups[] = "/export/get-statsCrGroup.php";
// The newline belongs to the expected value: reply bodies are compared whole, and here they end
// with one.
constexpr char kUnauthorized[] = "{\"error\":\"Unauthorized\"}\n";
// The display names of faculties 3 and 8, as the faculty list holds them.
constexpr char kFaculty3[] = "Педагогический институт";
constexpr char kFaculty8[] = "Институт информационных технологий";

// Sends the report requests through the inherited Fetch and compares replies with the fixture's
// dataset, in which three students hold 45, 25 and 12 points. The expected figures depend on one
// another: the two faculty totals, 70 and 12, are sums of those ratings, so a change to the
// dataset has to be carried through several tests.
class ReportsTest : public test_support::APITest {
 protected:
  // Call sends a request with an URL-encoded body, signed in as a student unless `signed_in`
  // is false.
  http::Response Call(const std::string& target, const std::string& body = "",
                      bool signed_in = true) {
    // The last argument is the id of the user who makes the request; nullopt sends it anonymously.
    // Tests that need another user call Fetch directly.
    return Fetch(target, body, signed_in ? std::optional<std::string>("900002") : std::nullopt);
  }

  // Ranked reads a rating reply as (vy_id, points) pairs, in order.
  std::vector<std::pair<std::string, int64_t>> Ranked(const std::string& body) {
    std::vector<std::pair<std::string, int64_t>> out;
    simdjson::dom::array rows;
    // EXPECT is used and not ASSERT because an ASSERT macro returns without a value, which does
    // not compile in a function that returns a vector.
    EXPECT_EQ(parser_.parse(body).get(rows), simdjson::SUCCESS) << body;
    for (simdjson::dom::element row : rows) {
      std::string_view id;
      int64_t points = 0;
      // Fields are looked up by key, so Ranked says nothing about their order in the object; the
      // tests that care about it compare the text of the body.
      EXPECT_EQ(row["vy_id"].get(id), simdjson::SUCCESS);
      // Reading into an int64_t demands a JSON number: points sent as the string "45" would be a
      // type error here, not a conversion.
      EXPECT_EQ(row["points"].get(points), simdjson::SUCCESS);
      // The id is copied because the string_view points into the parser's own buffer, which the
      // next parse reuses. Tests compare lists from several calls, so the result must not depend
      // on the parser.
      out.emplace_back(std::string(id), points);
    }
    return out;
  }

  // Owns the memory behind the parsed document. The array and elements in Ranked are views into
  // it, valid until the next parse, so the parser has to outlive the loop over them.
  simdjson::dom::parser parser_;
};

using Rows = std::vector<std::pair<std::string, int64_t>>;

// Supplies the parameter values that the TEST_P cases of this fixture run with. A fixture derived
// from this one needs a line of its own, as GoogleTest instantiates suites by name.
MERITBOOK_ON_EVERY_STORE(ReportsTest);

// The same field is sent once in the query and once in the body. In the query, sLvl=2 changes
// nothing and all three students come back; in the body it leaves 900003 alone.
TEST_P(ReportsTest, RatingFiltersComeFromTheBodyOnly) {
  // Highest points first. Ranked keeps the order of the reply, so comparing with this list checks
  // the sorting as well as the values.
  const Rows all = {{"900003", 45}, {"900001", 25}, {"900002", 12}};
  http::Response w = Call(kStudents);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Ranked(w.body), all);
  // Pins what Ranked cannot see: the order of the keys, and that points is a number while vy_curs
  // and vy_faculty are strings.
  EXPECT_TRUE(w.body.starts_with("[{\"points\":45,\"vy_curs\":\"1\",\"vy_faculty\":\"8\","))
      << w.body;

  EXPECT_EQ(Ranked(Call(std::string(kStudents) + "?sLvl=2").body), all);
  EXPECT_EQ(Ranked(Call(kStudents, "sLvl=2").body), (Rows{{"900003", 45}}));
  EXPECT_EQ(Ranked(Call(kStudents, "sAType=2").body), Rows{});
  // Parsing accepts any spacing, so the raw body is checked too: a filter that matches nobody
  // gives an empty array and a newline, not null or an error.
  EXPECT_EQ(Call(kStudents, "sAType=2").body, "[]\n");
}

// Asks for the rating before and after a write and mixes filtered with unfiltered requests, so
// that a reply kept from an earlier call, or from a call with another filter, would show up as a
// wrong list.
TEST_P(ReportsTest, RatingFollowsEveryChangeOfTheDataset) {
  const Rows all = {{"900003", 45}, {"900001", 25}, {"900002", 12}};
  EXPECT_EQ(Ranked(Call(kStudents).body), all);
  EXPECT_EQ(Ranked(Call(kStudents).body), all) << "the same again";
  // The callback changes the dataset in place through mut() and returns Ok to have the change
  // accepted. ASSERT stops the test if the write fails, since the lists below presuppose it.
  ASSERT_TRUE(api_->store().Update([](models::DataStore& d) {
    d.Users.mut()["900001"].IsPublished = "0";
    return models::Ok();
  }));
  const Rows published = {{"900003", 45}, {"900002", 12}};
  EXPECT_EQ(Ranked(Call(kStudents).body), published);
  EXPECT_EQ(Ranked(Call(kStudents, "sLvl=2").body), (Rows{{"900003", 45}}));
  // Repeated after the filtered call: the list narrowed to 900003 must not come back for a request
  // without filters.
  EXPECT_EQ(Ranked(Call(kStudents).body), published);
}

// Totals follow from the rating: faculty 8 has 900003 and 900001, 45 + 25 = 70 points for a count
// of 2, and faculty 3 has 900002 with 12. Faculty 3 comes first although its name sorts after that
// of faculty 8 and its total is smaller, so the order is neither alphabetical nor by highest
// points.
TEST_P(ReportsTest, FacultyStatistics) {
  const std::string f3(kFaculty3);
  const std::string f8(kFaculty8);
  http::Response w = Call(kFaculty);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[{\"count\":1,\"faculty\":\"" + f3 +
                        "\",\"points\":12},{\"count\":2,\"faculty\":\"" + f8 +
                        "\",\"points\":70}]\n");
  // Body filters apply, query fields do not.
  EXPECT_EQ(Call(kFaculty, "sFac=3").body,
            "[{\"count\":1,\"faculty\":\"" + f3 + "\",\"points\":12}]\n");
  // Compared with the unfiltered reply above, so a query field that took effect would drop faculty
  // 8 and fail here.
  EXPECT_EQ(Call(std::string(kFaculty) + "?sFac=3").body, w.body);
}

// The points add up to 25 + 12 = 37, not to the rating's 82, so the two reports cannot be checked
// against each other. Groups without documents stay in the list with zeros.
TEST_P(ReportsTest, GroupStatisticsIgnoreFields) {
  // Every group, those without documents too, in the order of their numbers.
  const std::string want =
      R"([{"count":2,"group_name":"Учебная","group_num":1,"points":25},)"
      R"({"count":0,"group_name":"Научно-исследовательская","group_num":2,"points":0},)"
      R"({"count":1,"group_name":"Общественная","group_num":3,"points":12},)"
      R"({"count":0,"group_name":"Культурно-творческая","group_num":4,"points":0},)"
      R"({"count":0,"group_name":"Спортивная","group_num":5,"points":0},)"
      R"({"count":0,"group_name":"Практика и профессиональный опыт","group_num":6,"points":0},)"
      R"({"count":0,"group_name":"Дополнительное образование","group_num":7,"points":0}])"
      "\n";
  EXPECT_EQ(Call(kGroups).body, want);
  // Both fields do work elsewhere: sAType=2 empties the rating and sFac=3 narrows the faculty
  // statistics. Here the reply must stay byte for byte the same.
  EXPECT_EQ(Call(kGroups, "sAType=2&sFac=3").body, want);
  EXPECT_EQ(Call(std::string(kGroups) + "?sAType=2").body, want);
}

TEST_P(ReportsTest, ReportsNeedCallerAndDoNotTouchStorage) {
  for (const char* path : {kStudents, kFaculty, kGroups}) {
    http::Response w = Call(path, "", false);
    EXPECT_EQ(w.status, 401) << path;
    EXPECT_EQ(w.body, kUnauthorized) << path;
  }
  // The requests made so far were all refused, so a data file found here would have been created
  // by a refused request.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/data.json"));
}

// These calls are anonymous. Without an ID the script answers for the student whose gt_id is 101,
// and an empty ID counts as no ID, while an ID that matches nobody gives an empty array with
// status 200, not 404.
TEST_P(ReportsTest, StudentInfoScript) {
  http::Response w = Call("/portfolio/stud.php", "", false);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with("[{\"f_name\":")) << w.body;
  EXPECT_NE(w.body.find("\"s_fio\":\"Иванов Иван Иванович\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"gt_id\":\"101\""), std::string::npos) << w.body;

  EXPECT_NE(Call("/portfolio/stud.php?ID=900003", "", false).body.find("\"gt_id\":\"103\""),
            std::string::npos);
  // Equality with the first reply shows that "ID=" falls back to the default student and is not
  // looked up as an empty id.
  EXPECT_EQ(Call("/portfolio/stud.php?ID=", "", false).body, w.body);
  http::Response none = Call("/portfolio/stud.php?ID=123", "", false);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
  // A student who is not public is not shown to anonymous callers: as if unknown.
  http::Response hidden = Call("/portfolio/stud.php?ID=900002", "", false);
  EXPECT_EQ(hidden.status, 200);
  EXPECT_EQ(hidden.body, "[]\n");
}

// Builds the reply expected for a name that no script answers to. The name goes in unescaped,
// which suits the plain names used below; one with a quote or backslash would need escaping.
std::string Message(const std::string& name) {
  return "{\"message\":\"Демо: скрипт " + name + "\"}\n";
}

// The script is chosen by the last non-empty segment of the path: "/portfolio/x/faculty.php" and
// "/portfolio/faculty.php/" both give the faculty list, and "/portfolio/" leaves "portfolio" as
// the name. An unmatched name still answers 200, with a message that repeats it in its original
// case.
TEST_P(ReportsTest, ReferenceScriptsByExactName) {
  struct Case {
    const char* label;
    std::string target;
    std::string want;
  };
  const std::string faculties = R"([{"id":1,"name":"Институт естественных наук и математики"},)"
                                R"({"id":3,"name":"Педагогический институт"},)"
                                R"({"id":8,"name":"Институт информационных технологий"}])"
                                "\n";
  const Case cases[] = {
      {"stipends", "/portfolio/stip.php?ID=5",
       R"([{"status":"Назначена","type":"Стипендия академическая"},)"
       R"({"status":"Не назначена","type":"Социальная поддержка"}])"
       "\n"},
      {"disciplines", "/portfolio/disciplines.php?ID=5",
       R"([{"discipline":"Математический анализ","mark":"5","semester":"1"},)"
       R"({"discipline":"Программирование","mark":"5","semester":"2"},)"
       R"({"discipline":"Базы данных","mark":"4","semester":"3"}])"
       "\n"},
      {"faculties", "/portfolio/faculty.php", faculties},
      {"faculties one level deeper", "/portfolio/x/faculty.php", faculties},
      {"faculties trailing slash", "/portfolio/faculty.php/", faculties},
      {"education levels", "/portfolio/educ_lvl.php",
       R"([{"id":1,"name":"Бакалавриат"},{"id":2,"name":"Магистратура"},)"
       R"({"id":3,"name":"Специалитет"}])"
       "\n"},
      {"study forms", "/portfolio/study_form.php",
       R"([{"id":1,"name":"Очная"},{"id":2,"name":"Заочная"}])"
       "\n"},
      {"account check", "/portfolio/check_ldap_data.php",
       "[{\"code\":\"0\",\"faculty\":\"0\",\"system_admin\":\"0\",\"tutor\":\"0\"}]\n"},
      {"names are case-sensitive", "/portfolio/STIP.PHP", Message("STIP.PHP")},
      {"other page", "/portfolio/index.html", Message("index.html")},
      {"the prefix itself", "/portfolio/", Message("portfolio")},
  };
  for (const Case& c : cases) {
    http::Response w = Call(c.target, "", false);
    EXPECT_EQ(w.status, 200) << c.label;
    EXPECT_EQ(w.body, c.want) << c.label;
  }
  // Without its final slash the path is outside the "/portfolio/" prefix, so it gets the general
  // 404 and not the message reply.
  http::Response bare = Call("/portfolio", "", false);
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.body, "{\"error\":\"not found\"}\n");
}

// A university's own lists from the configuration take the built-in ones' place everywhere a
// code is named, in the order given.
class ConfiguredDictionariesTest : public ReportsTest {
 protected:
  void Configure(config::Config& c) override {
    // The codes run 8, 5, 3 so that a list sorted by code would be noticed, and the names differ
    // from the built-in ones so that a leftover built-in name would be too.
    c.dictionaries.faculties = {{8, "ИТ-институт"}, {5, "Новый факультет"}, {3, "Педфак"}};
    // Level 2 is left out on purpose: 900003 has it, which exercises the fallback. The entry with
    // id 1 stands second, so taking the first entry of the list instead would give a different
    // name.
    c.dictionaries.levels = {{3, "Специалитет"}, {1, "Бакалавры"}};
    c.dictionaries.forms = {{2, "Заочно"}, {1, "Очно"}};
  }
};

MERITBOOK_ON_EVERY_STORE(ConfiguredDictionariesTest);

// Checks that one configuration reaches the script lists, both forms of the statistics, the
// student information, the rating's spreadsheet and the portfolio view.
TEST_P(ConfiguredDictionariesTest, ConfiguredListsNameEveryCode) {
  struct Case {
    const char* label;
    std::string target;
    std::string body;
    bool signed_in;
    std::string want;
  };
  // Faculty 5 has no students and so is missing from the statistics, which also keep 3 before 8
  // whatever the list's order. The spreadsheet starts with the UTF-8 byte order mark, ends its
  // lines with CRLF and puts points before the count. The student entry uses the raw-string
  // delimiter j because its text contains a parenthesis followed by a quote, which would end a
  // plain R"( literal early.
  const Case cases[] = {
      {"faculty list in the order given", "/portfolio/faculty.php", "", false,
       R"([{"id":8,"name":"ИТ-институт"},{"id":5,"name":"Новый факультет"},)"
       R"({"id":3,"name":"Педфак"}])"
       "\n"},
      {"levels", "/portfolio/educ_lvl.php", "", false,
       R"([{"id":3,"name":"Специалитет"},{"id":1,"name":"Бакалавры"}])"
       "\n"},
      {"forms", "/portfolio/study_form.php", "", false,
       R"([{"id":2,"name":"Заочно"},{"id":1,"name":"Очно"}])"
       "\n"},
      {"faculty statistics", kFaculty, "", true,
       "[{\"count\":1,\"faculty\":\"Педфак\",\"points\":12},"
       "{\"count\":2,\"faculty\":\"ИТ-институт\",\"points\":70}]\n"},
      {"faculty statistics as a spreadsheet", kFaculty, "format=csv", true,
       "\xEF\xBB\xBFФакультет,Баллы,Студентов\r\nПедфак,12,1\r\nИТ-институт,70,2\r\n"},
      {"student information", "/portfolio/stud.php?ID=900003", "", false,
       // Level 2 is not in the list: the entry with id 1 stands in, as for the built-in list.
       R"j([{"f_name":"ИТ-институт","gt_id":"103","gt_name":"09.04.01 Информатика (магистратура)",)j"
       R"j("kurs":"1","s_fio":"Сидоров Алексей Николаевич","sel_name":"Бакалавры",)j"
       R"j("study_form_name":"Заочно"}])j"
       "\n"},
  };
  for (const Case& c : cases) {
    http::Response w = Call(c.target, c.body, c.signed_in);
    EXPECT_EQ(w.status, 200) << c.label;
    EXPECT_EQ(w.body, c.want) << c.label;
  }
  // The rating's spreadsheet and the portfolio view name the codes alike.
  const std::string rating = Call(kStudents, "format=csv").body;
  EXPECT_NE(rating.find("Бакалавры,Очно,ИТ-институт"), std::string::npos) << rating;
  // Fetch is called directly because Call can sign in as 900002 only, and this view is wanted for
  // 900001, whose faculty and level have configured names.
  const std::string view = Fetch("/export2/portfolio.php", "", "900001").body;
  EXPECT_NE(view.find("\"f_name\":\"ИТ-институт\""), std::string::npos) << view;
  EXPECT_NE(view.find("\"sel_name\":\"Бакалавры\""), std::string::npos) << view;
}

// Applies to the file store alone, since the fault is made in the file system; with another store
// the test is skipped.
TEST_P(ReportsTest, UnloadableDatasetIs500) {
  if (!OnFileStore()) GTEST_SKIP() << "a fault of the data file";
  // A data file that is a symbolic link to itself cannot be examined.
  std::filesystem::create_directories(dir_ / "data");
  // A relative link target is resolved from the link's own directory, so "data.json" leads back to
  // itself. create_symlink throws if the name exists, so this has to come before anything writes
  // the data file.
  std::filesystem::create_symlink("data.json", dir_ / "data/data.json");
  for (const char* path : {kStudents, kFaculty, kGroups, "/portfolio/stud.php"}) {
    // Signed in by default, so the reports get past the check for a caller and the status shows
    // the failed load, not a 401.
    http::Response w = Call(path);
    EXPECT_EQ(w.status, 500) << path;
    EXPECT_TRUE(w.body.starts_with("{\"error\":\"")) << path << ": " << w.body;
  }
  // Scripts that need no data still answer.
  EXPECT_EQ(Call("/portfolio/faculty.php").status, 200);
}

// Tests the rendering functions directly, without a store or a request; the newline seen in HTTP
// bodies is not part of what Render gives here.
TEST(RatingJsonTest, RowsWithSortedKeys) {
  EXPECT_EQ(json::Render(RatingJson({}), json::kReply), "[]");
  // The row is filled by position: id, name, level, form, faculty, course, gt, gt name, points.
  // Swapping two string members of RatingRow would still compile, and distinct values make this
  // test catch it. An empty level stays as "", negative points are kept, and "<n&>" must come out
  // without HTML escaping.
  EXPECT_EQ(
      json::Render(RatingJson({portfolio::RatingRow{"1", "Ф", "", "2", "8", "3", "g", "<n&>", -4}}),
                   json::kReply),
      R"([{"points":-4,"vy_curs":"3","vy_faculty":"8","vy_fio":"Ф","vy_form":"2",)"
      R"("vy_gt":"g","vy_gt_name":"<n&>","vy_id":"1","vy_lvl":""}])");
  // By position again: name, points 3, count 1. The keys come out sorted, so count is printed
  // first.
  EXPECT_EQ(json::Render(FacultyStatsJson({{"x", 3, 1}}), json::kReply),
            R"([{"count":1,"faculty":"x","points":3}])");
  EXPECT_EQ(json::Render(FacultyStatsJson({}), json::kReply), "[]");
  EXPECT_EQ(json::Render(GroupStatsJson({{2, "g", 5, 1}}), json::kReply),
            R"([{"count":1,"group_name":"g","group_num":2,"points":5}])");
}

}  // namespace
}  // namespace meritbook::httpapi
