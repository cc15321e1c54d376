// The sign-in endpoint: its replies, its refusals, and the records and sessions it stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/sessions.h"
#include "httpapi/api_fixture.h"
#include "storage/store.h"

namespace meritbook::httpapi {
namespace {

// The name and password go to this path, as a POST body in the tests below or, in one case, as the
// query string of a GET.
constexpr char kLoginPath[] = "/export2/login.php";
constexpr char kJson[] = "application/json";
using meritbook::test_support::kFormType;

// Every login hands out a new random token: replies are compared with it written as {T}.
constexpr char kToken[] = "{T}";

// An unknown name, a wrong password and an empty request are each compared with this same text, so
// a caller cannot learn from the reply which part was wrong. The closing newline belongs to the
// body.
constexpr char kRefusal[] = "{\"message\":\"Неверный логин или пароль\"}\n";

constexpr char kStudentFio[] = "Иванов Иван Иванович";

// TokenOf: the "jwt" member of a login reply.
std::string TokenOf(const std::string& body) {
  // The key is 8 characters long, so in {"jwt":"abc","message":... the token starts at offset 8,
  // the next quote is at 11, and the substring has 11 - 8 = 3 characters.
  constexpr std::string_view kKey = "{\"jwt\":\"";
  // A refusal starts with "message" and has no token. The empty string then stands for "no token",
  // which WithoutToken relies on.
  if (!body.starts_with(kKey)) return "";
  const size_t end = body.find('"', kKey.size());
  return end == std::string::npos ? "" : body.substr(kKey.size(), end - kKey.size());
}

// WithoutToken writes a login reply's token as {T}, once it has checked its form: 256 bits
// as unpadded URL-safe Base64, nothing of the signed form.
std::string WithoutToken(const std::string& body) {
  const std::string t = TokenOf(body);
  // A body without a token is returned as it came, so the caller's comparison fails and prints the
  // real reply.
  if (t.empty()) return body;
  // 256 bits at 6 bits a character need 42.7 characters, rounded up to 43 with the padding left
  // out.
  EXPECT_EQ(t.size(), 43u) << t;
  // The permitted set has no dot and no '=', so neither a dotted signed token nor a padded one
  // passes.
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << t;
  std::string out = body;
  // This replaces the first occurrence, which is the "jwt" member because it opens the body.
  out.replace(out.find(t), t.size(), kToken);
  return out;
}

// The whole reply expected for the demo student, in the form WithoutToken leaves it. Numbers such
// as the id and the flags are written as JSON strings, and the body ends in a newline.
std::string StudentReply() {
  return std::string("{\"jwt\":\"") + kToken +
         "\",\"message\":\"Авторизация успешна\",\"user\":{\"id\":\"900001\",\"login\":"
         "\"student\",\"fio\":\"" +
         kStudentFio +
         "\",\"code\":\"0\",\"tutor\":\"0\",\"admin\":\"0\",\"faculty\":\"0\",\"type\":"
         "\"student\"}}\n";
}

class LoginTest : public test_support::APITest {
 protected:
  // The missing caller means that no session token goes with the request, as is usual for someone
  // who is not signed in yet.
  http::Response Login(const std::string& json_body) {
    return Call("POST", kLoginPath, std::nullopt, json_body, kJson);
  }

  models::User StoredUser(const std::string& vy_id) {
    // A fresh store reads what was stored, so this also shows what reached the disk.
    auto fresh = FreshStore();
    auto snap = fresh->Load();
    // GoogleTest's ASSERT macros work only in functions returning void, so a failure is recorded
    // with EXPECT and an empty user is returned to let the test finish.
    EXPECT_TRUE(snap.has_value());
    if (!snap) return {};
    // This reference and the iterator below point into the snapshot, so `snap` has to outlive
    // both. The caller gets a copy of the record.
    const models::UserMap& users = (*snap)->Users.get();
    auto it = users.find(vy_id);
    EXPECT_NE(it, users.end()) << vy_id;
    return it == users.end() ? models::User{} : it->second;
  }
  // LoginFrom: a JSON sign-in from client address `client`, as the server resolves it.
  http::Response LoginFrom(const std::string& client, const std::string& login,
                           const std::string& password) {
    http::Request r = NewRequest("POST", kLoginPath);
    r.client = client;
    r.headers.Add("Content-Type", kJson);
    // The values are pasted in without JSON escaping, so callers must not pass a quote or a
    // backslash.
    r.body = "{\"login\":\"" + login + "\",\"password\":\"" + password + "\"}";
    return Serve(r);
  }

  // The map is returned by value: it shows the sessions at the moment of the call and has to be
  // fetched again after another login.
  models::SessionMap Sessions() { return Snap()->Sessions.get(); }
  // Puts the whole record in place of the stored one under its own VyID, so fields the caller
  // leaves unset lose their stored values. A failed ASSERT here ends SetUser but not the test that
  // called it.
  void SetUser(const models::User& u) {
    ASSERT_TRUE(api_->store().Update([&](models::DataStore& d) -> models::Status {
      d.Users.mut()[u.VyID] = u;
      return models::Ok();
    }));
  }
};

using LoginConfigTest = LoginTest;
// The alias shares the fixture but gives its tests a suite name of their own. GoogleTest
// instantiates parameterised tests by suite name, so each suite needs its own line like this one.
MERITBOOK_ON_EVERY_STORE(LoginConfigTest);
// Failures of the data directory: the file store's.
using LoginStoreFailureTest = LoginTest;
// These tests put obstacles into the data directory, so they run on the file store alone.
MERITBOOK_ON_FILE_STORE(LoginStoreFailureTest);

MERITBOOK_ON_EVERY_STORE(LoginTest);

// Comparing entire bodies also fixes the order of the members and the quoting of numbers. The
// three accounts differ in rights: the student has "tutor" and "admin" at 0, the tutor has 3 and
// 0, and the admin has 3 and 1.
TEST_P(LoginTest, ReplyForEachAccountByteForByte) {
  struct Case {
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"login":"student","password":"pw"})", StudentReply()},
      {R"({"login":"tutor","password":"pw"})",
       std::string("{\"jwt\":\"") + kToken +
           "\",\"message\":\"Авторизация успешна\",\"user\":{\"id\":\"800001\",\"login\":"
           "\"tutor\",\"fio\":\"Петрова Мария Сергеевна\",\"code\":\"4\",\"tutor\":\"3\","
           "\"admin\":\"0\",\"faculty\":\"0\",\"type\":\"employee\"}}\n"},
      {R"({"login":"admin","password":"pw"})",
       std::string("{\"jwt\":\"") + kToken +
           "\",\"message\":\"Авторизация успешна\",\"user\":{\"id\":\"700001\",\"login\":"
           "\"admin\",\"fio\":\"Администратор системы\",\"code\":\"4\",\"tutor\":\"3\","
           "\"admin\":\"1\",\"faculty\":\"0\",\"type\":\"employee\"}}\n"},
  };
  for (const Case& c : cases) {
    // Names the request in any failure message, since the checks below are the same lines for each
    // row.
    SCOPED_TRACE(c.body);
    http::Response w = Login(c.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(WithoutToken(w.body), c.want);
  }
}

// The doubled backslashes reach the server as the JSON escapes \t and \n, while the no-break space
// is sent as a raw character. All of them have to be trimmed, and the name is stored in the
// session without them.
TEST_P(LoginTest, LoginNameIsTrimmed) {
  http::Response w = Login("{\"login\":\" \\t admin\\n\u00a0\",\"password\":\"pw\"}");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"login\":\"admin\""), std::string::npos) << w.body;
  // The session is copied out because Sessions() returns a temporary map, and a reference into it
  // would dangle after this statement. at() throws, and so fails the test, when the token's digest
  // is not a key.
  const models::Session s = Sessions().at(auth::SessionKeyOf(TokenOf(w.body)));
  EXPECT_EQ(s.VyID, "700001");
  EXPECT_EQ(s.Login, "admin");
}

TEST_P(LoginTest, RefusalsAreAllAlike) {
  struct Case {
    const char* name;
    const char* content_type;
    const char* body;
  };
  // The name is compared with its case and the password without trimming. Four rows fail under
  // "admin" on one server. GuessingPausesOnlyThatAddressWithThatName shows that a fifth failure of
  // a name starts a pause, so two more such rows could get 429 in place of 401 for the second of
  // them.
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
      {"empty form body", kFormType, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Call("POST", kLoginPath, std::nullopt, c.body, c.content_type);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, kRefusal);
  }
  // No refused attempt may leave a session behind.
  EXPECT_TRUE(Sessions().empty());
}

// With the configured password empty, a request that sends "" would match it on a plain
// comparison. An empty and a missing password must both be refused all the same.
TEST_P(LoginConfigTest, EmptyDemoPasswordLetsNobodyIn) {
  cfg_.demo_password = "";
  for (const char* body : {R"({"login":"student","password":""})", R"({"login":"admin"})"}) {
    http::Response w = Login(body);
    EXPECT_EQ(w.status, 401) << body;
    EXPECT_EQ(w.body, kRefusal);
  }
}

TEST_P(LoginTest, FirstTutorLoginCreatesTheRecord) {
  auto before = api_->store().Load();
  ASSERT_TRUE(before.has_value());
  // The demo data must not hold the tutor yet, or the record found after the login would not prove
  // that the login made it.
  ASSERT_EQ((*before)->Users.get().count("800001"), 0u);

  ASSERT_EQ(Login(R"({"login":"tutor","password":"pw"})").status, 200);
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
  // The whole record is compared, so a field not set in `want` has to be stored with its default
  // value.
  EXPECT_EQ(StoredUser("800001"), want);
}

// A login brings the stored record back in line with the account but keeps what belongs to the
// user. Points, both flags and the avatar survive, while the name, rights and study data changed
// here are overwritten.
TEST_P(LoginTest, StudentLoginKeepsPointsFlagsAndAvatar) {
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
  // The emptied group name tests that a blank is filled in again, as a differing value is.
  changed.VyGtName = "";
  SetUser(changed);

  ASSERT_EQ(Login(R"({"login":"student","password":"pw"})").status, 200);
  models::User got = StoredUser("900001");
  EXPECT_EQ(got.Points, 77);
  EXPECT_EQ(got.IsPublished, "1");
  EXPECT_EQ(got.IsPublic, "1");
  EXPECT_EQ(got.Img, "ava.png");
  // From here on the expected values are the account's own: "Admin" falls from "1" back to "0" and
  // "VyCurs" returns from "4" to "3".
  EXPECT_EQ(got.VyFio, kStudentFio);
  EXPECT_EQ(got.Code, "0");
  EXPECT_EQ(got.Admin, "0");
  EXPECT_EQ(got.VyLvl, "1");
  EXPECT_EQ(got.VyForm, "1");
  EXPECT_EQ(got.VyFaculty, "8");
  EXPECT_EQ(got.VyCurs, "3");
  EXPECT_EQ(got.VyGt, "101");
  EXPECT_EQ(got.VyGtName, "09.03.01 ИВТ — ПО СВТ");
}

// The same rule for an admin whose stored flag was taken away: the login sets "Admin" from "0" to
// "1" and leaves the 5 points alone.
TEST_P(LoginTest, AdminFlagIsRestored) {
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

  ASSERT_EQ(Login(R"({"login":"admin","password":"pw"})").status, 200);
  models::User got = StoredUser("700001");
  EXPECT_EQ(got.Admin, "1");
  EXPECT_EQ(got.Points, 5);
}

// A second login neither reuses nor ends the first one. The replies differ in the token alone, and
// two sessions stay usable side by side.
TEST_P(LoginTest, EachLoginIsASessionOfItsOwn) {
  http::Response a = Login(R"({"login":"student","password":"pw"})");
  http::Response b = Login(R"({"login":"student","password":"pw"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(WithoutToken(a.body), WithoutToken(b.body));
  EXPECT_NE(TokenOf(a.body), TokenOf(b.body));
  models::SessionMap s = Sessions();
  ASSERT_EQ(s.size(), 2u);
  for (const std::string& token : {TokenOf(a.body), TokenOf(b.body)}) {
    SCOPED_TRACE(token);
    // Kept under the token's digest, never under the token.
    EXPECT_EQ(s.count(token), 0u);
    ASSERT_EQ(s.count(auth::SessionKeyOf(token)), 1u);
    // This reference stays valid because `s` is a named copy that lives to the end of the test.
    const models::Session& got = s.at(auth::SessionKeyOf(token));
    EXPECT_EQ(got.VyID, "900001");
    EXPECT_EQ(got.Login, "student");
    EXPECT_FALSE(got.Created.empty());
    // Both sign their holder in.
    http::Request r = http::Request::Make("GET", "/export2/sessions.php");
    // The header is written by hand so that the request carries the very token from the login
    // reply.
    r.headers.Add("Authorization", "Bearer " + token);
    EXPECT_EQ(Serve(r).status, 200);
  }
}

TEST_P(LoginTest, JsonFormAndQueryBodiesAllWork) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    const char* content_type;
    const char* body;
  };
  // Each row must give the same reply, whatever the encoding. In the row with escaped blanks,
  // "+student%20" decodes to " student " and is then trimmed to "student". The JSON rows also
  // differ in the order of their members.
  const Case cases[] = {
      {"JSON body", "POST", kLoginPath, kJson, R"({"login":"student","password":"pw"})"},
      {"JSON with charset", "POST", kLoginPath, "application/json; charset=utf-8",
       R"({"password":"pw","login":"student"})"},
      {"URL-encoded body", "POST", kLoginPath, kFormType, "login=student&password=pw"},
      {"URL-encoded body, escaped blanks", "POST", kLoginPath, kFormType,
       "login=+student%20&password=pw"},
      {"query string of a GET", "GET", std::string(kLoginPath) + "?login=student&password=pw", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Call(c.method, c.target, std::nullopt, c.body, c.content_type);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(WithoutToken(w.body), StudentReply());
  }
}

// The two addresses come from ranges reserved for documentation, so they belong to no real host.
constexpr char kGuesser[] = "203.0.113.7";
constexpr char kOwner[] = "198.51.100.1";

// Sign-ins in order, each with the reply it gets.
struct SignInStep {
  const char* label;
  const char* client;
  // This is a std::string because one test builds its names at run time, and a plain pointer to
  // such a name would dangle once the step is stored.
  std::string login;
  const char* password;
  int status;
  const char* retry_after;  // nullptr: none
};

// Sends the steps in order to one server, so each reply depends on the failures counted before it.
// `send` decides how a step becomes a request.
void ExpectReplies(const std::vector<SignInStep>& steps,
                   const std::function<http::Response(const SignInStep&)>& send) {
  for (const SignInStep& step : steps) {
    SCOPED_TRACE(step.label);
    http::Response w = send(step);
    EXPECT_EQ(w.status, step.status);
    if (step.retry_after == nullptr) {
      // Get returns an empty string for a header that is absent, so this checks that no wait is
      // announced.
      EXPECT_EQ(w.headers.Get("Retry-After"), "");
      continue;
    }
    EXPECT_EQ(w.headers.Get("Retry-After"), step.retry_after);
    // The text repeats the seconds of the header: "2" there gives "try again in 2 s" here.
    EXPECT_EQ(w.body, std::string("{\"error\":\"Too many sign-in attempts; try again in ") +
                          step.retry_after + " s\"}\n");
  }
}

// The fifth wrong password pauses that address's sign-ins with that name for 2 s, right
// password or not; nobody else is held up. Each event is logged without its password.
TEST_P(LoginTest, GuessingPausesOnlyThatAddressWithThatName) {
  std::vector<SignInStep> steps;
  for (int i = 1; i <= 5; ++i) {
    // Attempts 1, 3 and 5 send "guess-odd" and the others "guess-even". The fifth still gets 401,
    // as the pause starts with the attempt after it. Both passwords begin with "guess-", which the
    // log is searched for at the end.
    steps.push_back(
        {"wrong password", kGuesser, "admin", i % 2 ? "guess-odd" : "guess-even", 401, nullptr});
  }
  // The paused steps have to follow at once, since the reply is expected to announce the full 2 s.
  // The name with blanks around it counts as "admin", so padding does not get round the pause.
  steps.insert(
      steps.end(),
      {
          {"the right password, paused", kGuesser, "admin", "pw", 429, "2"},
          {"the same name with blanks around it", kGuesser, " admin ", "guess-odd", 429, "2"},
          {"its owner from another address", kOwner, "admin", "pw", 200, nullptr},
          {"the same address with another name", kGuesser, "student", "pw", 200, nullptr},
      });
  ::testing::internal::CaptureStderr();
  ExpectReplies(steps,
                [&](const SignInStep& s) { return LoginFrom(s.client, s.login, s.password); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The first line ends right after "refused", so it matches attempts before the fifth and cannot
  // match the line that announces the pause.
  for (const std::string line : {
           "login: \"admin\" from 203.0.113.7: refused\n",
           "login: \"admin\" from 203.0.113.7: refused; paused for 2 s\n",
           "login: \"admin\" from 198.51.100.1: signed in\n",
           "login: \"student\" from 203.0.113.7: signed in\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  // No part of a tried password may reach the log, whether the attempt was refused or paused.
  EXPECT_EQ(log.find("guess-"), std::string::npos) << log;
}

// One address trying many names is paused at ten times the count, whatever the name.
TEST_P(LoginTest, OneAddressTryingManyNamesIsPausedAtTenTimesTheCount) {
  std::vector<SignInStep> steps;
  // 13 names in turn: none fails five times.
  for (int i = 0; i < 50; ++i) {
    // 50 is ten times the limit of 5. Spread over 13 names, that is four failures each for user0
    // to user10 and three each for user11 and user12, so no single name causes the pause.
    steps.push_back(
        {"wrong password", kGuesser, "user" + std::to_string(i % 13), "x", 401, nullptr});
  }
  // "student" has not failed once, so its 429 comes from the count kept for the address. The other
  // address signs in with the same name.
  steps.insert(steps.end(),
               {
                   {"a name not tried yet, right password", kGuesser, "student", "pw", 429, "2"},
                   {"another address", kOwner, "student", "pw", 200, nullptr},
               });
  ExpectReplies(steps,
                [&](const SignInStep& s) { return LoginFrom(s.client, s.login, s.password); });
}

TEST_P(LoginConfigTest, ZeroLoginAttemptsNeverPauses) {
  // The limit is set before Restart() so that the server starts with it. Sixty failures then pass
  // both usual limits, 5 for a name and 50 for an address, and the right password still works.
  cfg_.auth.login_attempts = 0;
  Restart();
  for (int i = 0; i < 60; ++i) ASSERT_EQ(LoginFrom(kGuesser, "admin", "x").status, 401) << i;
  EXPECT_EQ(LoginFrom(kGuesser, "admin", "pw").status, 200);
}

// Root may write anywhere, so unwritable directories are built from things in the way.
TEST_P(LoginStoreFailureTest, UnwritableDataDirAnswers500WithTheStoreText) {
  // Data path through a regular file: the store cannot even look for data.json.
  test_support::WriteFile(dir_ / "file", "x");
  cfg_.storage.data_dir = dir_ / "file/data";
  Restart();
  // An update that changes nothing draws the store's own error, whose text the 500 reply below
  // must repeat word for word.
  models::Status store_err = api_->store().Update([](models::DataStore&) { return models::Ok(); });
  ASSERT_FALSE(store_err.has_value());
  ASSERT_FALSE(store_err.error().message.empty());

  http::Response w = Login(R"({"login":"student","password":"pw"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"" + store_err.error().message + "\"}\n");
  // The password is checked before the store is touched.
  EXPECT_EQ(Login(R"({"login":"student","password":"x"})").status, 401);
}

TEST_P(LoginStoreFailureTest, FailedSaveHandsOutNoTokenAndStoresNothing) {
  // The write probe's file name is taken by a directory: the data dir cannot be written.
  std::filesystem::create_directories(dir_ / "data/.zyd-write-test");

  // The password is right, so the request gets as far as saving the tutor's new record and
  // session, and fails there.
  http::Response w = Login(R"({"login":"tutor","password":"pw"})");
  EXPECT_EQ(w.status, 500);
  // The division binds tighter than the plus signs, so the path is joined before it is put into
  // the text.
  EXPECT_EQ(w.body, "{\"error\":\"data dir not writable: " + dir_ / "data" + "\"}\n");
  // The running server's own store is asked, so this shows that neither the session nor the
  // tutor's record stayed behind in memory after the failed save.
  auto snap = api_->store().Load();
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE((*snap)->Sessions.get().empty());
  EXPECT_EQ((*snap)->Users.get().count("800001"), 0u);
}

}  // namespace
}  // namespace meritbook::httpapi
