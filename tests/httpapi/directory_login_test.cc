// Sign-in against a real OpenLDAP server (test_ldap.h): the record made from the entry, group
// members as staff, the refusals, TLS, and a directory that has stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/local_accounts.h"
#include "httpapi/api_fixture.h"
#include "support/ports.h"
#include "test_ldap.h"

namespace meritbook::httpapi {
namespace {

constexpr char kLoginPath[] = "/export2/login.php";
// The refusal cases below all expect these exact bytes, so a caller cannot tell an unknown name
// from a wrong password or an unusable entry.
constexpr char kRefusal[] = "{\"message\":\"Неверный логин или пароль\"}\n";
// Sent with status 503 when the directory cannot be asked, so that an outage does not look like a
// wrong password.
constexpr char kUnavailable[] = "{\"error\":\"Sign-in service unavailable\"}\n";

// TheDirectory: one server for the tests that leave it running, stopped as the program ends.
test_support::LdapServer& TheDirectory() {
  // A function's static is built on the first call, so a run that selects none of these tests
  // creates no server.
  static test_support::LdapServer server;
  return server;
}

// Escaped: the text as a JSON string's content.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Needed for a name such as iva\6eov, whose backslash must reach the server as itself. Other
    // characters pass unchanged, so the text must not hold control characters.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

class DirectoryLoginTest : public test_support::APITest {
 protected:
  void Configure(config::Config& cfg) override {
    cfg.auth.ldap = TheDirectory().Settings();
    // The refusal table is longer than the pause for guessing allows.
    cfg.auth.login_attempts = 0;
  }

  // Signs in with a JSON body and no caller id. Refusals come back like any other reply, for the
  // test to judge.
  http::Response Login(const std::string& login, const std::string& password) {
    return Call("POST", kLoginPath, std::nullopt,
                "{\"login\":\"" + Escaped(login) + "\",\"password\":\"" + Escaped(password) + "\"}",
                "application/json");
  }

  // WithoutToken: the reply with its token written as {T}.
  static std::string WithoutToken(std::string body) {
    constexpr std::string_view kKey = "{\"jwt\":\"";
    // A reply without a token is returned untouched, so a failed comparison shows the body that
    // was really sent.
    if (!body.starts_with(kKey)) return body;
    const size_t end = body.find('"', kKey.size());
    if (end == std::string::npos) return body;
    // For example, {"jwt":"abc","message":... becomes {"jwt":"{T}","message":..., which lets the
    // rest be compared exactly although the token is not known beforehand.
    return body.replace(kKey.size(), end - kKey.size(), "{T}");
  }

  // user is JSON text inserted as it stands, so callers write its keys in the order the server
  // does.
  static std::string Reply(const std::string& user) {
    return "{\"jwt\":\"{T}\",\"message\":\"Авторизация успешна\",\"user\":" + user + "}\n";
  }

  // This hides the Stored() without arguments that APITest provides.
  models::User Stored(const std::string& vy_id) {
    const models::UserMap& users = Snap()->Users.get();
    auto it = users.find(vy_id);
    // An ASSERT cannot be used in a function that returns a value, so a missing record is reported
    // here and an empty User is returned for the test to go on with.
    EXPECT_NE(it, users.end()) << vy_id;
    return it == users.end() ? models::User{} : it->second;
  }
};
MERITBOOK_ON_EVERY_STORE(DirectoryLoginTest);

TEST_P(DirectoryLoginTest, SignInMakesTheRecordFromTheEntry) {
  http::Response w = Login("ivanov", "ivanov-pw");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(WithoutToken(w.body),
            Reply("{\"id\":\"910001\",\"login\":\"ivanov\",\"fio\":\"Иванов Пётр Сергеевич\","
                  "\"code\":\"0\",\"tutor\":\"0\",\"admin\":\"0\",\"faculty\":\"0\","
                  "\"type\":\"student\"}"));
  // Fields not set below keep their defaults, and the comparison covers them too: sign-in must not
  // fill anything the entry does not give.
  models::User want;
  want.VyID = "910001";
  want.VyFio = "Иванов Пётр Сергеевич";
  want.Code = "0";
  want.Tutor = "0";
  want.Admin = "0";
  want.Faculty = "0";
  want.VyLvl = "1";
  want.VyFaculty = "8";
  want.VyGtName = "09.03.01 ИВТ — ПО СВТ";
  want.IsPublished = "0";
  want.IsPublic = "0";
  EXPECT_EQ(Stored("910001"), want);

  // The session the reply's token opens is the entry's user.
  const std::string token = w.body.substr(8, w.body.find('"', 8) - 8);
  models::Result<std::optional<auth::Caller>> caller = api_->authenticator().Resolve(token);
  // Resolve can fail outright or succeed without finding a session, so both layers are checked
  // before the value is read.
  ASSERT_TRUE(caller.has_value() && caller->has_value());
  EXPECT_EQ((*caller)->user.VyID, "910001");
  EXPECT_EQ((*caller)->user.Login, "ivanov");
}

TEST_P(DirectoryLoginTest, RefreshKeepsWhatTheDirectoryDoesNotSay) {
  // The values differ from those a first sign-in would store, such as Faculty "5" against "0", so
  // a kept field can be told from an overwritten one.
  models::User before;
  before.VyID = "910001";
  before.VyFio = "Старое Имя";
  before.Code = "4";
  before.Tutor = "3";
  before.Admin = "1";
  before.Faculty = "5";
  before.VyLvl = "2";
  before.VyForm = "2";
  before.VyCurs = "4";
  before.VyGt = "202";
  before.Points = 42;
  before.IsPublished = "1";
  before.IsPublic = "1";
  before.Img = "avatar.png";
  ASSERT_TRUE(api_->store().Update([&](models::DataStore& d) -> models::Status {
    d.Users.mut()[before.VyID] = before;
    return models::Ok();
  }));
  http::Response w = Login("ivanov", "ivanov-pw");
  EXPECT_EQ(w.status, 200);
  // Mapped attributes and the staff codes come from the directory; the rest stays.
  models::User want = before;
  // The staff codes 4, 3 and 1 all drop to "0" for ivanov, so rights written into the store do not
  // outlast the next sign-in through the directory.
  want.VyFio = "Иванов Пётр Сергеевич";
  want.Code = "0";
  want.Tutor = "0";
  want.Admin = "0";
  want.VyLvl = "1";
  want.VyFaculty = "8";
  want.VyGtName = "09.03.01 ИВТ — ПО СВТ";
  EXPECT_EQ(Stored("910001"), want);
  // The reply is built from the merged record: faculty is the stored "5", not the "0" of a new
  // one.
  EXPECT_NE(w.body.find("\"faculty\":\"5\""), std::string::npos) << w.body;
}

TEST_P(DirectoryLoginTest, GroupMembersSignInAsStaff) {
  struct Case {
    const char* login;
    std::string user;
  };
  const Case cases[] = {
      {"petrova",
       "{\"id\":\"810001\",\"login\":\"petrova\",\"fio\":\"Петрова Анна Ильинична\",\"code\":"
       "\"4\",\"tutor\":\"3\",\"admin\":\"0\",\"faculty\":\"0\",\"type\":\"employee\"}"},
      // In both groups: the administrator's codes.
      {"sidorov",
       "{\"id\":\"710001\",\"login\":\"sidorov\",\"fio\":\"Сидоров Олег Павлович\",\"code\":"
       "\"4\",\"tutor\":\"3\",\"admin\":\"1\",\"faculty\":\"0\",\"type\":\"employee\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    http::Response w = Login(c.login, std::string(c.login) + "-pw");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(WithoutToken(w.body), Reply(c.user));
  }
  // The codes are written to the stored record as well as to the reply.
  EXPECT_EQ(Stored("710001").Admin, "1");
  EXPECT_EQ(Stored("810001").Admin, "0");
}

TEST_P(DirectoryLoginTest, RefusalsAreTheOrdinaryReply) {
  struct Case {
    const char* label;
    std::string login;
    std::string password;
    const char* log;  // a line the refusal logs, or nullptr
  };
  // The wrong password is another entry's real one, so it must be checked against ivanov's own
  // entry. The empty one matters because an LDAP simple bind with a name and no password can
  // succeed without proving anything. In a filter \6e stands for n, which would turn iva\6eov into
  // ivanov.
  const Case cases[] = {
      {"wrong password", "ivanov", "petrova-pw", nullptr},
      {"empty password", "ivanov", "", nullptr},
      {"unknown name", "nobody", "ivanov-pw", nullptr},
      // Unescaped, each of these would find ivanov's entry (or break the filter).
      {"wildcard", "ivano*", "ivanov-pw", nullptr},
      {"wildcard alone", "*", "ivanov-pw", nullptr},
      {"closing the filter", ")(uid=*", "ivanov-pw", nullptr},
      {"escape in the name", "iva\\6eov", "ivanov-pw", nullptr},
      {"two entries", "twin", "twin-pw",
       "directory: login \"twin\" matches several entries, \"uid=twin,ou="},
      {"entry without an id", "noid", "noid-pw",
       "directory: entry \"uid=noid,ou=people,dc=example,dc=org\" has no usable employeeNumber"},
      {"id that is not digits", "badid", "badid-pw",
       "directory: entry \"uid=badid,ou=people,dc=example,dc=org\" has no usable "
       "employeeNumber"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    http::Response w = Login(c.login, c.password);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, kRefusal);
    if (c.log != nullptr) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // A refusal must not be recorded as an outage, even when the name contains filter characters.
    EXPECT_EQ(log.find("directory: out of reach"), std::string::npos) << log;
  }
  // Several cases paired ivanov's real password with a name that could lead to his entry. No
  // record for his id shows that none of them got through.
  EXPECT_EQ(Snap()->Users.get().count("910001"), 0u);
}

TEST_P(DirectoryLoginTest, DemoAccountsSignInBesideTheDirectory) {
  http::Response w = Login("student", "pw");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"id\":\"900001\""), std::string::npos) << w.body;
}

// SilentPort: a loopback port whose listener completes connections and never answers.
class SilentPort {
 public:
  // The kernel completes TCP connections for a listening socket without an accept() call, so a
  // client connects and then waits for bytes that do not come.
  SilentPort() : fd_(test_support::ListeningSocket()), port_(test_support::SocketPort(fd_)) {
    if (fd_ < 0) ADD_FAILURE() << "no listening socket";
  }
  ~SilentPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  // Members are initialised in the order they are declared, and port_ is read from fd_, so fd_ has
  // to stay first.
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Over TLS the server's certificate is checked against ca_file.
TEST_P(DirectoryLoginTest, OverTls) {
  SilentPort silent;
  struct Case {
    const char* label;
    std::string url;
    bool start_tls;
    bool trust;
    int status;
  };
  // A certificate from an unknown authority gives 503, not 401, because the password was never
  // judged. In the case of two URLs, a refused connection to the first must not end the attempt.
  const Case cases[] = {
      {"ldaps", TheDirectory().TlsUrl(), false, true, 200},
      {"StartTLS", TheDirectory().Url(), true, true, 200},
      {"ldaps from an unknown authority", TheDirectory().TlsUrl(), false, false, 503},
      // The first URL has nothing listening; the second answers.
      {"the second of two URLs", "ldap://127.0.0.1:1 " + TheDirectory().TlsUrl(), false, true, 200},
      // The TLS handshake waits no longer than the timeout either.
      {"ldaps to a server that never answers", "ldaps://127.0.0.1:" + std::to_string(silent.port()),
       false, true, 503},
      {"StartTLS to a server that never answers",
       "ldap://127.0.0.1:" + std::to_string(silent.port()), true, true, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The settings are changed before Restart(), so each case signs in through a freshly started
    // API and not over a connection kept from the case before.
    cfg_.auth.ldap.url = c.url;
    cfg_.auth.ldap.start_tls = c.start_tls;
    cfg_.auth.ldap.ca_file = c.trust ? TheDirectory().CaFile() : "";
    // Keeps the two cases with the silent server short.
    cfg_.auth.ldap.timeout = std::chrono::seconds(1);
    Restart();
    ::testing::internal::CaptureStderr();
    http::Response w = Login("ivanov", "ivanov-pw");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, c.status) << w.body << log;
  }
}

// DirectoryOutageTest: a directory of the test's own, which it stops and starts.
class DirectoryOutageTest : public DirectoryLoginTest {
 protected:
  // Replaces the base version without calling it, so the shared directory is not used here and
  // login_attempts keeps its configured default.
  void Configure(config::Config& cfg) override {
    cfg.auth.ldap = own_.Settings();
    cfg.auth.ldap.timeout = std::chrono::seconds(3);
  }
  // Stopping this server leaves the one shared by the other tests running.
  test_support::LdapServer own_;
};
MERITBOOK_ON_EVERY_STORE(DirectoryOutageTest);

TEST_P(DirectoryOutageTest, StoppedDirectoryAnswers503AndTheOutageIsLoggedOnce) {
  // A local account, which is looked up before the directory and needs none.
  auth::PasswordHasher hasher(1);
  models::Result<std::string> hash = hasher.Hash("local-password-1");
  ASSERT_TRUE(hash) << hash.error().message;
  ASSERT_TRUE(api_->accounts().Change([&](models::AccountMap& all) -> models::Status {
    // operator[] creates the account, and only the hash of its password is stored.
    models::Account& a = all["kuznetsova"];
    a.VyID = "700123";
    a.Role = "tutor";
    a.Hash = *hash;
    return models::Ok();
  }));
  ASSERT_EQ(Login("ivanov", "ivanov-pw").status, 200);  // leaves a kept connection
  ::testing::internal::CaptureStderr();
  // Capturing has already begun, so the log read at the end holds the whole outage and the
  // recovery.
  ASSERT_TRUE(own_.Stop());
  struct Step {
    const char* label;
    const char* login;
    const char* password;
    int status;
    const char* body;  // nullptr: not compared
  };
  // The order matters: the first sign-in finds its kept connection closed, and the second has to
  // open a new one. An unknown name gets 503 too, since only the directory could say that it is
  // unknown.
  const Step while_stopped[] = {
      {"kept connection closed", "ivanov", "ivanov-pw", 503, kUnavailable},
      {"again", "ivanov", "ivanov-pw", 503, kUnavailable},
      {"a name it may not know", "nobody", "x", 503, kUnavailable},
      {"demo account", "student", "pw", 200, nullptr},
      {"local account", "kuznetsova", "local-password-1", 200, nullptr},
      {"empty password, not asked", "ivanov", "", 401, kRefusal},
  };
  for (const Step& s : while_stopped) {
    SCOPED_TRACE(s.label);
    http::Response w = Login(s.login, s.password);
    EXPECT_EQ(w.status, s.status);
    // Successful replies carry a token that differs from run to run, so only their status is
    // compared.
    if (s.body != nullptr) {
      EXPECT_EQ(w.body, s.body);
    }
  }
  ASSERT_TRUE(own_.Start());
  // The API is not restarted, so it has to reconnect by itself.
  EXPECT_EQ(Login("ivanov", "ivanov-pw").status, 200);
  EXPECT_EQ(Login("petrova", "petrova-pw").status, 200);
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // Three sign-ins failed for want of the directory and two succeeded after it came back, yet each
  // change of state is logged once.
  EXPECT_EQ(count("directory: out of reach"), 1u) << log;
  EXPECT_EQ(count("directory: answering again"), 1u) << log;
  EXPECT_LT(log.find("directory: out of reach"), log.find("directory: answering again")) << log;
  EXPECT_EQ(log.find("reader-pw"), std::string::npos) << log;
}

}  // namespace
}  // namespace meritbook::httpapi
