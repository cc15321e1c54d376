#include "auth/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "httpapi/reply.h"
#include "testutil.h"

namespace meritbook::auth {
namespace {

constexpr char kSecret[] = "0123456789012345678901234567";  // 28 bytes, as configured

// Known tokens, computed outside this program with the shell:
//   payload field: printf '%s' '<payload>' | basenc --base64url | tr -d '='
//   signature:     printf '%s' '<payload>' | openssl dgst -sha256 -hmac '<kSecret>'
//                  (first 16 hex digits)
struct Vector {
  const char* vy_id;
  const char* login;
  const char* token;
};

const Vector kVectors[] = {
    // '900001|student' -> OTAwMDAxfHN0dWRlbnQ, 8c1b417d3fd481b3...
    {"900001", "student", "zyddemo.OTAwMDAxfHN0dWRlbnQ.8c1b417d3fd481b3"},
    // '800001|tutor' -> ODAwMDAxfHR1dG9y, 3b87a5e4ede385d5...
    {"800001", "tutor", "zyddemo.ODAwMDAxfHR1dG9y.3b87a5e4ede385d5"},
    // '700001|admin' -> NzAwMDAxfGFkbWlu, ac76012da5c8c974...
    {"700001", "admin", "zyddemo.NzAwMDAxfGFkbWlu.ac76012da5c8c974"},
    // '900001|a|b' -> OTAwMDAxfGF8Yg, 0997940aab7b6d87...: a login that holds "|"
    {"900001", "a|b", "zyddemo.OTAwMDAxfGF8Yg.0997940aab7b6d87"},
    // '900001|' -> OTAwMDAxfA, 4307263db1d4a0a3...: an empty login
    {"900001", "", "zyddemo.OTAwMDAxfA.4307263db1d4a0a3"},
};

constexpr char kStudentToken[] = "zyddemo.OTAwMDAxfHN0dWRlbnQ.8c1b417d3fd481b3";

// Each test gets a fresh data directory; the first Load writes the demo dataset.
class TokenTest : public ::testing::Test {
 protected:
  std::optional<models::AuthUser> Resolve(std::string_view token) {
    return ResolveToken(signer_, token, store_);
  }
  void PutSession(const std::string& token, const std::string& vy_id, const std::string& login) {
    ASSERT_TRUE(store_.Update([&](models::DataStore& d) -> models::Status {
      d.Sessions.mut()[token] = models::Session{vy_id, login};
      return models::Ok();
    }));
  }

  testing::TempDir dir_;
  TokenSigner signer_{kSecret};
  storage::Store store_{dir_ / "data"};
};

TEST_F(TokenTest, IssueTokenMatchesIndependentVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.token);
    EXPECT_EQ(signer_.IssueToken(v.vy_id, v.login), v.token);
    // Same pair, same token: there is no time or random part.
    EXPECT_EQ(signer_.IssueToken(v.vy_id, v.login), v.token);
  }
  EXPECT_EQ(signer_.tokenSig("900001|student"), "8c1b417d3fd481b3");
}

TEST_F(TokenTest, SignedTokensResolveWithoutTheStore) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.token);
    std::optional<models::AuthUser> u = Resolve(v.token);
    ASSERT_TRUE(u.has_value());
    // VyID ends at the first "|"; the login keeps any further "|".
    EXPECT_EQ(u->VyID, v.vy_id);
    EXPECT_EQ(u->Login, v.login);
  }
  // Nothing was loaded: a signed token never touches the data directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

TEST_F(TokenTest, SignedTokenOfUnknownUserIsAccepted) {
  std::optional<models::AuthUser> u = Resolve(signer_.IssueToken("123456", "ghost"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->VyID, "123456");
}

TEST_F(TokenTest, TrimsUnicodeWhiteSpaceAroundToken) {
  const std::string t = kStudentToken;
  const char* around[] = {" \t\n\v\f\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a",
                          "\u2028",      "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const char* s : around) {
    SCOPED_TRACE(::testing::PrintToString(std::string(s)));
    EXPECT_TRUE(Resolve(std::string(s) + t + s).has_value());
  }
  // Not white space: zero-width space, byte-order mark, a stray continuation byte.
  const char* not_space[] = {"\u200b", "\ufeff", "\xa0", "\xc2"};
  for (const char* s : not_space) {
    SCOPED_TRACE(::testing::PrintToString(std::string(s)));
    EXPECT_FALSE(Resolve(std::string(s) + t).has_value());
    EXPECT_FALSE(Resolve(t + s).has_value());
  }
  EXPECT_FALSE(Resolve("").has_value());
  EXPECT_FALSE(Resolve(" \u3000\t").has_value());
}

TEST(TrimSpaceTest, MatchesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0\u2003x\u205f\u0085"), "x");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");  // truncated sequence is kept
  EXPECT_EQ(TrimSpace(" \u3000 "), "");
}

TEST_F(TokenTest, TamperedSignedTokensAreRefused) {
  const std::string t = kStudentToken;  // zyddemo.OTAwMDAxfHN0dWRlbnQ.8c1b417d3fd481b3
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"last signature digit", "zyddemo.OTAwMDAxfHN0dWRlbnQ.8c1b417d3fd481b4"},
      {"first signature digit", "zyddemo.OTAwMDAxfHN0dWRlbnQ.9c1b417d3fd481b3"},
      {"payload character", "zyddemo.OTAwMDAyfHN0dWRlbnQ.8c1b417d3fd481b3"},
      {"payload of another user, old signature", "zyddemo.ODAwMDAxfHR1dG9y.8c1b417d3fd481b3"},
      {"payload 4k+1 long", "zyddemo.OTAwM.8c1b417d3fd481b3"},
      {"payload of one character", "zyddemo.O.8c1b417d3fd481b3"},
      // '900001student' (no "|") -> OTAwMDAxc3R1ZGVudA, 9994df44d9453012...: correctly signed
      {"no bar in payload", "zyddemo.OTAwMDAxc3R1ZGVudA.9994df44d9453012"},
      {"signed with another key",
       TokenSigner("another-key-of-28-bytes-xxxx").IssueToken("900001", "student")},
      {"signature too short", t.substr(0, t.size() - 1)},
      {"signature too long", t + "0"},
      {"prefix case", "Zyddemo.OTAwMDAxfHN0dWRlbnQ.8c1b417d3fd481b3"},
      {"padding in payload", "zyddemo.OTAwMDAxfHN0dWRlbnQ=.8c1b417d3fd481b3"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Resolve(c.token).has_value()) << c.name;
  }
}

TEST_F(TokenTest, UnusedLowBitsOfLastPayloadCharacterDoNotMatter) {
  // "...bnQ" and "...bnR"/"...bnT" differ only in the 2 unused bits; all decode to
  // '900001|student' (checked with basenc -d --base64url), so the signature still fits.
  for (const char* t : {"zyddemo.OTAwMDAxfHN0dWRlbnR.8c1b417d3fd481b3",
                        "zyddemo.OTAwMDAxfHN0dWRlbnT.8c1b417d3fd481b3"}) {
    std::optional<models::AuthUser> u = Resolve(t);
    ASSERT_TRUE(u.has_value()) << t;
    EXPECT_EQ(u->VyID, "900001");
    EXPECT_EQ(u->Login, "student");
  }
}

TEST_F(TokenTest, OtherShapesAreLookedUpInSessions) {
  const std::string upper = "zyddemo.OTAwMDAxfHN0dWRlbnQ.8C1B417D3FD481B3";
  EXPECT_FALSE(Resolve("legacy-token-1").has_value());
  EXPECT_FALSE(Resolve(upper).has_value());

  PutSession("legacy-token-1", "900002", "petrov");
  PutSession(upper, "900003", "upper");
  std::optional<models::AuthUser> u = Resolve("  legacy-token-1\n");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, (models::AuthUser{"900002", "petrov"}));
  // Upper-case hex is not the signed shape: only the stored session speaks for it.
  u = Resolve(upper);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, (models::AuthUser{"900003", "upper"}));
  EXPECT_FALSE(Resolve("legacy-token-").has_value());  // exact key only

  ASSERT_TRUE(store_.Update([](models::DataStore& d) -> models::Status {
    d.Sessions.mut().erase("legacy-token-1");
    return models::Ok();
  }));
  EXPECT_FALSE(Resolve("legacy-token-1").has_value());
}

TEST_F(TokenTest, SignedShapeWithBadSignatureIsNeverLookedUp) {
  const std::string forged = "zyddemo.OTAwMDAxfHN0dWRlbnQ.0000000000000000";
  PutSession(forged, "900001", "student");
  EXPECT_FALSE(Resolve(forged).has_value());
}

TEST(TokenStoreFailureTest, SessionLookupWithUnreadableStoreGivesNobody) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "x");
  storage::Store store(dir / "file/data");  // the data path runs through a regular file
  TokenSigner signer(kSecret);
  EXPECT_FALSE(ResolveToken(signer, "legacy-token-1", store).has_value());
  EXPECT_TRUE(ResolveToken(signer, kStudentToken, store).has_value());
}

// Where the token is found in a request. "{T}" stands for a valid token.
struct Placement {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string want_token;  // what ExtractToken gives
  bool want_caller;
};

std::string Fill(std::string s, const std::string& token) {
  for (size_t p; (p = s.find("{T}")) != std::string::npos;) s.replace(p, 3, token);
  return s;
}

const char kForm[] = "application/x-www-form-urlencoded";
const char kMultipart[] = "multipart/form-data; boundary=XyZ";
const char kMultipartBody[] =
    "--XyZ\r\nContent-Disposition: form-data; name=\"auth\"\r\n\r\n{T}\r\n--XyZ--\r\n";

const Placement kPlacements[] = {
    {"Authorization with Bearer", "GET", "/x", {{"Authorization", "Bearer {T}"}}, "", "{T}", true},
    {"Authorization without Bearer", "GET", "/x", {{"Authorization", "{T}"}}, "", "{T}", true},
    {"Authorization header name in lower case",
     "GET",
     "/x",
     {{"authorization", "Bearer {T}"}},
     "",
     "{T}",
     true},
    {"Authorization trimmed before Bearer",
     "GET",
     "/x",
     {{"Authorization", " \tBearer {T} "}},
     "",
     "{T}",
     true},
    {"lower-case bearer is part of the token",
     "GET",
     "/x",
     {{"Authorization", "bearer {T}"}},
     "",
     "bearer {T}",
     false},
    {"Bearer and two more spaces",
     "GET",
     "/x",
     {{"Authorization", "Bearer   {T}"}},
     "",
     "  {T}",
     true},
    {"blank Authorization shadows X-Auth-Token",
     "GET",
     "/x?auth={T}",
     {{"Authorization", "   "}, {"X-Auth-Token", "{T}"}},
     "",
     "",
     false},
    {"X-Auth-Token trimmed", "GET", "/x", {{"X-Auth-Token", " {T}\t"}}, "", "{T}", true},
    {"query auth", "GET", "/x?a=1&auth={T}", {}, "", "{T}", true},
    {"query auth untrimmed", "GET", "/x?auth=%20{T}", {}, "", " {T}", true},
    {"URL-encoded body auth", "POST", "/x", {{"Content-Type", kForm}}, "a=1&auth={T}", "{T}", true},
    {"empty query auth falls through to the body",
     "POST",
     "/x?auth=",
     {{"Content-Type", kForm}},
     "auth={T}",
     "{T}",
     true},
    {"multipart body auth is not read",
     "POST",
     "/x",
     {{"Content-Type", kMultipart}},
     kMultipartBody,
     "",
     false},
    {"JSON body auth is not read",
     "POST",
     "/x",
     {{"Content-Type", "application/json"}},
     "{\"auth\":\"{T}\"}",
     "",
     false},
    {"body of a GET is not read", "GET", "/x", {{"Content-Type", kForm}}, "auth={T}", "", false},
    {"malformed form gives nothing",
     "POST",
     "/x",
     {{"Content-Type", kForm}},
     "auth={T}&bad=%zz",
     "",
     false},
    {"Authorization beats X-Auth-Token",
     "GET",
     "/x",
     {{"Authorization", "Bearer {T}"}, {"X-Auth-Token", "other"}},
     "",
     "{T}",
     true},
    {"header beats query", "GET", "/x?auth=other", {{"X-Auth-Token", "{T}"}}, "", "{T}", true},
    {"query beats body",
     "POST",
     "/x?auth={T}",
     {{"Content-Type", kForm}},
     "auth=other",
     "{T}",
     true},
    {"no token anywhere", "POST", "/x", {{"Content-Type", kForm}}, "a=1", "", false},
};

TEST_F(TokenTest, ExtractTokenPlacements) {
  const std::string token = kStudentToken;
  for (const Placement& p : kPlacements) {
    SCOPED_TRACE(p.name);
    httpapi::Request r = httpapi::Request::Make(p.method, Fill(p.target, token));
    for (const auto& [k, v] : p.headers) r.headers.Add(k, Fill(v, token));
    r.body = Fill(p.body, token);
    std::string got = ExtractToken(r);
    EXPECT_EQ(got, Fill(p.want_token, token));
    std::optional<models::AuthUser> u = Resolve(got);
    EXPECT_EQ(u.has_value(), p.want_caller);
    if (u) {
      EXPECT_EQ(*u, (models::AuthUser{"900001", "student"}));
    }
  }
}

TEST_F(TokenTest, ExtractTokenLeavesBodyFieldsForTheHandler) {
  httpapi::Request r = httpapi::Request::Make("POST", "/x?q=1");
  r.headers.Add("Content-Type", kForm);
  r.body = std::string("act=add&auth=") + kStudentToken + "&name=A";
  EXPECT_EQ(ExtractToken(r), kStudentToken);
  httpapi::FormMap f = httpapi::PostMap(r);
  EXPECT_EQ(f["act"], "add");
  EXPECT_EQ(f["name"], "A");
  EXPECT_EQ(f["auth"], kStudentToken);
}

}  // namespace
}  // namespace meritbook::auth
