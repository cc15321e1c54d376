// Local accounts through the API and the command line, on both stores: sign-in, the stored
// form of the accounts, changing one's password, disabling an account.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/local_accounts.h"
#include "httpapi/api_fixture.h"

namespace meritbook::httpapi {
namespace {

constexpr char kLoginPath[] = "/export2/login.php";
constexpr char kPasswordPath[] = "/export2/password.php";
constexpr char kSessionsPath[] = "/export2/sessions.php";
// The password is sent in form bodies as it stands, so it must not contain &, + or %, which would
// change its meaning there. Its 21 characters are within the 10 to 128 allowed.
constexpr char kPassword[] = "correct horse battery";
// A wrong password and a disabled account get this same body, so the reply doesn't reveal which of
// the two it was.
constexpr char kRefusal[] = "{\"message\":\"Неверный логин или пароль\"}\n";

// TokenOf: the "jwt" member of a login reply.
std::string TokenOf(const std::string& body) {
  // The match is anchored at the start of the body, so the token must be the first member. The key
  // ends with the opening quote, and the value runs up to the next one: {"jwt":"abc" gives abc.
  // Any other reply gives an empty string.
  constexpr std::string_view kKey = "{\"jwt\":\"";
  if (!body.starts_with(kKey)) return "";
  const size_t end = body.find('"', kKey.size());
  return end == std::string::npos ? "" : body.substr(kKey.size(), end - kKey.size());
}

// The tests drive two parties on one store: the API inside the test process and the real program,
// started anew for each command. What one writes, the other has to pick up.
class AccountsTest : public test_support::APITest {
 protected:
  void SetUp() override {
    binary_ = test_support::ProgramBinary();
    // GTEST_SKIP returns from SetUp, so without a program to run the base fixture is not set up.
    if (binary_.empty()) GTEST_SKIP() << test_support::kNoProgramBinary;
    APITest::SetUp();
  }

  // Run runs the program's -account command with `input` on its standard input; gives
  // its exit status, its output in `out` and its log in `err`.
  int Run(const std::string& args, const std::string& input = "") {
    // The program gets the data directory or database of the running API, which is what makes its
    // changes visible to the server under test.
    std::string yaml = "storage:\n  data_dir: \"" + cfg_.storage.data_dir + "\"\n";
    if (!OnFileStore()) {
      yaml += "  backend: postgres\n  postgres:\n    url: \"" + cfg_.storage.postgres.url + "\"\n";
    }
    test_support::WriteFile(dir_ / "config.yaml", yaml);
    test_support::WriteFile(dir_ / "in", input);
    // The line goes through a shell, so `args` may quote a name that contains a space. The
    // password travels through a file on standard input and never stands on the command line.
    const std::string cmd = binary_ + " -config " + (dir_ / "config.yaml") + " " + args + " <" +
                            (dir_ / "in") + " >" + (dir_ / "out") + " 2>" + (dir_ / "err");
    const int status = std::system(cmd.c_str());
    // Both members are overwritten by each run, so read them before the next one.
    out = test_support::ReadFile(dir_ / "out");
    err = test_support::ReadFile(dir_ / "err");
    // The wait status is not the exit code itself and has to be unpacked; -1 means that the
    // program did not exit normally, for example when a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  http::Response Login(const std::string& login, const std::string& password) {
    // The values are joined without URL encoding, so callers must pick ones that need none.
    return Call("POST", kLoginPath, std::nullopt, "login=" + login + "&password=" + password);
  }
  // Bearer: a request with the session token `token`.
  http::Response CallWith(const std::string& token, const std::string& target,
                          const std::string& body) {
    http::Request r = http::Request::Make("POST", target);
    // An empty token still sends the header, with nothing after the scheme; the password test uses
    // that as its request without a caller.
    r.headers.Add("Authorization", "Bearer " + token);
    r.headers.Add("Content-Type", test_support::kFormType);
    r.body = body;
    return Serve(r);
  }
  // SeeOtherWriters: on PostgreSQL, what the command line committed reaches this instance
  // in the background; the test waits for it here instead.
  void SeeOtherWriters() {
    if (!OnFileStore()) {
      // ASSERT in a helper leaves only the helper: the calling test records the failure and goes
      // on.
      ASSERT_TRUE(api_->store().Refresh());
    }
  }
  std::string SignIn(const std::string& login, const std::string& password) {
    http::Response w = Login(login, password);
    // ASSERT needs a void function, so this is an EXPECT; after a failed sign-in the caller gets
    // an empty token.
    EXPECT_EQ(w.status, 200) << w.body;
    return TokenOf(w.body);
  }

  std::string out, err;
  std::string binary_;
};
MERITBOOK_ON_EVERY_STORE(AccountsTest);

// Each row runs one command after the rows before it, on one store.
TEST_P(AccountsTest, CommandLineManagesAccounts) {
  struct Row {
    const char* label;
    std::string args;
    std::string input;
    int status;
    std::string said;  // in the log (failures) or the output (list)
  };
  // Order matters. The refused attempts to add petrov come first, so the later add succeeds only
  // if none of them left an account behind. "add again" offers user id 123457, and the list must
  // still show 123456. The password petrov-login has 12 characters, so only the rule about the
  // login name can refuse it.
  const std::vector<Row> rows = {
      {"add", "-account add ivanov -user-id 123456 -role tutor -fio 'Иванов Иван'",
       std::string(kPassword) + "\n", 0, ""},
      {"add again", "-account add ivanov -user-id 123457", std::string(kPassword) + "\n", 1,
       "exists"},
      {"short password", "-account add petrov -user-id 1", "short\n", 1, "10 to 128"},
      {"password is the login", "-account add petrov-login -user-id 1", "petrov-login\n", 1,
       "login name"},
      {"no password", "-account add petrov -user-id 1", "", 1, "no password"},
      {"bad role", "-account add petrov -user-id 1 -role dean", std::string(kPassword) + "\n", 1,
       "-role"},
      {"bad user id", "-account add petrov -user-id x1", std::string(kPassword) + "\n", 1,
       "user id"},
      {"unknown action", "-account rename ivanov", "", 1, "-account takes"},
      {"password of nobody", "-account password nobody", "another password\n", 1,
       "no local account"},
      {"disable nobody", "-account disable nobody", "", 1, "no local account"},
      {"add a student", "-account add petrov -user-id 654321", "petrov's password\n", 0, ""},
      {"list", "-account list", "", 0,
       "login\tuser_id\trole\tstate\tlast_sign_in\nivanov\t123456\ttutor\tenabled\t-\n"
       "petrov\t654321\tstudent\tenabled\t-\n"},
      {"disable", "-account disable petrov", "", 0, ""},
      {"listed disabled", "-account list", "", 0, "petrov\t654321\tstudent\tdisabled\t-\n"},
      {"enable", "-account enable petrov", "", 0, ""},
      {"new password", "-account password petrov", "petrov's new password\n", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Run(row.args, row.input), row.status) << err;
    if (!row.said.empty()) {
      // A successful command is checked by its output and a failed one by its log.
      EXPECT_NE((row.status == 0 ? out : err).find(row.said), std::string::npos) << out << err;
    }
    EXPECT_EQ(out.find("$argon2"), std::string::npos) << "a hash is never shown";
  }

  // The server sees the accounts at the next login, with the user record of the role.
  http::Response w = Login("ivanov", kPassword);
  ASSERT_EQ(w.status, 200) << w.body;
  std::string body = w.body;
  // The token differs from one sign-in to the next, so a fixed mark takes its place before the
  // exact comparison.
  body.replace(body.find(TokenOf(body)), TokenOf(body).size(), "{T}");
  EXPECT_EQ(body,
            "{\"jwt\":\"{T}\",\"message\":\"Авторизация успешна\",\"user\":{\"id\":\"123456\","
            "\"login\":\"ivanov\",\"fio\":\"Иванов Иван\",\"code\":\"4\",\"tutor\":\"3\","
            "\"admin\":\"0\",\"faculty\":\"0\",\"type\":\"employee\"}}\n");
  // The old password stops working once the new one is set; the account itself was enabled again
  // two rows before the end.
  EXPECT_EQ(Login("petrov", "petrov's password").body, kRefusal);
  EXPECT_EQ(Login("petrov", "petrov's new password").status, 200);
  ASSERT_EQ(Run("-account list"), 0) << err;
  // The last column was a dash until the login above, so finding the old line again would mean
  // that the sign-in was not stored.
  EXPECT_EQ(out.find("ivanov\t123456\ttutor\tenabled\t-"), std::string::npos)
      << "the sign-in is recorded: " << out;
}

// "add" creates the user record itself, before anyone signs in; disabling ends the
// account's sessions while the server runs, and its sign-ins are refused.
TEST_P(AccountsTest, DisablingAnAccountEndsItsSessions) {
  ASSERT_EQ(
      Run("-account add ivanov -user-id 123456 -fio 'Иванов Иван'", std::string(kPassword) + "\n"),
      0)
      << err;
  SeeOtherWriters();
  // The sync is called directly, so the user record can be checked before any login has had a
  // chance to create it.
  ASSERT_TRUE(api_->SyncAccounts());
  {
    auto users = Snap()->Users.get();
    ASSERT_TRUE(users.contains("123456"));
    EXPECT_EQ(users.at("123456").VyFio, "Иванов Иван");
    EXPECT_EQ(users.at("123456").Code, "0");
  }
  // Two sessions of one login, to show that disabling ends more than the latest; the demo session
  // belongs to someone else and must outlast them.
  const std::string a = SignIn("ivanov", kPassword);
  const std::string b = SignIn("ivanov", kPassword);
  const std::string demo = SignIn("student", "pw");
  // The token works before the command, so the 401 afterwards is due to the disabling.
  ASSERT_EQ(CallWith(a, kSessionsPath, "").status, 200);

  ASSERT_EQ(Run("-account disable ivanov"), 0) << err;
  SeeOtherWriters();
  for (const std::string& t : {a, b}) {
    EXPECT_EQ(CallWith(t, kSessionsPath, "").status, 401);
  }
  EXPECT_EQ(CallWith(demo, kSessionsPath, "").status, 200) << "other users keep theirs";
  EXPECT_EQ(Login("ivanov", kPassword).body, kRefusal);
  const storage::Snapshot snap = Snap();
  // The sessions must be gone from the store and not merely refused, hence the look at the records
  // themselves.
  for (const auto& [key, s] : snap->Sessions.get()) EXPECT_NE(s.Login, "ivanov") << key;

  ASSERT_EQ(Run("-account enable ivanov"), 0) << err;
  EXPECT_EQ(Login("ivanov", kPassword).status, 200);
}

// A local account decides alone, even over a built-in account of the same name.
TEST_P(AccountsTest, LocalAccountComesBeforeTheBuiltInOnes) {
  ASSERT_EQ(Run("-account add student -user-id 555 -role admin", std::string(kPassword) + "\n"), 0)
      << err;
  // The built-in password is refused although it would fit the built-in account: once a local
  // account has the name, there is no second try elsewhere.
  EXPECT_EQ(Login("student", "pw").body, kRefusal);
  http::Response w = Login("student", kPassword);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("\"id\":\"555\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"admin\":\"1\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"fio\":\"student\""), std::string::npos) << "no name: the login";
  EXPECT_EQ(Login("tutor", "pw").status, 200) << "the other built-in accounts stay";
}

TEST_P(AccountsTest, ChangingOnesPassword) {
  ASSERT_EQ(Run("-account add ivanov.ivan -user-id 123456", std::string(kPassword) + "\n"), 0)
      << err;
  const std::string mine = SignIn("ivanov.ivan", kPassword);
  const std::string other = SignIn("ivanov.ivan", kPassword);
  const std::string demo = SignIn("student", "pw");

  struct Row {
    const char* label;
    std::string token;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string ok_old = std::string("old_password=") + kPassword;
  // Each refusal is set up so that one rule alone explains it. The first four rows send the right
  // old password; 9 and 129 characters lie one outside the limits; ivanov.ivan has 11 and so
  // passes the length rule. The demo user has no local account, and its row gets 404.
  const std::vector<Row> rows = {
      {"no caller", "", ok_old + "&new_password=a new password", 401, "Unauthorized"},
      {"too short", mine, ok_old + "&new_password=123456789", 400, "10 to 128"},
      {"too long", mine, ok_old + "&new_password=" + std::string(129, 'x'), 400, "10 to 128"},
      {"the login name", mine, ok_old + "&new_password=ivanov.ivan", 400, "login name"},
      {"old one wrong", mine, "old_password=guess&new_password=a new password", 401,
       "old password is wrong"},
      {"no local account", demo, "old_password=pw&new_password=a new password", 404, "directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    http::Response w = CallWith(row.token, kPasswordPath, row.body);
    EXPECT_EQ(w.status, row.status) << w.body;
    EXPECT_NE(w.body.find("{\"error\":\""), std::string::npos) << w.body;
    EXPECT_NE(w.body.find(row.reply), std::string::npos) << w.body;
  }
  // The second session is tried before the successful change, so its end further down can be put
  // down to that change alone.
  EXPECT_EQ(CallWith(other, kSessionsPath, "").status, 200) << "refusals end nothing";

  // 128 characters of two bytes each are within the rules.
  std::string longest;
  // The text is 256 bytes long, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 128; ++i) longest += "ж";
  http::Response w = CallWith(mine, kPasswordPath, ok_old + "&new_password=" + longest);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_EQ(CallWith(mine, kSessionsPath, "").status, 200) << "the caller stays";
  // A change ends the user's other sessions but not the one that made it, nor those of other
  // users.
  EXPECT_EQ(CallWith(other, kSessionsPath, "").status, 401) << "the other session ends";
  EXPECT_EQ(CallWith(demo, kSessionsPath, "").status, 200);
  EXPECT_EQ(Login("ivanov.ivan", kPassword).body, kRefusal);
  EXPECT_EQ(Login("ivanov.ivan", longest).status, 200);
}

// Wrong old passwords pause as wrong sign-ins do.
TEST_P(AccountsTest, OldPasswordGuessesArePaused) {
  cfg_.auth.login_attempts = 2;
  // The new limit is set in the configuration first and the restart follows, so that the server
  // runs with it.
  Restart();
  ASSERT_EQ(Run("-account add ivanov -user-id 123456", std::string(kPassword) + "\n"), 0) << err;
  const std::string t = SignIn("ivanov", kPassword);
  const std::string guess = "old_password=guess&new_password=a new password";
  EXPECT_EQ(CallWith(t, kPasswordPath, guess).status, 401);
  EXPECT_EQ(CallWith(t, kPasswordPath, guess).status, 401);
  // With a limit of 2, two wrong guesses are answered 401 and the third 429.
  http::Response w = CallWith(t, kPasswordPath, guess);
  EXPECT_EQ(w.status, 429) << w.body;
  EXPECT_FALSE(w.headers.Get("Retry-After").empty());
  // Even the right password is held back here, because the guesses made through the password form
  // count against sign-in too.
  EXPECT_EQ(Login("ivanov", kPassword).status, 429) << "one count for both";
}

// The accounts file holds Argon2id hashes, readable by the service alone; no password is
// written anywhere in the data directory.
TEST_P(AccountsTest, PasswordsAreStoredAsArgon2idHashesOnly) {
  if (!OnFileStore()) GTEST_SKIP() << "of the file store";
  ASSERT_EQ(Run("-account add ivanov -user-id 123456", std::string(kPassword) + "\n"), 0) << err;
  const std::string t = SignIn("ivanov", kPassword);
  // Changing the password takes a second path to the stored hash, so both the first and the second
  // password are searched for below.
  ASSERT_EQ(CallWith(t, kPasswordPath,
                     std::string("old_password=") + kPassword + "&new_password=second password")
                .status,
            200);
  const std::string path = cfg_.storage.data_dir + "/accounts.json";
  // The word struct is needed because the function stat has the same name and hides the type.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string accounts = test_support::ReadFile(path);
  // The parameters are part of the stored text: m is the memory in KiB, here 19 MiB, t the number
  // of passes and p the lanes. Changing the hashing cost means changing this line too.
  EXPECT_NE(accounts.find("\"hash\": \"$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos)
      << accounts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    // The file in is the test's own standard input for the program and holds a password by design.
    // The captured output and log are searched like the rest.
    if (!entry.is_regular_file() || entry.path().filename() == "in") continue;
    const std::string text = test_support::ReadFile(entry.path());
    EXPECT_EQ(text.find(kPassword), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("second password"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(Stored().find("argon2"), std::string::npos) << "never in the dataset";
}

}  // namespace
}  // namespace meritbook::httpapi
