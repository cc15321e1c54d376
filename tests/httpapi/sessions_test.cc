// Sign-in sessions through the API: when they end, logging out, a user's list of their own
// sessions, tokens of the older signed form, and what a copy of the store gives away.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/sessions.h"
#include "base/time_format.h"
#include "httpapi/api_fixture.h"

namespace meritbook::httpapi {
namespace {

using meritbook::test_support::kFormType;

constexpr char kLoginPath[] = "/export2/login.php";
constexpr char kLogoutPath[] = "/export2/logout.php";
constexpr char kSessionsPath[] = "/export2/sessions.php";
constexpr char kOk[] = "{\"ok\":true}\n";
constexpr char kUnauthorized[] = "{\"error\":\"Unauthorized\"}\n";
// Any fixed moment: the clock of these tests starts here and moves only when told.
constexpr std::time_t kStart = 1800000000;

// Runs sign-in sessions against a clock that the tests move by hand. A test sets now_, sends
// requests with Login or As, and looks at the status or at the stored sessions. Start rebuilds the
// API, so limits can change in the middle of a test while sessions stay in the store.
class SessionsTest : public test_support::APITest {
 protected:
  // Start makes the API anew with these limits (seconds, 0 off) on the test's clock.
  void Start(int64_t idle, int64_t lifetime) {
    cfg_.auth.session_idle = std::chrono::seconds(idle);
    cfg_.auth.session_lifetime = std::chrono::seconds(lifetime);
    Restart();
    // Has to follow Restart, because the clock belongs to the authenticator of the API just made.
    // The lambda reads now_ at each call, so assigning now_ is enough to move time.
    api_->authenticator().SetClock([this] { return now_; });
  }
  void SetUp() override {
    // The base set-up comes first, as Start changes its configuration and restarts the API that it
    // provides.
    APITest::SetUp();
    Start(8 * 3600, 30 * 86400);
  }

  // Login signs `login` in from a client with `agent` and gives the token handed out.
  std::string Login(const std::string& login = "student", const std::string& agent = "") {
    http::Request r = http::Request::Make("POST", kLoginPath);
    r.headers.Add("Content-Type", kFormType);
    if (!agent.empty()) r.headers.Add("User-Agent", agent);
    // An address from the documentation range; the session list is expected to show it as the
    // client.
    r.client = "192.0.2.7";
    r.body = "login=" + login + "&password=pw";
    http::Response w = Serve(r);
    EXPECT_EQ(w.status, 200) << w.body;
    const std::string key = "\"jwt\":\"";
    // Cuts the token out without parsing JSON: for {"jwt":"abc"} the key is found at 1 and is 7
    // long, so the value starts at 8, the closing quote is at 11 and the length is 11 - 1 - 7 = 3.
    // This relies on tokens containing no quote. A reply without the key gives an empty string.
    const size_t at = w.body.find(key);
    if (at == std::string::npos) return "";
    return w.body.substr(at + key.size(), w.body.find('"', at + key.size()) - at - key.size());
  }

  // As serves `method target` with `token` and a URL-encoded `body`.
  http::Response As(const std::string& token, const std::string& method, const std::string& target,
                    const std::string& body = "") {
    http::Request r = http::Request::Make(method, target);
    r.headers.Add("Authorization", "Bearer " + token);
    // A POST gets the form type even with an empty body, so a plain logout is sent as an empty
    // form.
    if (!body.empty() || method == "POST") r.headers.Add("Content-Type", kFormType);
    r.body = body;
    return Serve(r);
  }
  // Not a neutral probe: asking for the list counts as a use of the session and can push back its
  // idle limit.
  int StatusOf(const std::string& token) { return As(token, "GET", kSessionsPath).status; }

  // Returns a copy of the map, so a test can keep it while later requests change the store.
  models::SessionMap Sessions() { return Snap()->Sessions.get(); }
  // Writes a session record directly, bypassing sign-in. This is how the tests make older
  // sessions, whose key is the token itself and whose record has no times.
  void PutSession(const std::string& key, const models::Session& s) {
    ASSERT_TRUE(api_->store().Update([&](models::DataStore& d) -> models::Status {
      d.Sessions.mut()[key] = s;
      return models::Ok();
    }));
  }

  std::time_t now_ = kStart;
};

MERITBOOK_ON_EVERY_STORE(SessionsTest);

// Each case signs in at the start, then asks at the given seconds after it in turn.
TEST_P(SessionsTest, SessionsEndWhenIdleOrTooOld) {
  struct Use {
    // Counted from the sign-in, not from the previous use, so the values within a case have to
    // rise.
    int64_t at;
    int status;
  };
  struct Case {
    const char* label;
    int64_t idle, lifetime;
    std::vector<Use> uses;
  };
  // Both limits are inclusive: an idle time or age equal to the limit already ends the session.
  // With an idle limit of 100, a last use at 396 allows 495 but not 496. In "lifetime before idle"
  // the last request comes after 70 idle seconds, so the age of 250 is what ends it. A limit of 0
  // is switched off.
  const Case cases[] = {
      {"unused for the idle limit", 100, 0, {{100, 401}}},
      {"used just before the idle limit, again and again",
       100,
       0,
       {{99, 200}, {198, 200}, {297, 200}, {396, 200}, {496, 401}}},
      {"a use keeps it going from then on", 100, 0, {{50, 200}, {149, 200}, {250, 401}}},
      {"lifetime ends it although used", 0, 300, {{100, 200}, {200, 200}, {299, 200}, {300, 401}}},
      {"lifetime before idle", 100, 250, {{90, 200}, {180, 200}, {249, 200}, {250, 401}}},
      {"idle before lifetime", 100, 1000, {{90, 200}, {190, 401}}},
      {"both off", 0, 0, {{1, 200}, {400 * 86400, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Put back before the API is made and the login sent, since the previous case left the clock
    // at its last use.
    now_ = kStart;
    Start(c.idle, c.lifetime);
    const std::string token = Login();
    for (const Use& u : c.uses) {
      now_ = kStart + u.at;
      http::Response w = As(token, "GET", kSessionsPath);
      EXPECT_EQ(w.status, u.status) << "at +" << u.at << "s";
      if (u.status == 401) {
        EXPECT_EQ(w.body, kUnauthorized);
      }
    }
  }
}

// With an idle limit of 100 s a tenth is 10 s: the use at +9 is not written, the one at +10 is,
// and the one at +15 is not, being just 5 s after the last recorded use. This spares a store write
// on each request.
TEST_P(SessionsTest, UseIsStoredAtMostOncePerTenthOfTheIdleLimit) {
  Start(100, 0);
  const std::string token = Login();
  const std::string key = auth::SessionKeyOf(token);
  // Reads through a fresh store, so it sees what was really saved and not what the running API
  // holds in memory. The string is returned by value, as the loaded data is temporary.
  auto last_used = [&] { return FreshStore()->Load().value()->Sessions->at(key).LastUsed; };
  now_ = kStart + 9;
  ASSERT_EQ(StatusOf(token), 200);
  EXPECT_EQ(last_used(), "");  // within a tenth of the limit: nothing written
  now_ = kStart + 10;
  ASSERT_EQ(StatusOf(token), 200);
  EXPECT_EQ(last_used(), base::LocalTimeRFC3339(kStart + 10));
  now_ = kStart + 15;
  ASSERT_EQ(StatusOf(token), 200);
  EXPECT_EQ(last_used(), base::LocalTimeRFC3339(kStart + 10));
}

TEST_P(SessionsTest, EndedSessionsLeaveTheStoreAndOlderOnesStay) {
  Start(100, 0);
  const std::string ended = Login();
  // The user's id and login alone; the remaining fields keep their defaults, as in a session
  // stored before times were recorded.
  PutSession("legacy-token-1", {"900002", "petrov"});
  now_ = kStart + 50;
  const std::string live = Login("tutor");
  // Ended sessions are looked for at the first request after a start, then from time to
  // time.
  Start(100, 0);
  // With a limit of 100 s, the first session has now been unused for 120 s and has ended, while
  // the tutor's, begun at +50, has been unused for 70 s. One request by the tutor is enough to
  // have the ended one removed.
  now_ = kStart + 120;
  EXPECT_EQ(StatusOf(live), 200);
  models::SessionMap s = Sessions();
  EXPECT_EQ(s.count(auth::SessionKeyOf(ended)), 0u);
  EXPECT_EQ(s.count(auth::SessionKeyOf(live)), 1u);
  // A session without recorded times has no age to measure, so the clean-up must leave it in
  // place, and it must still work.
  EXPECT_EQ(s.count("legacy-token-1"), 1u);
  EXPECT_EQ(StatusOf("legacy-token-1"), 200);
}

// Moves 400 days ahead, well past the 8 hours and 30 days set up by default, and the session must
// still be accepted. Comparing the stored bytes shows that using it did not add times to its
// record either.
TEST_P(SessionsTest, OlderSessionsKeepWorkingAndKeepTheirBytes) {
  PutSession("legacy-token-1", {"900002", "petrov"});
  const std::string before = Stored();
  now_ += 400 * 86400;
  http::Response w = As("legacy-token-1", "GET", kSessionsPath);
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"current\":true"), std::string::npos) << w.body;
  EXPECT_EQ(Stored(), before);
}

TEST_P(SessionsTest, LogoutEndsThePresentedSessionOnly) {
  const std::string a = Login();
  const std::string b = Login();
  // Logging out needs a POST. The refused GET must leave the session alive, which the successful
  // logout after it proves.
  EXPECT_EQ(As(a, "GET", kLogoutPath).status, 405);
  http::Response w = As(a, "POST", kLogoutPath);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kOk);
  EXPECT_EQ(StatusOf(a), 401);
  // An ended session no longer identifies a caller, so a second logout gets the same 401 as a
  // request without a token.
  EXPECT_EQ(As(a, "POST", kLogoutPath).body, kUnauthorized);
  EXPECT_EQ(StatusOf(b), 200);
  EXPECT_EQ(StatusOf(Token("900001")), 200);  // the signed token of the same user
  EXPECT_EQ(Call("POST", kLogoutPath).status, 401);
}

// With all=1 the user's two new sessions, the older stored one and the signed token are refused
// afterwards, whichever of them asked for it. Other users' sessions and signed tokens are
// untouched.
TEST_P(SessionsTest, LogoutEverywhereEndsEverySessionAndSignedToken) {
  const std::string a = Login();
  const std::string b = Login();
  const std::string tutor = Login("tutor");
  PutSession("legacy-token-1", {"900001", "student"});
  EXPECT_EQ(As(a, "POST", kLogoutPath, "all=1").body, kOk);
  for (const std::string& t : {a, b, std::string("legacy-token-1"), Token("900001")}) {
    EXPECT_EQ(StatusOf(t), 401) << t;
  }
  EXPECT_EQ(StatusOf(tutor), 200);
  EXPECT_EQ(StatusOf(Token("800001")), 200);
}

// A signed token has no session record to delete, so logging out with one bars the signed tokens
// of that user id. The user's stored session goes on, unlike after all=1.
TEST_P(SessionsTest, LogoutWithASignedTokenEndsThatUsersSignedTokensForGood) {
  const std::string session = Login();
  EXPECT_EQ(As(Token("900001"), "POST", kLogoutPath).body, kOk);
  EXPECT_EQ(StatusOf(Token("900001")), 401);
  // The same user id under another login name: signed too, so ended too.
  EXPECT_EQ(StatusOf(api_->signer().IssueToken("900001", "other")), 401);
  EXPECT_EQ(StatusOf(session), 200);
  EXPECT_EQ(StatusOf(Token("800001")), 200);
  Restart();  // recorded in the store, not in the instance
  EXPECT_EQ(StatusOf(Token("900001")), 401);
}

TEST_P(SessionsTest, LogoutOfAnOlderSession) {
  PutSession("legacy-token-1", {"900002", "petrov"});
  // Here the key in the store is the token as presented, so the test can check both that the token
  // is refused and that its record is gone.
  EXPECT_EQ(As("legacy-token-1", "POST", kLogoutPath).body, kOk);
  EXPECT_EQ(StatusOf("legacy-token-1"), 401);
  EXPECT_EQ(Sessions().count("legacy-token-1"), 0u);
}

TEST_P(SessionsTest, ListShowsTheCallersLiveSessions) {
  const std::string a = Login("student", "Browser A");
  now_ += 60;
  // Longer than the limit for agents, so the list has to show the first 200 of its 300 characters.
  const std::string b = Login("student", std::string(300, 'x'));
  Login("tutor");
  http::Response w = As(a, "GET", kSessionsPath);
  ASSERT_EQ(w.status, 200);
  // The id is derived in two steps, from token to store key and from key to id, so the test can
  // work out the expected ids without reading them from the reply.
  const std::string id_a = auth::SessionIdOf(auth::SessionKeyOf(a));
  const std::string id_b = auth::SessionIdOf(auth::SessionKeyOf(b));
  // Also the expected last_used of the first session, although it is used again at +60: with an
  // idle limit of 28800 s, a use is recorded after 2880 s at the earliest, and until then the list
  // shows the creation time.
  const std::string created_a = base::LocalTimeRFC3339(kStart);
  const std::string created_b = base::LocalTimeRFC3339(kStart + 60);
  // Newest first; the agent is cut to 200 characters.
  EXPECT_EQ(w.body,
            "{\"sessions\":[{\"id\":\"" + id_b + "\",\"created\":\"" + created_b +
                "\",\"last_used\":\"" + created_b + "\",\"client\":\"192.0.2.7\",\"agent\":\"" +
                std::string(200, 'x') + "\",\"current\":false},{\"id\":\"" + id_a +
                "\",\"created\":\"" + created_a + "\",\"last_used\":\"" + created_a +
                "\",\"client\":\"192.0.2.7\",\"agent\":\"Browser A\",\"current\":true}]}\n");
  // The id gives away neither the token nor what the store keeps.
  EXPECT_EQ(w.body.find(a), std::string::npos);
  // Leaves out the first 7 characters of the key, so the check would still find the rest of it if
  // it were listed without its beginning.
  EXPECT_EQ(w.body.find(auth::SessionKeyOf(a).substr(7)), std::string::npos);

  EXPECT_EQ(As(a, "POST", kSessionsPath, "action=end&id=" + id_b).body, kOk);
  EXPECT_EQ(StatusOf(b), 401);
  EXPECT_EQ(StatusOf(a), 200);
  // Ending the same session twice gives 404, as the id no longer matches a live session of this
  // user.
  EXPECT_EQ(As(a, "POST", kSessionsPath, "action=end&id=" + id_b).status, 404);
  // Names the caller's own session, and the POST after it is still answered as signed in: an
  // action sent by GET is refused without being carried out.
  EXPECT_EQ(As(a, "GET", std::string(kSessionsPath) + "?action=end&id=" + id_a).status, 405);
  EXPECT_EQ(As(a, "POST", kSessionsPath, "action=rename").status, 400);
  EXPECT_EQ(Call("GET", kSessionsPath).status, 401);
}

TEST_P(SessionsTest, OnlyAnAdministratorSeesAndEndsAnothersSessions) {
  const std::string student = Login();
  const std::string tutor = Login("tutor");
  const std::string admin = Login("admin");
  const std::string student_id = auth::SessionIdOf(auth::SessionKeyOf(student));
  const std::string admin_id = auth::SessionIdOf(auth::SessionKeyOf(admin));

  struct Case {
    const char* label;
    // For a GET case, body is sent as the query string.
    std::string token, method, body;
  };
  // Covers listing, ending one and ending all, each aimed at another user. The tutor is refused as
  // well, so rights over students do not extend to their sessions.
  const Case refused[] = {
      {"student lists the admin's", student, "GET", "vy_id=700001"},
      {"tutor lists the student's", tutor, "GET", "vy_id=900001"},
      {"student ends the admin's", student, "POST", "action=end&vy_id=700001&id=" + admin_id},
      {"student ends all of the admin's", student, "POST", "action=end_all&vy_id=700001"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    http::Response w = c.method == "GET"
                           ? As(c.token, "GET", std::string(kSessionsPath) + "?" + c.body)
                           : As(c.token, "POST", kSessionsPath, c.body);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "{\"error\":\"Forbidden\"}\n");
  }
  // The refusals are not enough by themselves: the attempts to end the administrator's sessions
  // must also have had no effect.
  EXPECT_EQ(StatusOf(admin), 200);

  http::Response list = As(admin, "GET", std::string(kSessionsPath) + "?vy_id=900001");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(student_id), std::string::npos);
  // The session making the request is the administrator's, so the student's session is not marked
  // as current.
  EXPECT_NE(list.body.find("\"current\":false"), std::string::npos);
  EXPECT_EQ(As(admin, "POST", kSessionsPath, "action=end&vy_id=900001&id=" + student_id).body, kOk);
  EXPECT_EQ(StatusOf(student), 401);

  const std::string again = Login();
  EXPECT_EQ(As(admin, "POST", kSessionsPath, "action=end_all&vy_id=900001").body, kOk);
  EXPECT_EQ(StatusOf(again), 401);
  // Ending all of a user's sessions also bars that user's signed tokens, just as logging out with
  // all=1 does.
  EXPECT_EQ(StatusOf(Token("900001")), 401);
  EXPECT_EQ(StatusOf(admin), 200);
  EXPECT_EQ(StatusOf(tutor), 200);
}

TEST_P(SessionsTest, SignedTokensAcceptedOrRefusedByConfiguration) {
  EXPECT_EQ(StatusOf(Token("900001")), 200);
  cfg_.auth.accept_signed_tokens = false;
  // The setting is changed in cfg_ and takes effect with the API that Restart makes from it.
  // Signing in must go on working, since it hands out stored sessions and not signed tokens.
  Restart();
  EXPECT_EQ(StatusOf(Token("900001")), 401);
  EXPECT_EQ(StatusOf(Login()), 200);
}

// Checks two ways a stored copy could be used: finding a token in its text, and presenting a
// stored key as if it were a token. This holds for sessions made by signing in; older ones are
// stored under the token itself and are left out here.
TEST_P(SessionsTest, ACopyOfTheStoreSignsNobodyIn) {
  std::vector<std::string> tokens = {Login(), Login("tutor"), Login("admin")};
  const std::string stored = Stored();
  for (const std::string& t : tokens) EXPECT_EQ(stored.find(t), std::string::npos) << t;
  // Nor does any key the store keeps, presented as a token.
  for (const auto& [key, s] : Sessions()) EXPECT_EQ(StatusOf(key), 401) << key;
  // Shows that the sessions were live all along, so the refusals above were about the keys and not
  // about ended sessions.
  for (const std::string& t : tokens) EXPECT_EQ(StatusOf(t), 200);
}

// Two instances on one database: an end on one is refused on the other within a second.
using SessionsTwoInstancesTest = SessionsTest;
// The alias gives the same fixture a second suite name, so this test can run on PostgreSQL alone
// without repeating the tests of SessionsTest.
INSTANTIATE_TEST_SUITE_P(Store, SessionsTwoInstancesTest,
                         ::testing::Values(::meritbook::test_support::Backend::kPostgres),
                         ::meritbook::test_support::BackendName);

TEST_P(SessionsTwoInstancesTest, LogoutOnOneInstanceIsRefusedOnTheOther) {
  // Made from the same configuration and so on the same database. The fixture's helpers reach the
  // first instance, which is why requests to this one are built and served by hand.
  httpapi::API other(cfg_);
  auto status_on_other = [&](const std::string& token) {
    http::Request r = http::Request::Make("GET", kSessionsPath);
    r.headers.Add("Authorization", "Bearer " + token);
    http::Response w;
    other.ServeHttp(w, r);
    return w.status;
  };
  // Waits up to a second for `token` to get `status` on the other instance.
  auto within_a_second = [&](const std::string& token, int status) {
    // Measured on the steady clock, apart from now_. The status is asked before the deadline is
    // checked, so at least one request is made, and a mismatch is tried again every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (status_on_other(token) != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  now_ = std::time(nullptr);  // the other instance keeps the real clock
  const std::string token = Login();
  // Waiting for the 200 first proves that the other instance knows the session; otherwise the
  // later 401 could simply mean that it had never seen it.
  ASSERT_TRUE(within_a_second(token, 200));
  ASSERT_EQ(As(token, "POST", kLogoutPath).body, kOk);
  EXPECT_TRUE(within_a_second(token, 401));

  // The same for a signed token, which has no session to remove. The logout above ended one
  // session only, so this token is still accepted at first.
  ASSERT_TRUE(within_a_second(Token("900001"), 200));
  ASSERT_EQ(As(Token("900001"), "POST", kLogoutPath).body, kOk);
  EXPECT_TRUE(within_a_second(Token("900001"), 401));
}

}  // namespace
}  // namespace meritbook::httpapi
