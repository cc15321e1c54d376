// Where a request carries the caller's token, and which placements identify the caller.
#include "httpapi/request_token.h"
#include "http/params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/sessions.h"
#include "auth/token.h"
#include "http/reply.h"
#include "storage/store.h"
#include "support/testutil.h"

namespace meritbook::httpapi {
namespace {

// '900001|student' signed with the key below (see the vectors of the token tests).
constexpr char kStudentToken[] = "zyddemo.OTAwMDAxfHN0dWRlbnQ.8c1b417d3fd481b3";

// Joins two steps that a request goes through: ExtractToken picks the token text out of the
// request, and the authenticator decides whether that text identifies a caller. A token can be
// found and still be refused, so the tests check the steps separately.
class RequestTokenTest : public ::testing::Test {
 protected:
  std::optional<models::AuthUser> Resolve(std::string_view token) {
    // Two levels of failure: the outer Result reports a fault while resolving, which fails the
    // test, and an empty inner optional means that the token identifies nobody, which is an
    // expected outcome.
    models::Result<std::optional<auth::Caller>> c = authn_.Resolve(token);
    EXPECT_TRUE(c.has_value());
    if (!c || !*c) return std::nullopt;
    return (*c)->user;
  }

  // Members are built in this order and destroyed in reverse: the store lives in the directory,
  // and the authenticator is given both signer and store, so it has to come last.
  test_support::TempDir dir_;
  // Has to be the key that kStudentToken was signed with; with another one the signature would not
  // match and the cases that expect a caller would fail.
  auth::TokenSigner signer_{"0123456789012345678901234567"};
  storage::Store store_{dir_ / "data"};
  auth::Authenticator authn_{signer_, store_, {}};
};

// Where the token is found in a request. "{T}" stands for a valid token.
struct Placement {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string want_token;  // what ExtractToken gives
  // Independent of want_token: "  {T}" with its leading spaces still resolves, whereas "bearer
  // {T}" is extracted but identifies nobody.
  bool want_caller;
};

std::string Fill(std::string s, const std::string& token) {
  // Replaces one placeholder per round, searching from the start again, with 3 being the length of
  // "{T}". The loop ends because the token does not itself contain "{T}". Text without a
  // placeholder is returned unchanged.
  for (size_t p; (p = s.find("{T}")) != std::string::npos;) s.replace(p, 3, token);
  return s;
}

const char kForm[] = "application/x-www-form-urlencoded";
// The boundary has to agree with the "--XyZ" lines of the body below; otherwise the multipart case
// would test a malformed body and not an unread one.
const char kMultipart[] = "multipart/form-data; boundary=XyZ";
const char kMultipartBody[] =
    "--XyZ\r\nContent-Disposition: form-data; name=\"auth\"\r\n\r\n{T}\r\n--XyZ--\r\n";

// Taken together the rows fix the order of precedence: Authorization, X-Auth-Token, query, then
// URL-encoded body. A blank Authorization header still wins and yields no token, while an empty
// query field lets the body be read. Header values are trimmed; query values are not.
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

TEST_F(RequestTokenTest, ExtractTokenPlacements) {
  const std::string token = kStudentToken;
  for (const Placement& p : kPlacements) {
    SCOPED_TRACE(p.name);
    // The placeholder is filled in the target, header values, body and expected token alike, so
    // the table never holds the token itself.
    http::Request r = http::Request::Make(p.method, Fill(p.target, token));
    for (const auto& [k, v] : p.headers) r.headers.Add(k, Fill(v, token));
    r.body = Fill(p.body, token);
    std::string got = ExtractToken(r);
    EXPECT_EQ(got, Fill(p.want_token, token));
    std::optional<models::AuthUser> u = Resolve(got);
    EXPECT_EQ(u.has_value(), p.want_caller);
    // The user is compared just when there is one; dereferencing an empty optional would be
    // undefined behaviour.
    if (u) {
      EXPECT_EQ(*u, (models::AuthUser{"900001", "student"}));
    }
  }
}

// Reading the token out of the body must not use the body up: the handler parses the same request
// afterwards and needs its fields, auth included. Hence ExtractToken runs first and PostMap
// second.
TEST_F(RequestTokenTest, ExtractTokenLeavesBodyFieldsForTheHandler) {
  http::Request r = http::Request::Make("POST", "/x?q=1");
  r.headers.Add("Content-Type", kForm);
  r.body = std::string("act=add&auth=") + kStudentToken + "&name=A";
  EXPECT_EQ(ExtractToken(r), kStudentToken);
  http::FormMap f = http::PostMap(r);
  EXPECT_EQ(f["act"], "add");
  EXPECT_EQ(f["name"], "A");
  EXPECT_EQ(f["auth"], kStudentToken);
}

}  // namespace
}  // namespace meritbook::httpapi
