// Reply writers.
#include "http/reply.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace meritbook::http {
namespace {

namespace json = models::json;

// Keys come out sorted, and <, > and & stay as they are, unlike in the nested values that
// ReadBodyMap writes.
TEST(WriteJsonTest, CompactUnescapedWithLineFeed) {
  Response w;
  w.headers.Add("Access-Control-Allow-Origin", "https://a.example");
  // The lower-case name is deliberate: replacing the type has to match header names without regard
  // to case, or the reply would carry two of them.
  w.headers.Add("content-type", "text/html");
  WriteJson(
      w, 201,
      json::Value(json::Object{{"t", "<b> & </b>"}, {"a", json::Array{1, true}}, {"n", nullptr}}));
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"a\":[1,true],\"n\":null,\"t\":\"<b> & </b>\"}\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.fields().size(), 2u);  // replaced, not added
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "https://a.example");
}

// The extra members are laid over ok and result, so a caller's own value for either one replaces
// the default.
TEST(WriteJsonTest, SuccessAndErrorReplies) {
  struct Case {
    const char* label;
    json::Object extra;
    std::string want;
  };
  const Case cases[] = {
      {"no extras", {}, "{\"ok\":true,\"result\":\"success\"}\n"},
      {"extra member",
       {{"share_code", "abc"}},
       "{\"ok\":true,\"result\":\"success\",\"share_code\":\"abc\"}\n"},
      {"ok replaced", {{"ok", false}}, "{\"ok\":false,\"result\":\"success\"}\n"},
      {"result replaced", {{"result", "x"}}, "{\"ok\":true,\"result\":\"x\"}\n"},
  };
  for (const Case& c : cases) {
    Response w;
    // Starting from 500 shows that WriteSuccess sets the status itself and doesn't rely on a fresh
    // response.
    w.status = 500;
    WriteSuccess(w, c.extra);
    EXPECT_EQ(w.status, 200) << c.label;
    EXPECT_EQ(w.body, c.want) << c.label;
  }

  Response w;
  WriteError(w, models::Error::NotFound("not found"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

// Every code has its status; a code left out of the table would answer 500 unnoticed.
TEST(WriteErrorTest, EachCodeDecidesItsStatus) {
  using models::ErrorCode;
  struct Case {
    ErrorCode code;
    int status;
  };
  // The table is kept by hand, so a new code needs a row here as well as in StatusOf. Several
  // codes share 503, and the body carries only the message, so a client can't tell those codes
  // apart by the status.
  const Case cases[] = {
      {ErrorCode::kInvalidArgument, 400},
      {ErrorCode::kUnauthenticated, 401},
      {ErrorCode::kPermissionDenied, 403},
      {ErrorCode::kNotFound, 404},
      {ErrorCode::kMethodNotAllowed, 405},
      {ErrorCode::kTooLarge, 413},
      {ErrorCode::kTooManyRequests, 429},
      {ErrorCode::kInternal, 500},
      {ErrorCode::kUnavailable, 503},
      {ErrorCode::kBusy, 503},
      {ErrorCode::kNeedsOperator, 503},
      {ErrorCode::kAborted, 500},
      // A retry could store the change twice: not an invitation to try again.
      {ErrorCode::kOutcomeUnknown, 500},
  };
  for (const Case& c : cases) {
    // A scoped enum has no stream output, so its number serves as the label.
    const int label = static_cast<int>(c.code);
    EXPECT_EQ(StatusOf(c.code), c.status) << "code " << label;
    Response w;
    // The header and the body set here are to fare differently: the error text replaces the body,
    // while a header the writer doesn't own survives.
    w.headers.Add("Vary", "Origin");
    w.body = "earlier";
    WriteError(w, models::Error{c.code, "a <b> & \"c\""});
    EXPECT_EQ(w.status, c.status) << "code " << label;
    // Only the quotes are escaped, because JSON requires it; the markup characters pass through.
    EXPECT_EQ(w.body, "{\"error\":\"a <b> & \\\"c\\\"\"}\n") << "code " << label;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8") << label;
    EXPECT_EQ(w.headers.Get("Vary"), "Origin") << "code " << label;
  }
}

// The refusals the handlers write, with the exact bodies clients see.
TEST(WriteErrorTest, RefusalsKeepTheirBytes) {
  struct Case {
    const char* label;
    models::Error error;
    int status;
    std::string body;
  };
  // The bodies are spelled out in full, line feed included, and not built from the message. A
  // change to the wrapping or to the escaping therefore shows up here.
  const Case cases[] = {
      {"unknown path", models::Error::NotFound("not found"), 404, "{\"error\":\"not found\"}\n"},
      {"no session", models::Error::Unauthenticated("Unauthorized"), 401,
       "{\"error\":\"Unauthorized\"}\n"},
      {"wrong method", models::Error::MethodNotAllowed("Method Not Allowed"), 405,
       "{\"error\":\"Method Not Allowed\"}\n"},
      {"sign-in pause",
       models::Error::TooManyRequests("Too many sign-in attempts; try again in 3 s"), 429,
       "{\"error\":\"Too many sign-in attempts; try again in 3 s\"}\n"},
      {"client's connections", models::Error::Busy("Too many connections from this client"), 503,
       "{\"error\":\"Too many connections from this client\"}\n"},
      {"schema ahead", models::Error::NeedsOperator("database unavailable"), 503,
       "{\"error\":\"database unavailable\"}\n"},
  };
  for (const Case& c : cases) {
    Response w;
    WriteError(w, c.error);
    EXPECT_EQ(w.status, c.status) << c.label;
    EXPECT_EQ(w.body, c.body) << c.label;
  }
}

TEST(PlainErrorTest, TextAndHeaders) {
  Response w;
  w.headers.Add("Vary", "Origin");
  // This starts out as the JSON type, so the text type below must have replaced it.
  w.headers.Add("Content-Type", "application/json; charset=utf-8");
  WritePlainError(w, "404 page not found", 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Vary"), "Origin");
  // The three are Vary, the replaced Content-Type and the new X-Content-Type-Options; a fourth
  // would mean that the type was added a second time.
  EXPECT_EQ(w.headers.fields().size(), 3u);

  // The line feed is added without looking at the text, so a message that ends in one gets two.
  // Using the same response again also shows that the body is replaced and not appended to.
  WritePlainError(w, "already ends\n", 400);
  EXPECT_EQ(w.body, "already ends\n\n");
}

}  // namespace
}  // namespace meritbook::http
