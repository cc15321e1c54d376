// Reply writers.
#include "http/reply.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace meritbook::http {
namespace {

namespace json = models::json;

TEST(WriteJsonTest, CompactUnescapedWithLineFeed) {
  Response w;
  w.headers.Add("Access-Control-Allow-Origin", "https://a.example");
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
    w.status = 500;
    WriteSuccess(w, c.extra);
    EXPECT_EQ(w.status, 200) << c.label;
    EXPECT_EQ(w.body, c.want) << c.label;
  }

  Response w;
  WriteError(w, 404, "not found");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(PlainErrorTest, TextAndHeaders) {
  Response w;
  w.headers.Add("Vary", "Origin");
  w.headers.Add("Content-Type", "application/json; charset=utf-8");
  WritePlainError(w, "404 page not found", 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Vary"), "Origin");
  EXPECT_EQ(w.headers.fields().size(), 3u);

  WritePlainError(w, "already ends\n", 400);
  EXPECT_EQ(w.body, "already ends\n\n");
}

}  // namespace
}  // namespace meritbook::http
