#include "auth/token.h"
#include "auth/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.h"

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
    models::Result<std::optional<Caller>> c = authn_.Resolve(token);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    if (!c || !*c) return std::nullopt;
    return (*c)->user;
  }
  void PutSession(const std::string& token, const std::string& vy_id, const std::string& login) {
    ASSERT_TRUE(store_.Update([&](models::DataStore& d) -> models::Status {
      d.Sessions.mut()[token] = models::Session{vy_id, login};
      return models::Ok();
    }));
  }

  test_support::TempDir dir_;
  TokenSigner signer_{kSecret};
  storage::Store store_{dir_ / "data"};
  Authenticator authn_{signer_, store_, {}};
};

TEST_F(TokenTest, IssueTokenMatchesIndependentVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.token);
    EXPECT_EQ(signer_.IssueToken(v.vy_id, v.login), v.token);
    // Same pair, same token: there is no time or random part.
    EXPECT_EQ(signer_.IssueToken(v.vy_id, v.login), v.token);
  }
  EXPECT_EQ(signer_.Signature("900001|student"), "8c1b417d3fd481b3");
}

TEST_F(TokenTest, SignedTokensResolveByTheirSignature) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.token);
    std::optional<models::AuthUser> u = Resolve(v.token);
    ASSERT_TRUE(u.has_value());
    // VyID ends at the first "|"; the login keeps any further "|".
    EXPECT_EQ(u->VyID, v.vy_id);
    EXPECT_EQ(u->Login, v.login);
  }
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

// A session that cannot be looked up is the server's failure, not a wrong token: the caller
// must not be told to sign in again.
TEST(TokenStoreFailureTest, SessionLookupWithUnreadableStoreIsAnError) {
  test_support::TempDir dir;
  // A data file that is a symbolic link to itself cannot be examined, so Load fails.
  std::filesystem::create_symlink("data.json", dir / "data.json");
  storage::Store store(dir.path());
  TokenSigner signer(kSecret);
  Authenticator authn(signer, store, {});
  models::Result<std::optional<Caller>> session = authn.Resolve("legacy-token-1");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().code, models::ErrorCode::kInternal);
  // Whether a signed token was signed out is in the store too.
  models::Result<std::optional<Caller>> signed_token = authn.Resolve(kStudentToken);
  ASSERT_FALSE(signed_token.has_value());
  EXPECT_EQ(signed_token.error().code, models::ErrorCode::kInternal);
  // A text of the signed shape with a wrong signature is refused without it.
  models::Result<std::optional<Caller>> forged =
      authn.Resolve("zyddemo.OTAwMDAxfHN0dWRlbnQ.0000000000000000");
  ASSERT_TRUE(forged.has_value());
  EXPECT_FALSE(forged->has_value());
}

}  // namespace
}  // namespace meritbook::auth
