/*
 * Runs the CORS layer in-process, with no socket: each test builds a Request by hand, passes it
 * through the handler that CorsMiddleware wraps around a stub, and inspects the Response
 * afterwards. The table tests mostly go through Through, whose stub answers 401, so a 401 shows
 * that the request was passed on and a 204 that the layer answered by itself. Tests that need
 * another stub or a Response with headers already in it wrap their own handler. Where whole header
 * lists are compared, order and duplicates count as well as values.
 */
#include "server/cors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/cors_headers.h"

namespace meritbook::server {
namespace {

using http::Request;
using http::Response;
using Fields = std::vector<std::pair<std::string, std::string>>;
using test_support::CorsHeaders;

// Runs `method path` with the given Origin values through the layer; the next handler marks
// the reply so a test can see whether it ran.
struct Outcome {
  Response w;
  // Stays false when the layer answers without calling the stub.
  bool reached_next = false;
};

Outcome Through(const std::vector<std::string>& allowed, const std::string& method,
                const std::vector<std::string>& origins, const std::string& path = "/x") {
  // The stub writes to this object through a reference, which holds because the handler is called
  // and finished before the return.
  Outcome out;
  Handler h = CorsMiddleware(OriginSet(allowed), [&out](Response& w, Request&) {
    out.reached_next = true;
    w.status = 401;
    w.headers.Set("Content-Type", "application/json; charset=utf-8");
    w.body = "{\"error\":\"Unauthorized\"}\n";
  });
  Request r = Request::Make(method, path);
  // Add keeps repeated fields, so two values become two Origin headers. An empty list sends no
  // header at all, which is a different case from one empty value.
  for (const std::string& o : origins) r.headers.Add("Origin", o);
  h(out.w, r);
  return out;
}

TEST(Cors, HeadersFollowTheOriginRules) {
  struct Case {
    const char* label;
    std::vector<std::string> allowed;
    std::vector<std::string> origins;  // Origin header values sent
    bool want_headers;
  } cases[] = {
      {"empty list lets any origin in", {}, {"https://anything.example:8443"}, true},
      {"listed origin", {"https://a.example"}, {"https://a.example"}, true},
      {"one of several", {"https://a.example", "http://b"}, {"http://b"}, true},
      {"listed twice", {"http://b", "http://b"}, {"http://b"}, true},
      {"letter case differs", {"https://a.example"}, {"https://A.example"}, false},
      {"trailing slash", {"https://a.example"}, {"https://a.example/"}, false},
      {"default port spelled out", {"https://a.example"}, {"https://a.example:443"}, false},
      {"surrounding blank is not trimmed", {"https://a.example"}, {"https://a.example "}, false},
      {"no wildcard matching", {"*"}, {"https://a.example"}, false},
      {"no Origin header, empty list", {}, {}, false},
      {"no Origin header, listed origins", {"https://a.example"}, {}, false},
      {"empty Origin value", {}, {""}, false},
      {"first of two Origin values decides", {"http://b"}, {"http://b", "http://c"}, true},
      {"first of two Origin values refuses", {"http://b"}, {"http://c", "http://b"}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Outcome o = Through(tc.allowed, "GET", tc.origins);
    // The request is processed the same way whether or not the headers were set.
    EXPECT_TRUE(o.reached_next);
    EXPECT_EQ(o.w.status, 401);
    // Without the six headers the reply still says it depends on the Origin.
    Fields want = tc.want_headers ? CorsHeaders(tc.origins.front()) : Fields{{"Vary", "Origin"}};
    // Comes last because the layer sets its headers before the stub adds this one; a refused
    // origin thus yields Vary, then Content-Type.
    want.emplace_back("Content-Type", "application/json; charset=utf-8");
    EXPECT_EQ(o.w.headers.fields(), want);
  }
}

// A refused origin shows only in the missing headers, never in the status, which is 204 in all
// rows.
TEST(Cors, EveryOptionsRequestIsAnswered204WithoutRouting) {
  struct Case {
    const char* label;
    std::vector<std::string> allowed;
    std::vector<std::string> origins;
    std::string path;
    bool want_headers;
  } cases[] = {
      {"unknown path, any origin", {}, {"http://x"}, "/no/such/path", true},
      {"route path, listed origin", {"http://x"}, {"http://x"}, "/export2/login.php", true},
      {"origin not listed", {"http://x"}, {"http://y"}, "/export2/login.php", false},
      {"no origin", {}, {}, "/", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Outcome o = Through(tc.allowed, "OPTIONS", tc.origins, tc.path);
    EXPECT_FALSE(o.reached_next);
    EXPECT_EQ(o.w.status, 204);
    EXPECT_EQ(o.w.body, "");
    // front() is evaluated only when headers are wanted, so a row without origins must have
    // want_headers false.
    const Fields want =
        tc.want_headers ? CorsHeaders(tc.origins.front()) : Fields{{"Vary", "Origin"}};
    EXPECT_EQ(o.w.headers.fields(), want);
  }
}

// The empty allowed list admits the origin, leaving the method as the only variable; even a
// trailing blank in "OPTIONS " sends the request on to the stub.
TEST(Cors, OnlyUpperCaseOptionsIsAPreflight) {
  for (const char* method : {"options", "Options", "OPTIONS ", "GET", "POST"}) {
    SCOPED_TRACE(method);
    Outcome o = Through({}, method, {"http://x"});
    EXPECT_TRUE(o.reached_next);
    EXPECT_EQ(o.w.status, 401);
  }
}

// Whether a reply names a file is known only once the inner handler has run, so the expose header
// depends on what that handler left in the Response.
TEST(Cors, DownloadsExposeTheirFileNameToAllowedOrigins) {
  struct Case {
    const char* label;
    std::vector<std::string> origins;
    bool names_a_file;
    bool want_expose;
  } cases[] = {
      {"download to an allowed origin", {"http://x"}, true, true},
      {"download without Origin", {}, true, false},
      {"download to an origin not listed", {"http://y"}, true, false},
      {"other reply to an allowed origin", {"http://x"}, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Handler h = CorsMiddleware(OriginSet({"http://x"}), [&tc](Response& w, Request&) {
      if (tc.names_a_file) w.headers.Set("Content-Disposition", "inline; filename=\"a.pdf\"");
    });
    Request r = Request::Make("GET", "/export/getDocument.php?file=a.pdf");
    for (const std::string& o : tc.origins) r.headers.Add("Origin", o);
    Response w;
    h(w, r);
    // Get yields an empty string for an absent header, which is what the refusing rows compare
    // with.
    EXPECT_EQ(w.headers.Get("Access-Control-Expose-Headers"),
              tc.want_expose ? "Content-Disposition" : "");
    EXPECT_EQ(w.headers.Get("Vary"), "Origin");
  }
}

TEST(Cors, HeadersReplaceEarlierValues) {
  Handler h = CorsMiddleware(OriginSet(), [](Response&, Request&) {});
  Request r = Request::Make("GET", "/");
  r.headers.Add("Origin", "http://x");
  Response w;
  w.headers.Add("Vary", "Accept-Encoding");
  h(w, r);
  EXPECT_EQ(w.headers.Get("Vary"), "Origin");
  // Counted over the raw fields, since a single Get would not reveal a second Vary left beside the
  // new one.
  int vary = 0;
  for (const auto& [name, value] : w.headers.fields()) vary += name == "Vary";
  EXPECT_EQ(vary, 1);
}

}  // namespace
}  // namespace meritbook::server
