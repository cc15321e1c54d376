// The audit trail through the API: the events each change makes (and the reads and the
// changes that change nothing make none), who may search them, paging and filters, and a
// user's own history.
#include <simdjson.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/sessions.h"
#include "httpapi/api_fixture.h"
#include "httpapi/unzip.h"
#include "httpapi/workbook.h"
#include "models/codec.h"

namespace meritbook::httpapi {
namespace {

// The two paths under test. The first searches the whole trail and answers administrators alone;
// the second answers a signed-in user with the events that concern them.
constexpr char kEvents[] = "/export/events.php";
constexpr char kHistory[] = "/export2/history.php";
// SetUp stores both of these users, while the students 900001 and 900002 and their documents are
// already in the fixture's data.
constexpr char kAdmin[] = "700001";
constexpr char kTutor[] = "800001";

// EventList: one page of events as a reply gives it.
struct EventList {
  // A list that was refused keeps total at -1, so it cannot be mistaken for an empty trail, whose
  // total is 0.
  int status = 0;
  int64_t total = -1;
  std::vector<models::Event> events;
};

// Change: the field of an event's changes, "" when the event has no such field.
struct FieldChange {
  // An absent old value means the field came into being with the event, an absent new value that
  // it went away. Creating a type gives value (none, "7"); revoking a share code gives code (the
  // code, none).
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};

// Gives nullopt when the event does not record the field at all, which differs from a FieldChange
// with one absent side. The tests rely on that to show that a field such as "points" stays out of
// an event. The first entry with the name is taken.
std::optional<FieldChange> ChangeOf(const models::Event& e, const std::string& field) {
  for (const models::EventChange& c : e.Changes) {
    if (c.Field == field) return FieldChange{c.Old, c.New};
  }
  return std::nullopt;
}

// Each test gets its own fixture with a trail that starts empty, so the tests can state exact
// event counts. Changes go through Call or WithSession, and the events they made are read back
// through List, All or Count.
class EventsApiTest : public test_support::APITest {
 protected:
  void SetUp() override {
    // The base class goes first because the next step already writes through api_.
    APITest::SetUp();
    // Staff records, stored without events: the trail starts empty.
    ASSERT_TRUE(api_->store().Update([](models::DataStore& d) -> models::Status {
      // Indexing the map creates the records. The two differ only in the Admin field, so what the
      // tutor is refused and the administrator is given depends on that field alone.
      models::UserMap& users = d.Users.mut();
      users[kAdmin].VyID = kAdmin;
      users[kAdmin].Tutor = "3";
      users[kAdmin].Admin = "1";
      users[kTutor].VyID = kTutor;
      users[kTutor].Tutor = "3";
      return models::Ok();
    }));
  }

  // List reads a list reply of `path` + `query` asked by `caller`.
  EventList List(const std::string& path, const std::string& query = "",
                 const std::optional<std::string>& caller = kAdmin) {
    http::Response w = Call("GET", path + query, caller);
    EventList out;
    out.status = w.status;
    // An error reply has no records to read, so the caller gets the status alone and has to check
    // it where an empty list would also pass.
    if (w.status != 200) return out;
    // A body that is not JSON, or a missing key further down, makes simdjson throw, and the test
    // fails there instead of carrying on with empty values.
    simdjson::dom::element reply = parser_.parse(w.body);
    EXPECT_EQ(std::string_view(reply["Result"]), "OK");
    out.total = int64_t(reply["TotalRecordCount"]);
    for (simdjson::dom::element record : simdjson::dom::array(reply["Records"])) {
      // Each record is read with the models codec, so the reply has to use the same form as a
      // rendered event line. A record that does not parse fails the test and is left out of
      // `events`, but `total` still counts it.
      models::Result<models::Event> e = models::ParseEventLine(simdjson::minify(record));
      EXPECT_TRUE(e.has_value()) << simdjson::minify(record);
      if (e) out.events.push_back(std::move(*e));
    }
    return out;
  }
  // The page is made far larger than any trail built here, so `events` holds the whole trail,
  // newest first.
  EventList All() { return List(kEvents, "?jtPageSize=1000"); }
  // Uses the total the server reports, not the number of records on the page. A refused request
  // gives -1.
  int64_t Count() { return All().total; }

  // Login signs `login` in (by default with the demo password) and gives the session's token.
  std::string Login(const std::string& login, const std::string& password = "pw") {
    http::Response w = Call("POST", "/export2/login.php", std::nullopt,
                            "login=" + login + "&password=" + password);
    EXPECT_EQ(w.status, 200) << w.body;
    simdjson::dom::element reply = parser_.parse(w.body);
    return std::string(std::string_view(reply["jwt"]));
  }

  // WithSession serves `method target` with `body` under the session token `token`.
  http::Response WithSession(const std::string& token, const std::string& target,
                             const std::string& body) {
    http::Request r = http::Request::Make("POST", target);
    r.headers.Add("Authorization", "Bearer " + token);
    r.headers.Add("Content-Type", test_support::kFormType);
    r.body = body;
    return Serve(r);
  }

  // Shared by all the helpers. An element points into the parser's own buffers and is lost at the
  // next parse, so anything needed later must be copied into a string or an Event first.
  simdjson::dom::parser parser_;
};

// TEST_P bodies run only for the parameters an instantiation supplies, and this line supplies them
// for the whole suite.
MERITBOOK_ON_EVERY_STORE(EventsApiTest);

// The cases run in order on one store, and each builds on the trail the earlier ones left. The
// expected ids follow from the fixture's data: a new document gets 4, a new type 9 and a new
// answer 6.
TEST_P(EventsApiTest, EachChangeMakesItsEventWithTheFieldsItChanged) {
  struct Case {
    const char* name;
    std::string caller;
    std::string target;
    std::string body;
    // The newest event afterwards.
    std::string action;
    std::string object;
    std::string object_id;  // "" when the test does not know it in advance
    // Types and answers belong to no user, so their events carry an empty owner. Documents,
    // settings and share codes name the user they belong to.
    std::string owner;
    std::string field;  // one changed field, with its old and new values
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
  };
  const Case cases[] = {
      {"add a document", "900001", "/export/set-doc.php", "act=add&name=Диплом&type=3",
       "document.add", "document", "4", "900001", "name", std::nullopt, "Диплом"},
      {"edit a document", "900001", "/export/set-doc.php",
       "act=set&id=1&name=Грамота&desc=d&date=2024-03-15&type=1", "document.edit", "document", "1",
       "900001", "name", "Грамота деканата", "Грамота"},
      {"delete a document", "900001", "/export/set-doc.php", "act=del&id=2", "document.delete",
       "document", "2", "900001", "isDeleted", "0", "1"},
      {"create a type", kTutor, "/export/achTypesActions.php?action=create",
       "name=Стипендия&value=7&group_num=1&criteria_num=3", "type.create", "type", "9", "", "value",
       std::nullopt, "7"},
      {"update a type", kTutor, "/export/achTypesActions.php?action=update",
       "id=1&name=Грамота&value=11&group_num=1&criteria_num=1", "type.update", "type", "1", "",
       "value", "10", "11"},
      {"delete a type", kTutor, "/export/achTypesActions.php?action=delete", "id=8", "type.delete",
       "type", "8", "", "isDeleted", "0", "1"},
      {"create an answer", kTutor, "/export/faqsActions.php?action=create",
       "name=Вопрос&value=Ответ&order=9", "faq.create", "faq", "6", "", "name", std::nullopt,
       "Вопрос"},
      {"update an answer", kTutor, "/export/faqsActions.php?action=update",
       "id=1&name=Вопрос&value=Ответ&order=1", "faq.update", "faq", "1", "", "value",
       "Откройте вкладку категории, нажмите «Добавить» и прикрепите подтверждающий документ "
       "(PDF или изображение).",
       "Ответ"},
      {"delete an answer", kTutor, "/export/faqsActions.php?action=delete", "id=2", "faq.delete",
       "faq", "2", "", "isDeleted", "0", "1"},
      {"portfolio settings", "900002", "/export/set-portfolio.php", "link=save&public=1",
       "portfolio.settings", "user", "900002", "900002", "isPublic", "0", "1"},
      {"a share code", "900002", "/export/set-portfolio.php", "link=generate&label=Комиссия",
       "share_code.create", "share_code", "", "900002", "label", std::nullopt, "Комиссия"},
  };
  // The staff records written by SetUp must not have left events, otherwise every count below
  // would be off.
  int64_t before = Count();
  EXPECT_EQ(before, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Call("POST", c.target, c.caller, c.body);
    ASSERT_EQ(w.status, 200) << w.body;
    // A page of one record is enough: it holds the newest event, while the total still counts the
    // whole trail. After the third case, for example, the page has one record and the total is 3.
    EventList after = List(kEvents, "?jtPageSize=1");
    // Fatal on purpose. With a wrong count the newest event might belong to an earlier case, and
    // the checks below would compare the wrong one.
    ASSERT_EQ(after.total, before + 1) << "one event per change";
    before = after.total;
    const models::Event& e = after.events.at(0);
    EXPECT_EQ(e.Action, c.action);
    EXPECT_EQ(e.ObjectKind, c.object);
    if (!c.object_id.empty()) {
      EXPECT_EQ(e.ObjectID, c.object_id);
    }
    EXPECT_EQ(e.OwnerID, c.owner);
    EXPECT_EQ(e.ActorID, c.caller);
    EXPECT_EQ(e.Actor, "student");  // the login name the test tokens carry
    EXPECT_FALSE(e.Time.empty());
    // One field is compared in full for each case. Deletion shows up as a change of isDeleted from
    // "0" to "1", since the record is marked and not removed.
    std::optional<FieldChange> f = ChangeOf(e, c.field);
    ASSERT_TRUE(f.has_value()) << c.field;
    EXPECT_EQ(f->old_value, c.old_value);
    EXPECT_EQ(f->new_value, c.new_value);
    // A derived field never shows.
    EXPECT_FALSE(ChangeOf(e, "points").has_value());
  }
}

// A share code has no separate number: the code itself is the object id. It is read from the reply
// of the first call, and both events must then carry it.
TEST_P(EventsApiTest, RevokingAShareCodeNamesTheCode) {
  http::Response w = Call("POST", "/export/set-portfolio.php", "900002", "link=generate");
  ASSERT_EQ(w.status, 200) << w.body;
  // Copied into a string at once, because All() below uses the same parser and would overwrite the
  // text.
  const std::string code(std::string_view(parser_.parse(w.body)["share_code"]));
  ASSERT_EQ(Call("POST", "/export/set-portfolio.php", "900002", "link=revoke&code=" + code).status,
            200);
  const EventList list = All();
  ASSERT_EQ(list.total, 2);
  for (const models::Event& e : list.events) {
    EXPECT_EQ(e.ObjectKind, "share_code");
    EXPECT_EQ(e.ObjectID, code);
    EXPECT_EQ(e.OwnerID, "900002");
  }
  // Newest first, so the revocation is at 0 and the creation at 1. Revoking removes the record,
  // which is why the code has an old value and no new one.
  EXPECT_EQ(list.events[0].Action, "share_code.revoke");
  EXPECT_EQ(ChangeOf(list.events[0], "code")->old_value, code);
  EXPECT_EQ(ChangeOf(list.events[0], "code")->new_value, std::nullopt);
  EXPECT_EQ(list.events[1].Action, "share_code.create");
}

TEST_P(EventsApiTest, ReadsAndChangesThatChangeNothingMakeNoEvent) {
  // One real deletion comes first, so that deleting document 2 again in the table is a repeat that
  // changes nothing. It also makes the expected count 1 and not 0.
  ASSERT_EQ(Call("POST", "/export/set-doc.php", "900001", "act=del&id=2").status, 200);
  const int64_t before = Count();
  ASSERT_EQ(before, 1);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"the portfolio, which recomputes the points", "GET", "/export2/portfolio.php", ""},
      {"the rating", "POST", "/export/get-students.php", ""},
      {"the type list", "GET", "/export/achTypesActions.php", ""},
      {"the settings", "POST", "/export/set-portfolio.php", "link=list"},
      {"deleting a deleted document", "POST", "/export/set-doc.php", "act=del&id=2"},
      {"settings as they are", "POST", "/export/set-portfolio.php", "link=save&published=1"},
      {"another user's document", "POST", "/export/set-doc.php", "act=del&id=3"},
      {"the history", "GET", kHistory, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is 200 even for the repeated deletion and for document 3, which belongs to
    // 900002. The reply does not tell whether anything changed, so the event count has to.
    EXPECT_EQ(Call(c.method, c.target, "900001", c.body).status, 200);
    // Count() itself searches the trail, so an unchanged number also shows that the search leaves
    // no event.
    EXPECT_EQ(Count(), before);
  }
}

TEST_P(EventsApiTest, SessionsAreRecordedByTheirPublicIdNeverTheirToken) {
  const std::string token = Login("student");
  EventList list = All();
  ASSERT_GE(list.total, 1);
  // Copied, not referenced: `list` is assigned again after the logout, and the login's object id
  // is still needed then.
  const models::Event login = list.events.at(0);
  EXPECT_EQ(login.Action, "login");
  EXPECT_EQ(login.ObjectKind, "session");
  // The token leads to the session key, and the key to the public id. Only the last of the three
  // may stand in an event.
  EXPECT_EQ(login.ObjectID, auth::SessionIdOf(auth::SessionKeyOf(token)));
  EXPECT_EQ(login.OwnerID, "900001");
  EXPECT_EQ(login.ActorID, "900001");
  EXPECT_EQ(login.Actor, "student");
  // The time of last use changes as a session is used, and is not recorded as a change.
  EXPECT_FALSE(ChangeOf(login, "last_used").has_value());

  ASSERT_EQ(WithSession(token, "/export2/logout.php", "").status, 200);
  list = All();
  const models::Event& logout = list.events.at(0);
  EXPECT_EQ(logout.Action, "logout");
  // Login and logout name the same public id, so the two ends of a session can be matched in the
  // trail.
  EXPECT_EQ(logout.ObjectID, login.ObjectID);
  EXPECT_EQ(ChangeOf(logout, "login")->old_value, "student");
  EXPECT_EQ(ChangeOf(logout, "login")->new_value, std::nullopt);
  // Looks through the whole rendered line, so a token or key would be found in any field,
  // including the changes.
  for (const models::Event& e : list.events) {
    const std::string line = models::RenderEventLine(e);
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(auth::SessionKeyOf(token)), std::string::npos) << line;
  }

  // The server removes an ended session itself.
  Login("student");
  // The clock is set 400 days ahead, 34,560,000 seconds, so that the session just opened has
  // ended. It stays there, which is why this part comes last.
  const std::time_t later = std::time(nullptr) + 400 * 24 * 3600;
  api_->authenticator().SetClock([later] { return later; });
  ASSERT_TRUE(api_->authenticator().RemoveEndedNow());
  // All() returns a temporary, so the event is copied; a reference into it would dangle after this
  // statement.
  const models::Event expired = All().events.at(0);
  EXPECT_EQ(expired.Action, "session.expire");
  // No user asked for this change, so the actor id is "-" and the actor the server's own name. The
  // owner remains the user whose session it was.
  EXPECT_EQ(expired.ActorID, "-");
  EXPECT_EQ(expired.Actor, "meritbook");
  EXPECT_EQ(expired.OwnerID, "900001");
}

TEST_P(EventsApiTest, PasswordChangeRecordsNeitherPasswordNorHash) {
  const std::string old_password = "correct horse battery";
  const std::string new_password = "a new password";
  models::Result<std::string> hash = api_->hasher().Hash(old_password);
  ASSERT_TRUE(hash.has_value());
  // The account is written straight to the account store with a hash of the old password, so that
  // the login below works with it.
  ASSERT_TRUE(api_->accounts().Change([&](models::AccountMap& all) -> models::Status {
    models::Account& a = all["ivanov"];
    a.VyID = "123456";
    a.Role = "student";
    a.Hash = *hash;
    return models::Ok();
  }));
  // Two sessions of one user: the first makes the change, the second has to be ended by it.
  const std::string mine = Login("ivanov", old_password);
  const std::string other = Login("ivanov", old_password);
  // Counted after the logins, whose own events are thus left out of the three expected below.
  const int64_t before = Count();
  ASSERT_EQ(WithSession(mine, "/export2/password.php",
                        "old_password=" + old_password + "&new_password=" + new_password)
                .status,
            200);
  // The password; the other session ended, and the user's signed tokens refused from now.
  const EventList after = All();
  ASSERT_EQ(after.total, before + 3);
  std::map<std::string, models::Event> by_kind;
  // The order among the three events is not fixed here, so they are looked up by object kind. If
  // one kind came twice, another would be missing, and the lookup would give an empty event that
  // fails the checks on its action.
  for (int i = 0; i < 3; ++i) by_kind[after.events[i].ObjectKind] = after.events[i];
  EXPECT_EQ(by_kind["session"].Action, "session.end");
  EXPECT_EQ(by_kind["session"].ObjectID, auth::SessionIdOf(auth::SessionKeyOf(other)));
  EXPECT_EQ(by_kind["signed_tokens"].Action, "session.end");
  EXPECT_EQ(by_kind["signed_tokens"].ObjectID, "123456");
  const models::Event& changed = by_kind["account"];
  EXPECT_EQ(changed.Action, "account.password");
  EXPECT_EQ(changed.ObjectID, "ivanov");
  EXPECT_EQ(changed.OwnerID, "123456");
  EXPECT_EQ(changed.ActorID, "123456");
  // The event says that the password changed and by whom, but lists no fields, not even with their
  // values hidden.
  EXPECT_TRUE(changed.Changes.empty());
  // `hash` belongs to the old password. The new one was hashed on the server, so its hash has to
  // be read back from the store to be searched for.
  models::Result<std::optional<models::Account>> stored = api_->accounts().Find("ivanov");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  for (const models::Event& e : after.events) {
    const std::string line = models::RenderEventLine(e);
    // Both passwords and both hashes are looked for in each of the three or more event lines, the
    // logins' events included.
    for (const std::string& secret : {old_password, new_password, *hash, (**stored).Hash}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// A request without a caller gets 401, a known caller without the right gets 403. Being a tutor is
// not enough for the search, yet any signed-in user may read their own history.
TEST_P(EventsApiTest, OnlyAdministratorsSearchTheTrail) {
  struct Case {
    const char* name;
    std::optional<std::string> caller;
    int events_status;
    int history_status;
  };
  const Case cases[] = {
      {"nobody", std::nullopt, 401, 401},
      {"a student", "900001", 403, 200},
      {"a tutor", kTutor, 403, 200},
      {"an administrator", kAdmin, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("GET", kEvents, c.caller).status, c.events_status);
    // The file export goes through the same permission check as the list, so it must give the same
    // status for each caller.
    EXPECT_EQ(Call("GET", std::string(kEvents) + "?format=csv", c.caller).status, c.events_status);
    EXPECT_EQ(Call("GET", kHistory, c.caller).status, c.history_status);
  }
}

TEST_P(EventsApiTest, PagesNewestFirstAndFilters) {
  // Five events: two by the student, three by the tutor (one on a type the student uses).
  ASSERT_EQ(Call("POST", "/export/set-doc.php", "900001", "act=del&id=2").status, 200);
  ASSERT_EQ(Call("POST", "/export/set-portfolio.php", "900001", "link=save&public=0").status, 200);
  // The trail is now, newest first: types 5, 4 and 1, then the settings of 900001, then document
  // 2. The filter cases below are read against this order.
  for (const char* body : {"id=1&name=a&value=1", "id=4&name=b&value=2", "id=5&name=c&value=3"}) {
    ASSERT_EQ(Call("POST", "/export/achTypesActions.php?action=update", kTutor, body).status, 200);
  }
  const EventList all = All();
  ASSERT_EQ(all.total, 5);
  ASSERT_EQ(all.events.size(), 5u);
  for (size_t i = 1; i < all.events.size(); ++i) {
    // Strictly greater, so ids must also be unique, not just in order.
    EXPECT_GT(all.events[i - 1].ID, all.events[i].ID) << "newest first";
  }
  EXPECT_EQ(all.events[0].ObjectID, "5");

  // Skips one event and takes two, which are the updates of types 4 and 1. The total remains 5
  // because it counts all matching events, not those on the page.
  const EventList page = List(kEvents, "?jtStartIndex=1&jtPageSize=2");
  EXPECT_EQ(page.total, 5);
  ASSERT_EQ(page.events.size(), 2u);
  EXPECT_EQ(page.events[0], all.events[1]);
  EXPECT_EQ(page.events[1], all.events[2]);
  EXPECT_TRUE(List(kEvents, "?jtStartIndex=5").events.empty());

  // One bound is written with "Z", the other with milliseconds and an offset, so both forms have
  // to be accepted.
  const std::string past = "2000-01-01T00:00:00Z";
  const std::string future = "2999-01-01T00:00:00.000%2B03:00";  // "+" is a blank in a URL
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> object_ids;  // of the events selected, newest first
  };
  // vy_id matches the actor as well as the owner: type events have no owner, so 800001 can only be
  // found as actor. The action filter compares the beginning, so "document", "document." and a
  // whole action name all work. Several filters must hold together.
  const Case cases[] = {
      {"by actor", "?vy_id=800001", {"5", "4", "1"}},
      {"by owner", "?vy_id=900001", {"900001", "2"}},
      {"by action prefix", "?action=document.", {"2"}},
      {"by whole action", "?action=type.update", {"5", "4", "1"}},
      {"by object", "?object_kind=type&object_id=4", {"4"}},
      {"by kind", "?object_kind=user", {"900001"}},
      {"since the past", "?since=" + past + "&object_kind=user", {"900001"}},
      {"since the future", "?since=" + future, {}},
      {"until the past", "?until=" + past, {}},
      {"until the future", "?until=" + future + "&action=document", {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventList got = List(kEvents, c.query);
    ASSERT_EQ(got.status, 200);
    // With a filter the total counts the events selected. For "document." it is 1, although the
    // trail has 5.
    EXPECT_EQ(got.total, static_cast<int64_t>(c.object_ids.size()));
    std::vector<std::string> ids;
    for (const models::Event& e : got.events) ids.push_back(e.ObjectID);
    // Compares the order too, so a filtered list must also be newest first.
    EXPECT_EQ(ids, c.object_ids);
  }
  // The filters come in a posted form too.
  http::Response posted = Call("POST", kEvents, kAdmin, "action=document.");
  // Unfiltered, the total would be 5, so a 1 here shows that the posted filter was applied.
  EXPECT_NE(posted.body.find("\"TotalRecordCount\":1"), std::string::npos) << posted.body;

  for (const char* bad : {"?since=yesterday", "?until=2024-13-01T00:00:00Z", "?format=pdf"}) {
    SCOPED_TRACE(bad);
    http::Response w = Call("GET", std::string(kEvents) + bad, kAdmin);
    EXPECT_EQ(w.status, 400);
    // Cuts the parameter's name out of the query: in "?since=yesterday" the "=" is at 6, so five
    // characters from 1 give "since". The error has to name the parameter at fault.
    const std::string name = std::string(bad).substr(1, std::string(bad).find('=') - 1);
    EXPECT_NE(w.body.find(name), std::string::npos) << w.body;
  }
}

// A history holds the user's own events and the changes of types that their live documents use.
// The steps come in this order because document 2 must be gone, and document 3 on type 4, before
// the types are changed.
TEST_P(EventsApiTest, HistoryShowsOwnEventsAndTheUsedTypesOnly) {
  // 900001's documents use types 1 and 2; 900002's uses type 4.
  ASSERT_EQ(Call("POST", "/export/set-doc.php", "900001", "act=del&id=2").status, 200);
  ASSERT_EQ(Call("POST", "/export/set-doc.php", "900002",
                 "act=set&id=3&name=x&desc=y&date=2025-01-10&type=4")
                .status,
            200);
  ASSERT_EQ(Call("POST", "/export/set-portfolio.php", "900002", "link=generate").status, 200);
  for (const char* body : {"id=1&name=a&value=1", "id=2&name=b&value=2", "id=4&name=c&value=3"}) {
    ASSERT_EQ(Call("POST", "/export/achTypesActions.php?action=update", kTutor, body).status, 200);
  }
  // Action and id together, since ids repeat between kinds: here both a document 2 and a type 2
  // have events.
  auto ids_of = [](const EventList& l) {
    std::vector<std::string> ids;
    for (const models::Event& e : l.events) ids.push_back(e.Action + " " + e.ObjectID);
    return ids;
  };
  // Type 2 is no longer used by a live document of 900001's.
  const EventList mine = List(kHistory, "", "900001");
  EXPECT_EQ(ids_of(mine), (std::vector<std::string>{"type.update 1", "document.delete 2"}));
  EXPECT_EQ(mine.total, 2);

  const EventList theirs = List(kHistory, "?jtPageSize=2", "900002");
  // Three events match: the update of type 4, the new share code and the edit of document 3. The
  // page of two leaves the edit out, but the total counts it.
  EXPECT_EQ(theirs.total, 3);
  ASSERT_EQ(theirs.events.size(), 2u);
  EXPECT_EQ(theirs.events[0].Action, "type.update");
  EXPECT_EQ(theirs.events[0].ObjectID, "4");
  EXPECT_EQ(theirs.events[1].Action, "share_code.create");
  for (const models::Event& e : theirs.events) EXPECT_NE(e.OwnerID, "900001");

  // A filter narrows the history, never widens it.
  EXPECT_EQ(ids_of(List(kHistory, "?action=document", "900001")),
            (std::vector<std::string>{"document.delete 2"}));
  EXPECT_EQ(List(kHistory, "?since=bad", "900001").status, 400);
}

TEST_P(EventsApiTest, ExportsAsTheReportsDo) {
  const std::string tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  // Temporary files go to a directory of this test's own, so the check at the end sees only what
  // the exports left behind.
  test_support::ScopedTmpdir scoped_tmpdir(tmp);
  ASSERT_EQ(Call("POST", "/export/faqsActions.php?action=create", kTutor,
                 "name=Вопрос,%20да&value=Ответ&order=9")
                .status,
            200);
  const std::string header =
      "Время,Пользователь,Логин,Адрес,Действие,Объект,Номер объекта,Владелец,Изменения";
  // Each changed field takes a line of its own as old → new. A dash stands for an absent value,
  // and real values are in quotes, so the two cannot be confused.
  const std::string changes = "id: — → \"6\"\norder: — → \"9\"\nname: — → \"Вопрос, да\"";

  http::Response csv = Call("GET", std::string(kEvents) + "?format=csv", kAdmin);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  // Only the beginning of the file name is fixed; what follows "events-" is left open.
  EXPECT_TRUE(csv.headers.Get("Content-Disposition").starts_with("attachment; filename=\"events-"));
  // The file opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding of the Cyrillic text. Rows end in CRLF.
  EXPECT_TRUE(csv.body.starts_with("\xEF\xBB\xBF" + header + "\r\n")) << csv.body;
  // The time first, then the actor without an address, the action, the object, no owner.
  EXPECT_NE(csv.body.find(",800001,student,,faq.create,faq,6,,\"id: — → \"\"6\"\"\norder"),
            std::string::npos)
      << csv.body;
  // The filters hold for the file too.
  EXPECT_EQ(Call("GET", std::string(kEvents) + "?format=csv&action=type", kAdmin).body,
            "\xEF\xBB\xBF" + header + "\r\n");

  http::Response xlsx = Call("POST", kEvents, kAdmin, "format=xlsx");
  ASSERT_EQ(xlsx.status, 200) << xlsx.body;
  std::map<std::string, std::string> entries =
      test_support::UnzipByName(test_support::ReplyFile(xlsx));
  // Text cells in the sheet refer to the shared strings by index, so both entries are needed to
  // get the values.
  const std::vector<std::vector<std::string>> rows = test_support::Values(
      test_support::SheetRows(entries["xl/worksheets/sheet1.xml"],
                              test_support::SharedStrings(entries["xl/sharedStrings.xml"])));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 9u);
  EXPECT_EQ(rows[0][4], "Действие");
  // Past the time: the empty cells (address, owner) are not written.
  ASSERT_EQ(rows[1].size(), 7u);
  // Drops the time at the front, which varies from run to run, and the changes at the back, which
  // are compared separately.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 1, rows[1].end() - 1),
            (std::vector<std::string>{"800001", "student", "faq.create", "faq", "6"}));
  EXPECT_TRUE(rows[1][6].starts_with(changes)) << rows[1][6];
  xlsx = http::Response();  // closes the workbook's file
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "files left in " << tmp;
}

}  // namespace
}  // namespace meritbook::httpapi
