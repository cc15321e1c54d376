#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "httpapi/api.h"
#include "httpapi/message.h"
#include "storage/seed.h"
#include "storage/store.h"
#include "testutil.h"

namespace meritbook::httpapi {
namespace {

constexpr char kSecret[] = "0123456789012345678901234567";
constexpr char kLoginPath[] = "/export2/login.php";
constexpr char kJson[] = "application/json";
constexpr char kForm[] = "application/x-www-form-urlencoded";

// Tokens computed outside this program (see tests/auth/token_test.cc):
//   printf '%s' '<id>|<login>' | basenc --base64url | tr -d '='
//   printf '%s' '<id>|<login>' | openssl dgst -sha256 -hmac '0123456789012345678901234567'
constexpr char kStudentJwt[] = "zyddemo.OTAwMDAxfHN0dWRlbnQ.8c1b417d3fd481b3";
constexpr char kTutorJwt[] = "zyddemo.ODAwMDAxfHR1dG9y.3b87a5e4ede385d5";
constexpr char kAdminJwt[] = "zyddemo.NzAwMDAxfGFkbWlu.ac76012da5c8c974";

constexpr char kRefusal[] = "{\"message\":\"Неверный логин или пароль\"}\n";

config::Config MakeConfig(const testing::TempDir& dir, std::string data_dir = "") {
  config::Config cfg;
  cfg.storage.data_dir = data_dir.empty() ? dir / "data" : data_dir;
  cfg.uploads.base_dir = dir / "uploads";
  cfg.static_dir = dir / "static";
  cfg.token_secret = kSecret;
  cfg.demo_password = "pw";
  return cfg;
}

Response Call(API& api, std::string_view method, std::string_view target,
              std::string_view content_type, std::string_view body) {
  Request r = Request::Make(std::string(method), std::string(target));
  if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
  r.body = std::string(body);
  Response w;
  api.ServeHttp(w, r);
  return w;
}

Response Login(API& api, std::string_view json_body) {
  return Call(api, "POST", kLoginPath, kJson, json_body);
}

// The demo student's name, as the demo dataset has it.
std::string StudentFio() { return storage::SeedData().Users.get().at("900001").VyFio; }

std::string StudentReply() {
  return std::string("{\"jwt\":\"") + kStudentJwt +
         "\",\"message\":\"Авторизация успешна\",\"user\":{\"id\":\"900001\",\"login\":"
         "\"student\",\"fio\":\"" +
         StudentFio() +
         "\",\"code\":\"0\",\"tutor\":\"0\",\"admin\":\"0\",\"faculty\":\"0\",\"type\":"
         "\"student\"}}\n";
}

class LoginTest : public ::testing::Test {
 protected:
  models::User StoredUser(const std::string& vy_id) {
    // A fresh store reads data.json, so this also shows what reached the disk.
    storage::Store fresh(cfg_.storage.data_dir);
    auto snap = fresh.Load();
    EXPECT_TRUE(snap.has_value());
    if (!snap) return {};
    const models::UserMap& users = (*snap)->Users.get();
    auto it = users.find(vy_id);
    EXPECT_NE(it, users.end()) << vy_id;
    return it == users.end() ? models::User{} : it->second;
  }
  models::SessionMap Sessions() {
    auto snap = api_.store().Load();
    EXPECT_TRUE(snap.has_value());
    return snap ? (*snap)->Sessions.get() : models::SessionMap{};
  }
  void SetUser(const models::User& u) {
    ASSERT_TRUE(api_.store().Update([&](models::DataStore& d) -> models::Status {
      d.Users.mut()[u.VyID] = u;
      return models::Ok();
    }));
  }

  testing::TempDir dir_;
  config::Config cfg_ = MakeConfig(dir_);
  API api_{cfg_};
};

TEST_F(LoginTest, ReplyForEachAccountByteForByte) {
  struct Case {
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"login":"student","password":"pw"})", StudentReply()},
      {R"({"login":"tutor","password":"pw"})",
       std::string("{\"jwt\":\"") + kTutorJwt +
           "\",\"message\":\"Авторизация успешна\",\"user\":{\"id\":\"800001\",\"login\":"
           "\"tutor\",\"fio\":\"Петрова Мария Сергеевна\",\"code\":\"4\",\"tutor\":\"3\","
           "\"admin\":\"0\",\"faculty\":\"0\",\"type\":\"employee\"}}\n"},
      {R"({"login":"admin","password":"pw"})",
       std::string("{\"jwt\":\"") + kAdminJwt +
           "\",\"message\":\"Авторизация успешна\",\"user\":{\"id\":\"700001\",\"login\":"
           "\"admin\",\"fio\":\"Администратор системы\",\"code\":\"4\",\"tutor\":\"3\","
           "\"admin\":\"1\",\"faculty\":\"0\",\"type\":\"employee\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response w = Login(api_, c.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body, c.want);
  }
}

TEST_F(LoginTest, LoginNameIsTrimmed) {
  Response w = Login(api_, "{\"login\":\" \\t admin\\n\u00a0\",\"password\":\"pw\"}");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find(std::string("\"jwt\":\"") + kAdminJwt + "\""), std::string::npos);
  EXPECT_NE(w.body.find("\"login\":\"admin\""), std::string::npos) << w.body;
  EXPECT_EQ(Sessions().at(kAdminJwt), (models::Session{"700001", "admin"}));
}

TEST_F(LoginTest, RefusalsAreAllAlike) {
  struct Case {
    const char* name;
    const char* content_type;
    const char* body;
  };
  const Case cases[] = {
      {"capital letter in login", kJson, R"({"login":"Admin","password":"pw"})"},
      {"trailing space in password", kJson, R"({"login":"admin","password":"pw "})"},
      {"leading space in password", kJson, R"({"login":"admin","password":" pw"})"},
      {"password prefix", kJson, R"({"login":"admin","password":"p"})"},
      {"password longer", kJson, R"({"login":"admin","password":"pwx"})"},
      {"wrong password", kJson, R"({"login":"student","password":"PW"})"},
      {"missing password", kJson, R"({"login":"student"})"},
      {"unknown login", kJson, R"({"login":"root","password":"pw"})"},
      {"empty JSON object", kJson, "{}"},
      {"empty body", "", ""},
      {"empty form body", kForm, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = Call(api_, "POST", kLoginPath, c.content_type, c.body);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, kRefusal);
  }
  EXPECT_TRUE(Sessions().empty());
}

TEST(LoginConfigTest, EmptyDemoPasswordLetsNobodyIn) {
  testing::TempDir dir;
  config::Config cfg = MakeConfig(dir);
  cfg.demo_password = "";
  API api(cfg);
  for (const char* body : {R"({"login":"student","password":""})", R"({"login":"admin"})"}) {
    Response w = Login(api, body);
    EXPECT_EQ(w.status, 401) << body;
    EXPECT_EQ(w.body, kRefusal);
  }
}

TEST_F(LoginTest, FirstTutorLoginCreatesTheRecord) {
  auto before = api_.store().Load();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ((*before)->Users.get().count("800001"), 0u);

  ASSERT_EQ(Login(api_, R"({"login":"tutor","password":"pw"})").status, 200);
  models::User want;
  want.VyID = "800001";
  want.VyFio = "Петрова Мария Сергеевна";
  want.Code = "4";
  want.Tutor = "3";
  want.Admin = "0";
  want.Faculty = "0";
  want.Points = 0;
  want.IsPublished = "0";
  want.IsPublic = "0";
  want.Img = "";
  EXPECT_EQ(StoredUser("800001"), want);
}

TEST_F(LoginTest, StudentLoginKeepsPointsFlagsAndAvatar) {
  models::User changed = StoredUser("900001");
  changed.Points = 77;
  changed.IsPublished = "1";
  changed.IsPublic = "1";
  changed.Img = "ava.png";
  changed.VyFio = "Другое Имя Человека";
  changed.Code = "2";
  changed.Admin = "1";
  changed.VyCurs = "4";
  changed.VyGt = "999";
  changed.VyGtName = "";
  SetUser(changed);

  ASSERT_EQ(Login(api_, R"({"login":"student","password":"pw"})").status, 200);
  models::User got = StoredUser("900001");
  EXPECT_EQ(got.Points, 77);
  EXPECT_EQ(got.IsPublished, "1");
  EXPECT_EQ(got.IsPublic, "1");
  EXPECT_EQ(got.Img, "ava.png");
  EXPECT_EQ(got.VyFio, StudentFio());
  EXPECT_EQ(got.Code, "0");
  EXPECT_EQ(got.Admin, "0");
  EXPECT_EQ(got.VyLvl, "1");
  EXPECT_EQ(got.VyForm, "1");
  EXPECT_EQ(got.VyFaculty, "8");
  EXPECT_EQ(got.VyCurs, "3");
  EXPECT_EQ(got.VyGt, "101");
  EXPECT_EQ(got.VyGtName, "09.03.01 ИВТ — ПО СВТ");
}

TEST_F(LoginTest, AdminFlagIsRestored) {
  models::User demoted;
  demoted.VyID = "700001";
  demoted.Code = "4";
  demoted.Tutor = "3";
  demoted.Admin = "0";
  demoted.Faculty = "0";
  demoted.Points = 5;
  demoted.IsPublished = "0";
  demoted.IsPublic = "0";
  SetUser(demoted);

  ASSERT_EQ(Login(api_, R"({"login":"admin","password":"pw"})").status, 200);
  models::User got = StoredUser("700001");
  EXPECT_EQ(got.Admin, "1");
  EXPECT_EQ(got.Points, 5);
}

TEST_F(LoginTest, SameTokenTwiceAndOneSession) {
  Response a = Login(api_, R"({"login":"student","password":"pw"})");
  Response b = Login(api_, R"({"login":"student","password":"pw"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  models::SessionMap s = Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.begin()->first, kStudentJwt);
  EXPECT_EQ(s.begin()->second, (models::Session{"900001", "student"}));
}

TEST_F(LoginTest, JsonFormAndQueryBodiesAllWork) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    const char* content_type;
    const char* body;
  };
  const Case cases[] = {
      {"JSON body", "POST", kLoginPath, kJson, R"({"login":"student","password":"pw"})"},
      {"JSON with charset", "POST", kLoginPath, "application/json; charset=utf-8",
       R"({"password":"pw","login":"student"})"},
      {"URL-encoded body", "POST", kLoginPath, kForm, "login=student&password=pw"},
      {"URL-encoded body, escaped blanks", "POST", kLoginPath, kForm,
       "login=+student%20&password=pw"},
      {"query string of a GET", "GET", std::string(kLoginPath) + "?login=student&password=pw", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = Call(api_, c.method, c.target, c.content_type, c.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, StudentReply());
  }
}

// Root may write anywhere, so unwritable directories are built from things in the way.
TEST(LoginStoreFailureTest, UnwritableDataDirAnswers500WithTheStoreText) {
  testing::TempDir dir;
  // Data path through a regular file: the store cannot even look for data.json.
  testing::WriteFile(dir / "file", "x");
  config::Config cfg = MakeConfig(dir, dir / "file/data");
  API api(cfg);
  models::Status store_err = api.store().Update([](models::DataStore&) { return models::Ok(); });
  ASSERT_FALSE(store_err.has_value());
  ASSERT_FALSE(store_err.error().message.empty());

  Response w = Login(api, R"({"login":"student","password":"pw"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"" + store_err.error().message + "\"}\n");
  // The password is checked before the store is touched.
  EXPECT_EQ(Login(api, R"({"login":"student","password":"x"})").status, 401);
}

TEST(LoginStoreFailureTest, FailedSaveHandsOutNoTokenAndStoresNothing) {
  testing::TempDir dir;
  // The write probe's file name is taken by a directory: the data dir cannot be written.
  std::filesystem::create_directories(dir / "data/.zyd-write-test");
  config::Config cfg = MakeConfig(dir);
  API api(cfg);

  Response w = Login(api, R"({"login":"tutor","password":"pw"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"data dir not writable: " + dir / "data" + "\"}\n");
  auto snap = api.store().Load();
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE((*snap)->Sessions.get().empty());
  EXPECT_EQ((*snap)->Users.get().count("800001"), 0u);
}

}  // namespace
}  // namespace meritbook::httpapi
