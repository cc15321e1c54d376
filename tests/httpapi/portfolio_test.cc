// The portfolio endpoints: the view by share code or token, go.php, and the owner's settings.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time_format.h"
#include "httpapi/api_fixture.h"
#include "httpapi/portfolio_json.h"
#include "models/records.h"

namespace meritbook::httpapi {
namespace {

namespace json = models::json;

constexpr char kPortfolio[] = "/export2/portfolio.php";
constexpr char kGo[] = "/export2/go.php";
constexpr char kSettings[] = "/export/set-portfolio.php";
constexpr char kCode[] = "c0ffee123456";  // a share code of "900002"

// The text goes in without JSON escaping, so it must hold no quote or backslash.
std::string ErrorBody(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

// Sends requests to the portfolio endpoints and compares the replies with what the store holds
// afterwards. The helpers that read the store return copies taken at the time of the call, so they
// have to be called again after each change.
class PortfolioApiTest : public test_support::APITest {
 protected:
  // Demo data plus one share code of "900002", whose portfolio is not published.
  void SeedCode() {
    ASSERT_TRUE(api_->store().Update([](models::DataStore& d) -> models::Status {
      // The portfolio is hidden so that a test can tell access by code from access to a published
      // portfolio.
      d.Users.mut()["900002"].IsPublished = "0";
      // The values are owner, type, value, code and creation time. Expiry and label are left out,
      // so the code does not expire.
      d.Ext.mut().push_back({"900002", "selfportfolio", "900002", kCode, "2024-01-01T10:00:00Z"});
      return models::Ok();
    }));
  }

  // A tutor's record, as the tutor's first sign-in stores it: staff see every portfolio.
  void AddTutor() {
    ASSERT_TRUE(api_->store().Update([](models::DataStore& d) -> models::Status {
      // The demo data has no tutor, so the index operator creates an empty record here and VyID
      // has to be filled in by hand.
      models::User& u = d.Users.mut()["800001"];
      u.VyID = "800001";
      u.Tutor = "3";
      return models::Ok();
    }));
  }

  // Posts a form as the demo student unless another user is named. The action is the "link" field
  // of the body, and a body without it is a plain save.
  http::Response Settings(const std::string& body, const std::string& vy_id = "900001") {
    return Call("POST", kSettings, vy_id, body);
  }

  // Parse reads a reply body; the element stays valid until the next Parse.
  simdjson::dom::element Parse(const http::Response& w) { return parser_.parse(w.body); }

  models::User StoredUser(const std::string& vy_id) { return Snap()->Users->at(vy_id); }
  // Rows come in the order in which they were added, so back() of the result is the newest code.
  std::vector<models::ExtRow> StoredExt() { return Snap()->Ext.get(); }

  simdjson::dom::parser parser_;
};

MERITBOOK_ON_EVERY_STORE(PortfolioApiTest);

// A key, when there is one, decides alone and a token does not help a bad one. Without a key the
// caller's token decides, and "pid" picks the portfolio.
TEST_P(PortfolioApiTest, PortfolioByKeyOrByToken) {
  SeedCode();
  AddTutor();
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> token_of;
    int status;
    std::string owner;  // "vy_id" of the bundle's user, or the error text
  };
  // " " counts as a key and is unknown after trimming, so it gives 404, while "?key=" counts as no
  // key and gives 401. An empty "pid" next to a key is ignored. A student gets the same 403 for a
  // hidden portfolio and for an id without a record, so the reply does not tell the two apart. The
  // tutor gets 200 for both, with an empty user in the second case.
  const Case cases[] = {
      {"key without token, unpublished owner", "?key=c0ffee123456", std::nullopt, 200, "900002"},
      {"key with the owner's pid", "?key=c0ffee123456&pid=900002", std::nullopt, 200, "900002"},
      {"key with an empty pid", "?key=c0ffee123456&pid=", std::nullopt, 200, "900002"},
      {"key padded with blanks", "?key=%20c0ffee123456%20", std::nullopt, 200, "900002"},
      {"key with another pid", "?key=c0ffee123456&pid=900001", std::nullopt, 403,
       "Код не соответствует портфолио"},
      {"blank key is not the token path", "?key=%20", "900001", 404, "Код не найден"},
      {"bad key beats a valid token", "?key=nope", "900001", 404, "Код не найден"},
      {"upper-case key", "?key=C0FFEE123456", std::nullopt, 404, "Код не найден"},
      {"no key, no token", "", std::nullopt, 401, "Unauthorized"},
      {"empty key, no token", "?key=", std::nullopt, 401, "Unauthorized"},
      {"token: own bundle", "", "900001", 200, "900001"},
      {"token: own unpublished bundle", "", "900002", 200, "900002"},
      {"token: another's published pid", "?pid=900003", "900001", 200, "900003"},
      {"token: another's unpublished pid", "?pid=900002", "900001", 403,
       "Portfolio is not published"},
      {"token: pid without a record", "?pid=424242", "900001", 403, "Portfolio is not published"},
      {"tutor: unpublished pid", "?pid=900002", "800001", 200, "900002"},
      {"tutor: pid without a record", "?pid=424242", "800001", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is part of the target, and a row without `token_of` is sent without a session.
    http::Response w = Call("GET", kPortfolio + c.query, c.token_of);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    if (c.status != 200) {
      // For a refusal `owner` holds the expected error text.
      EXPECT_EQ(w.body, ErrorBody(c.owner));
      continue;
    }
    simdjson::dom::element b = Parse(w);
    EXPECT_EQ(std::string_view(b["user"]["vy_id"]), c.owner);
    EXPECT_EQ(b["groups"].get_object().size(), 7u);
  }
}

TEST_P(PortfolioApiTest, BundleStoresRecomputedPoints) {
  // The response is a temporary, but the parsed element does not depend on it: simdjson keeps its
  // strings in the parser.
  simdjson::dom::element b = Parse(Call("GET", kPortfolio, "900001"));
  EXPECT_EQ(int64_t(b["user"]["points"]), 25);
  EXPECT_EQ(b["docs"].get_array().size(), 2u);
  // A GET that changes the store: the view saves the points it has just recounted.
  EXPECT_EQ(StoredUser("900001").Points, 25);

  AddTutor();
  // A new Parse, so `b` must not be used from here on. The tutor may ask for an id without a
  // record and gets empty lists and 0 points.
  simdjson::dom::element none =
      Parse(Call("GET", std::string(kPortfolio) + "?pid=424242", "800001"));
  EXPECT_EQ(none["docs"].get_array().size(), 0u);
  EXPECT_EQ(none["stud"].get_array().size(), 0u);
  EXPECT_EQ(int64_t(none["user"]["points"]), 0);
}

TEST_P(PortfolioApiTest, GoTellsTheOwner) {
  SeedCode();
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string body;
  };
  // No token is sent in any row, so the code alone is enough. "%09" is a tab and is trimmed, and a
  // missing key is answered like an unknown one, with 404 and not 401.
  const Case cases[] = {
      {"valid code", "?key=c0ffee123456", 200, "{\"pid\":\"900002\"}\n"},
      {"padded code", "?key=%09c0ffee123456", 200, "{\"pid\":\"900002\"}\n"},
      {"no key", "", 404, ErrorBody("Код не найден")},
      {"unknown code", "?key=000000000000", 404, ErrorBody("Код не найден")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Call("GET", kGo + c.query);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_P(PortfolioApiTest, ListShowsUserAndCodes) {
  http::Response w = Settings("link=list");
  EXPECT_EQ(w.status, 200);
  // Compares the start of the body as text, which also fixes the order of the members. An empty
  // list of codes is written as [].
  EXPECT_TRUE(w.body.starts_with(
      "{\"ok\":true,\"result\":\"success\",\"share_codes\":[],\"user\":{\"vy_id\":\"900001\""))
      << w.body;

  // Multipart forms are read too.
  http::Response m =
      Call("POST", kSettings, "900001",
           "--XX\r\nContent-Disposition: form-data; name=\"link\"\r\n\r\nlist\r\n--XX--\r\n",
           "multipart/form-data; boundary=XX");
  // The multipart body carries the same "link=list", so the reply has to be identical byte for
  // byte.
  EXPECT_EQ(m.body, w.body);
}

// An action in the query string or in a JSON body is not seen, and action names are matched with
// their case. Each such request is still answered with 200 and the user, as a save without any
// fields.
TEST_P(PortfolioApiTest, ActionComesOnlyFromTheForm) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"link in the query", std::string(kSettings) + "?link=list", "", ""},
      {"JSON body", kSettings, "{\"link\":\"list\",\"published\":\"0\"}", "application/json"},
      {"unknown action", kSettings, "link=LIST&img=", "application/x-www-form-urlencoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Call("POST", c.target, "900001", c.body, c.type);
    EXPECT_EQ(w.status, 200);
    simdjson::dom::element b = Parse(w);
    // The list of codes and a new code appear in the reply just for the actions that deal with
    // them, so their absence shows that no such action ran.
    EXPECT_EQ(b["share_codes"].error(), simdjson::NO_SUCH_FIELD);
    EXPECT_EQ(b["share_code"].error(), simdjson::NO_SUCH_FIELD);
    EXPECT_EQ(std::string_view(b["user"]["isPublished"]), "1");  // unchanged
  }
}

TEST_P(PortfolioApiTest, PublicationFlags) {
  struct Case {
    const char* field;
    // Absent and empty are different cases: an absent field leaves the flag as it is, while an
    // empty one switches it off.
    std::optional<std::string> value;  // nullopt: field left out
    const char* before;
    const char* after;
  };
  // "1", "true" and "on" in exactly this spelling switch a flag on, and the other values tried
  // here switch it off. "published=TRUE" therefore turns a stored "1" into "0".
  const Case cases[] = {
      {"published", "1", "0", "1"},
      {"published", "true", "0", "1"},
      {"published", "on", "0", "1"},
      {"published", "TRUE", "1", "0"},
      {"published", "", "1", "0"},
      {"published", "yes", "1", "0"},
      {"published", std::nullopt, "1", "1"},
      {"published", std::nullopt, "0", "0"},
      {"public", "on", "0", "1"},
      {"public", "0", "1", "0"},
      {"public", "On", "1", "0"},
      {"public", std::nullopt, "1", "1"},
  };
  for (const Case& c : cases) {
    const bool published = std::string_view(c.field) == "published";
    SCOPED_TRACE(std::string(c.field) + "=" + c.value.value_or("(absent)") + " from " + c.before);
    // Sets the starting value afresh for each row, so that no row depends on the one before it.
    ASSERT_TRUE(api_->store().Update([&](models::DataStore& d) -> models::Status {
      models::User& u = d.Users.mut()["900001"];
      (published ? u.IsPublished : u.IsPublic) = c.before;
      return models::Ok();
    }));
    std::string body = "link=save";
    // An empty value still adds the field, as in "link=save&published=", and nullopt leaves the
    // body at "link=save".
    if (c.value) body += "&" + std::string(c.field) + "=" + *c.value;
    http::Response w = Settings(body);
    ASSERT_EQ(w.status, 200) << w.body;
    simdjson::dom::element b = Parse(w);
    const char* key = published ? "isPublished" : "isPublic";
    EXPECT_EQ(std::string_view(b["user"][key]), c.after);
    // The store is read as well, since a reply with the right flag would not prove that the change
    // was saved.
    models::User u = StoredUser("900001");
    EXPECT_EQ(published ? u.IsPublished : u.IsPublic, c.after);
  }
}

TEST_P(PortfolioApiTest, AvatarOnlyReplacedByANonEmptyName) {
  ASSERT_EQ(Settings("img=face.png").status, 200);
  EXPECT_EQ(StoredUser("900001").Img, "face.png");
  ASSERT_EQ(Settings("img=&link=list").status, 200);  // "list" changes nothing
  // A plain save with an empty name keeps the avatar, so a form can send the field blank without
  // losing the picture.
  ASSERT_EQ(Settings("img=").status, 200);
  EXPECT_EQ(StoredUser("900001").Img, "face.png");
  // Generating a code also saves the other fields sent with it, here the avatar.
  simdjson::dom::element b = Parse(Settings("link=generate&img=other.jpg"));
  EXPECT_EQ(std::string_view(b["user"]["img"]), "other.jpg");
}

TEST_P(PortfolioApiTest, GenerateListAndRevoke) {
  simdjson::dom::element first = Parse(Settings("link=generate"));
  // The code is copied into a string because the view points into the parser, which the next Parse
  // overwrites.
  const std::string code1{std::string_view(first["share_code"])};
  ASSERT_EQ(code1.size(), 12u);
  EXPECT_EQ(first["share_codes"].get_array().size(), 1u);

  simdjson::dom::element second = Parse(Settings("link=generate"));
  const std::string code2{std::string_view(second["share_code"])};
  EXPECT_NE(code1, code2);
  // Gathered in a set, so the order in which the codes are listed does not matter here.
  std::set<std::string> listed;
  for (auto e : second["share_codes"].get_array()) listed.emplace(std::string_view(e["code"]));
  EXPECT_EQ(listed, (std::set<std::string>{code1, code2}));

  std::vector<models::ExtRow> ext = StoredExt();
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[0].VyID, "900001");
  EXPECT_EQ(ext[0].Type, "selfportfolio");
  EXPECT_EQ(ext[0].Value, "900001");
  // The first code made is the first row, as new codes are added at the end.
  EXPECT_EQ(ext[0].Code, code1);
  // "YYYY-MM-DDThh:mm:ss" then "Z" or "+hh:mm"/"-hh:mm".
  const std::string& at = ext[0].CreatedAt;
  // Date and time take 19 characters, so "Z" makes 20 and an offset of six characters makes 25.
  // The date fills positions 0 to 9, which puts the "T" at 10.
  EXPECT_TRUE((at.size() == 20 && at.back() == 'Z') || at.size() == 25) << at;
  EXPECT_EQ(at[10], 'T') << at;

  EXPECT_EQ(Call("GET", std::string(kGo) + "?key=" + code1).status, 200);
  // The reply to a revocation lists the codes that are left and has no "share_code", as no new one
  // was made.
  simdjson::dom::element revoked = Parse(Settings("link=revoke&code=" + code1));
  ASSERT_EQ(revoked["share_codes"].get_array().size(), 1u);
  EXPECT_EQ(std::string_view(revoked["share_codes"].at(0)["code"]), code2);
  EXPECT_EQ(revoked["share_code"].error(), simdjson::NO_SUCH_FIELD);
  // A revoked code is answered like one that never existed.
  EXPECT_EQ(Call("GET", std::string(kGo) + "?key=" + code1).body, ErrorBody("Код не найден"));

  simdjson::dom::element list = Parse(Settings("link=list"));
  EXPECT_EQ(list["share_codes"].get_array().size(), 1u);
}

// Revoking a code that the caller does not own is no error: the reply is 200 in each case and does
// not tell whether the code exists.
TEST_P(PortfolioApiTest, RevokeTouchesOnlyTheCallersMatchingCode) {
  SeedCode();
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"another user's code", "link=revoke&code=c0ffee123456"},
      {"unknown code", "link=revoke&code=000000000000"},
      {"padded code is not trimmed", "link=revoke&code=%20c0ffee123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Call("POST", kSettings, "900001", c.body);
    EXPECT_EQ(w.status, 200);
    // The list holds the caller's own codes, so it is empty here although the store still has the
    // one code of "900002".
    EXPECT_EQ(Parse(w)["share_codes"].get_array().size(), 0u);
    EXPECT_EQ(StoredExt().size(), 1u);
  }
}

// A missing and an empty code are the same error. It must be found before anything is saved, so
// the flags and the avatar sent in the same form are dropped too.
TEST_P(PortfolioApiTest, RevokeWithoutCodeChangesNothing) {
  for (const char* body :
       {"link=revoke&published=0&public=0&img=x.png", "link=revoke&code=&published=0"}) {
    SCOPED_TRACE(body);
    http::Response w = Settings(body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, ErrorBody("Код не указан"));
    // These are the demo values, and each of them would differ if the fields sent had been saved.
    models::User u = StoredUser("900001");
    EXPECT_EQ(u.IsPublished, "1");
    EXPECT_EQ(u.IsPublic, "1");
    EXPECT_EQ(u.Img, "");
  }
}

TEST_P(PortfolioApiTest, CallersWithoutRecordOrToken) {
  for (const char* body : {"link=list", "link=generate", "link=revoke&code=x", "published=1"}) {
    SCOPED_TRACE(body);
    // The token is accepted but its user has no record, which gives 404. The same body without a
    // token gives 401.
    http::Response w = Settings(body, "555555");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, ErrorBody("User not found"));
    http::Response anon = Call("POST", kSettings, std::nullopt, body);
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.body, ErrorBody("Unauthorized"));
  }
  // The loop included "link=generate", so this shows that neither kind of caller left a code
  // behind.
  EXPECT_TRUE(StoredExt().empty());
}

// Lifetime in seconds of a stored code, from its creation to its expiry; -1 when either
// time cannot be read.
int64_t Lifetime(const models::ExtRow& row) {
  auto created = base::ParseRFC3339(row.CreatedAt);
  auto expires = base::ParseRFC3339(row.ExpiresAt);
  return created && expires ? *expires - *created : -1;
}

// A piece may be longer than one letter: "%D0%AF" is the URL-encoded form of the single letter
// "Я", which takes two bytes in UTF-8. With `n` at 0 the result is empty.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_P(PortfolioApiTest, GenerateWithExpiryAndLabel) {
  // The label decodes to a blank, a tab, the words and another blank. It is stored with the blanks
  // at its ends removed and those between the words kept.
  simdjson::dom::element b =
      Parse(Settings("link=generate&expires_in_days=7&label=%20%09for%20the%20committee%20"));
  ASSERT_EQ(b["share_codes"].get_array().size(), 1u);
  simdjson::dom::element listed = b["share_codes"].at(0);
  std::vector<models::ExtRow> ext = StoredExt();
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0].Label, "for the committee");
  // Exactly 604800 seconds, with no tolerance, so the expiry has to be counted from the very time
  // that is stored as the creation time.
  EXPECT_EQ(Lifetime(ext[0]), 7 * 86400) << ext[0].CreatedAt << " " << ext[0].ExpiresAt;
  EXPECT_EQ(std::string_view(listed["expires_at"]), ext[0].ExpiresAt);
  EXPECT_EQ(std::string_view(listed["label"]), "for the committee");
  // The new members are written at the end of the stored row.
  const std::string file = Stored();
  // Matches the stored text with its line breaks and indentation, so the three members must stand
  // next to each other in this order.
  EXPECT_NE(file.find("\"created_at\": \"" + ext[0].CreatedAt + "\",\n      \"expires_at\": \"" +
                      ext[0].ExpiresAt + "\",\n      \"label\": \"for the committee\""),
            std::string::npos)
      << file;
  // A code with an expiry works as usual until that time comes.
  EXPECT_EQ(Call("GET", std::string(kGo) + "?key=" + ext[0].Code).status, 200);
}

// A row without an expiry or a label leaves both members out, in the reply and in the stored text,
// and does not write them as empty strings. A label of blanks is empty once trimmed and counts as
// none.
TEST_P(PortfolioApiTest, GenerateWithoutTermsStoresAndListsTheRowAsBefore) {
  for (const char* body : {"link=generate", "link=generate&label=%20%20"}) {
    SCOPED_TRACE(body);
    simdjson::dom::element b = Parse(Settings(body));
    simdjson::dom::object listed = b["share_codes"].at(0).get_object();
    std::vector<std::string_view> keys;
    for (auto field : listed) keys.push_back(field.key);
    // The keys are views into the parser, so they have to be compared before the next Parse.
    EXPECT_EQ(keys, (std::vector<std::string_view>{"code", "created_at"}));
  }
  for (const models::ExtRow& row : StoredExt()) {
    EXPECT_EQ(row.ExpiresAt, "");
    EXPECT_EQ(row.Label, "");
  }
  const std::string file = Stored();
  // The whole stored text is searched, so no row may contain the members at all.
  EXPECT_EQ(file.find("expires_at"), std::string::npos) << file;
  EXPECT_EQ(file.find("\"label\""), std::string::npos) << file;
}

TEST_P(PortfolioApiTest, GenerateAcceptsTheEdgesOfTheTerms) {
  struct Case {
    const char* name;
    std::string body;
    int64_t days;  // 0: no expiry
    size_t label_chars;
  };
  // The limits 1 and 3650 themselves are allowed, and "007" is read as the decimal number 7. The
  // label is counted in characters, not bytes: 200 letters "Я" take 400 bytes. It is also trimmed
  // before it is counted, so 200 letters with a blank before and a line feed after still fit.
  const Case cases[] = {
      {"one day", "expires_in_days=1", 1, 0},
      {"ten years", "expires_in_days=3650", 3650, 0},
      {"leading zero", "expires_in_days=007", 7, 0},
      {"label of 200 letters", "label=" + Repeat("%D0%AF", 200), 0, 200},
      {"label of 200 letters within blanks", "label=%20" + Repeat("%D0%AF", 200) + "%0A", 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Settings("link=generate&" + c.body);
    ASSERT_EQ(w.status, 200) << w.body;
    // The codes of earlier rows stay stored, so the newest is taken. It is copied, since
    // StoredExt() returns a temporary.
    const models::ExtRow row = StoredExt().back();
    if (c.days == 0) {
      EXPECT_EQ(row.ExpiresAt, "");
    } else {
      EXPECT_EQ(Lifetime(row), c.days * 86400) << row.ExpiresAt;
    }
    EXPECT_EQ(row.Label, Repeat("Я", static_cast<int>(c.label_chars)));
  }
}

TEST_P(PortfolioApiTest, BadTermsAnswer400AndStoreNothing) {
  const std::string days_error = ErrorBody("expires_in_days must be a whole number from 1 to 3650");
  const std::string label_error = ErrorBody("label must be at most 200 characters");
  struct Case {
    const char* name;
    std::string terms;
    std::string body;
  };
  // Digits alone are accepted: a sign, a blank or a fraction is refused. "%2B5" is the way to send
  // "+5", as a bare plus would decode to a blank. An empty field is an error, while a missing one
  // means no expiry. The number with twenty nines is above the 64-bit range and must be refused,
  // not wrapped round. A good label does not save a bad number of days.
  const Case cases[] = {
      {"zero days", "expires_in_days=0", days_error},
      {"beyond ten years", "expires_in_days=3651", days_error},
      {"negative", "expires_in_days=-1", days_error},
      {"plus sign", "expires_in_days=%2B5", days_error},
      {"trailing blank", "expires_in_days=5%20", days_error},
      {"leading blank", "expires_in_days=%205", days_error},
      {"fraction", "expires_in_days=1.5", days_error},
      {"word", "expires_in_days=week", days_error},
      {"empty", "expires_in_days=", days_error},
      {"beyond 64 bits", "expires_in_days=99999999999999999999", days_error},
      {"label of 201 letters", "label=" + Repeat("%D0%AF", 201), label_error},
      {"good label, bad days", "label=x&expires_in_days=0", days_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A flag and an avatar go along with the bad term to show that the request is refused as a
    // whole.
    http::Response w = Settings("link=generate&published=0&img=new.png&" + c.terms);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, c.body);
    EXPECT_TRUE(StoredExt().empty());
    models::User u = StoredUser("900001");
    EXPECT_EQ(u.IsPublished, "1");
    // The demo user starts without an avatar, so an empty name shows that "new.png" was not saved.
    EXPECT_EQ(u.Img, "");
  }
  // Other actions do not read the terms.
  EXPECT_EQ(Settings("link=list&expires_in_days=0").status, 200);
  // A label of 300 characters would be refused for "generate" but is ignored by a plain save.
  EXPECT_EQ(Settings("published=0&label=" + Repeat("x", 300)).status, 200);
}

TEST_P(PortfolioApiTest, ConfiguredCapShortensEveryNewCode) {
  // Takes effect without a Restart(), so the server reads this setting while it runs.
  cfg_.share_codes.max_days = 30;
  struct Case {
    const char* name;
    std::string terms;
    int64_t days;
  };
  // The lifetime is the smaller of what was asked and the cap: 7 stays 7, 3650 becomes 30, and
  // asking for none gives 30 as well, so no new code is without an expiry.
  const Case cases[] = {
      {"no lifetime asked", "", 30},
      {"shorter than the cap", "&expires_in_days=7", 7},
      {"exactly the cap", "&expires_in_days=30", 30},
      {"longer than the cap", "&expires_in_days=3650", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Settings("link=generate" + c.terms).status, 200);
    EXPECT_EQ(Lifetime(StoredExt().back()), c.days * 86400);
  }
  // A cap beyond every sensible lifetime still yields a time that reads back.
  cfg_.share_codes.max_days = UINT64_MAX;
  ASSERT_EQ(Settings("link=generate").status, 200);
  // This many days counted in seconds do not fit into 64 bits, so the lifetime has to be limited
  // before it is added. An expiry that could not be read back would give -1 from Lifetime and fail
  // here.
  EXPECT_GT(Lifetime(StoredExt().back()), 3650 * 86400LL);
}

TEST_P(PortfolioApiTest, ExpiredCodeAnswersAsAnUnknownOne) {
  // The download needs a real file, or it could not succeed with the valid code below.
  std::filesystem::create_directories(dir_ / "uploads/portfolio_docs");
  test_support::WriteFile(dir_ / "uploads/portfolio_docs/900002_5.pdf", "proof");
  // The two codes differ in their expiry: one ran out in 2000, the other lasts until 9999. A
  // different outcome can therefore only come from the time.
  ASSERT_TRUE(api_->store().Update([](models::DataStore& d) -> models::Status {
    d.Ext.mut().push_back({"900002", "selfportfolio", "900002", "dead00000000",
                           "2000-01-01T00:00:00Z", "2000-01-08T00:00:00Z", "gone"});
    d.Ext.mut().push_back({"900002", "selfportfolio", "900002", "a11ve0000000",
                           "2000-01-01T00:00:00Z", "9999-01-01T00:00:00Z", "kept"});
    return models::Ok();
  }));
  struct Case {
    const char* name;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"view", kPortfolio, "?key="},
      {"go", kGo, "?key="},
      {"download", "/export/getDocument.php", "?file=900002_5.pdf&key="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply to an unknown code is fetched from each endpoint and used as the standard, so the
    // test does not depend on the endpoint's own wording.
    http::Response unknown = Call("GET", c.path + c.query + "000000000000");
    http::Response expired = Call("GET", c.path + c.query + "dead00000000");
    // Without this check the comparison would also pass if both codes were let in.
    EXPECT_NE(unknown.status, 200);
    EXPECT_EQ(expired.status, unknown.status);
    EXPECT_EQ(expired.body, unknown.body);
    EXPECT_EQ(Call("GET", c.path + c.query + "a11ve0000000").status, 200);
  }
  // The owner still sees the expired code in the list, with its terms, to revoke it.
  simdjson::dom::element b = Parse(Settings("link=list", "900002"));
  // Expiry blocks the use of a code but does not remove its row.
  ASSERT_EQ(b["share_codes"].get_array().size(), 2u);
  EXPECT_EQ(std::string_view(b["share_codes"].at(0)["code"]), "dead00000000");
  EXPECT_EQ(std::string_view(b["share_codes"].at(0)["label"]), "gone");
}

TEST_P(PortfolioApiTest, ViewIsWrittenOncePerChangeAndShared) {
  SeedCode();
  AddTutor();
  // The rendering itself, as the server sends it, before any copy.
  auto view = [this](const std::string& query, const std::optional<std::string>& caller) {
    // Calls ServeHttp itself so that the pointer to the shared body is kept. Comparing these
    // pointers tells whether two views got the very same string and not merely an equal text.
    http::Request r = NewRequest("GET", kPortfolio + query, caller);
    http::Response w;
    api_->ServeHttp(w, r);
    EXPECT_EQ(w.status, 200) << query;
    EXPECT_NE(w.shared_body, nullptr) << query;
    return w.shared_body;
  };
  // The first views store the demo users' points afresh, a change of the dataset each.
  view("", "900001");
  // Both views are needed before anything is compared. If one came later, saving its points would
  // change the dataset and with it the rendering that `first` should be compared with.
  view("", "900002");
  const auto first = view("", "900001");
  ASSERT_NE(first, nullptr);
  // The body is the rendered bundle and a newline.
  EXPECT_EQ(*first, json::Render(PortfolioViewOf(*Snap(), "900001"), json::kReply) + "\n");
  EXPECT_EQ(view("", "900001"), first);
  // The tutor gets the same object as the owner, so the rendering depends on the portfolio and not
  // on the caller.
  EXPECT_EQ(view("?pid=900001", "800001"), first);  // whoever asks
  // Another portfolio in between leaves the first one kept.
  const auto other = view("?key=c0ffee123456", std::nullopt);
  EXPECT_NE(other, first);
  // The code and the owner's token lead to one kept rendering.
  EXPECT_EQ(view("", "900002"), other);  // by code or by token alike
  EXPECT_EQ(view("", "900001"), first);

  // Concurrent views of one dataset share one rendering.
  std::vector<std::shared_ptr<const std::string>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of a vector whose size no longer changes, so the writes
  // need no lock.
  for (auto& s : seen) threads.emplace_back([&] { s = view("", "900001"); });
  // `seen` may be read only after all the threads have ended.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
  // It is also the rendering from before, so the threads did not cause a new one.
  EXPECT_EQ(seen[0], first);

  // A change makes a new rendering, with what changed.
  ASSERT_EQ(Call("POST", "/export/set-doc.php", "900001", "act=add&name=New&date=2024").status,
            200);
  const auto changed = view("", "900001");
  // `first` still holds the old string, so a new one cannot happen to get the same address, and
  // the comparison is reliable.
  EXPECT_NE(changed, first);
  EXPECT_EQ(Parse(Call("GET", kPortfolio, "900001"))["docs"].get_array().size(), 3u);
  // The new rendering has to match the current data in full, not just in the number of documents.
  EXPECT_EQ(*changed, json::Render(PortfolioViewOf(*Snap(), "900001"), json::kReply) + "\n");
}

TEST_P(PortfolioApiTest, StorageFailuresAnswer500WithTheirText) {
  if (!OnFileStore()) GTEST_SKIP() << "a fault of the data file";
  std::filesystem::create_directories(dir_ / "bad");
  // A data file that cannot even be examined (a symbolic link to itself), even by root.
  std::filesystem::create_symlink("data.json", dir_ / "bad/data.json");
  cfg_.storage.data_dir = dir_ / "bad";
  // The server has to be started again to open the new directory.
  Restart();
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
  };
  // "abc" is no stored code, so with a readable store the key requests would give 404. The 500
  // shows that a failed load is not mistaken for an unknown code.
  const Case cases[] = {
      {"view by key", "GET", std::string(kPortfolio) + "?key=abc", ""},
      {"view by token", "GET", kPortfolio, ""},
      {"go", "GET", std::string(kGo) + "?key=abc", ""},
      {"list", "POST", kSettings, "link=list"},
      {"generate", "POST", kSettings, "link=generate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Call(c.method, c.target, "900001", c.body);
    EXPECT_EQ(w.status, 500);
    // The reply passes on the store's own text, which names the file that could not be read.
    EXPECT_NE(w.body.find("data.json"), std::string::npos) << w.body;
  }
}

}  // namespace
}  // namespace meritbook::httpapi
