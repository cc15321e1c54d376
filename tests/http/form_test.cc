// Percent-decoding, URL-encoded forms, media types, request targets, headers and the
// request's shared form parse.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/form.h"
#include "http/message.h"
#include "http/reply.h"
#include "support/testutil.h"

namespace meritbook::http {
namespace {

using Values = std::map<std::string, std::vector<std::string>>;

// Success and an empty result are kept apart: "" decodes to "", while "%" gives nullopt. One bad
// escape refuses the whole string, so "ab%" does not come back as "ab".
TEST(PercentDecodeTest, Table) {
  struct Case {
    const char* label;
    std::string in;
    // With plus set, a literal '+' becomes a blank but an escaped one does not: "%2B" still yields
    // "+". Turning plus signs into blanks after decoding the escapes would break that case.
    bool plus;
    std::optional<std::string> want;
  };
  // The NUL case gives its expected string a length of 3, because building it from the bare
  // literal would stop at the zero byte and expect just "a".
  const Case cases[] = {
      {"plain", "abc", false, "abc"},
      {"empty", "", false, ""},
      {"upper hex", "%41%2F", false, "A/"},
      {"lower hex", "%4a%2f", false, "J/"},
      {"NUL byte", "a%00b", false, std::string("a\0b", 3)},
      {"plus kept in paths", "a+b", false, "a+b"},
      {"plus as blank in forms", "a+b", true, "a b"},
      {"escaped plus", "%2B", true, "+"},
      {"lone percent", "%", false, std::nullopt},
      {"percent at end", "ab%", false, std::nullopt},
      {"one digit", "%4", false, std::nullopt},
      {"one digit then more", "%4g", false, std::nullopt},
      {"not hex", "%zz", true, std::nullopt},
      {"double percent", "%%41", false, std::nullopt},
      {"high bytes pass", "\xC3\xA9%C3%A9", false, "\xC3\xA9\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.want) << c.label;
  }
}

// The return value and the filled values are checked separately, because false does not mean that
// nothing was stored: a bad pair is dropped and the pairs around it remain.
TEST(ParseUrlEncodedTest, Table) {
  struct Case {
    const char* label;
    std::string in;
    bool ok;
    Values want;
  };
  // Pairs are split at '&' first, and a raw semicolon then spoils just the pair it is in:
  // "a=1&b=2;c&d=4" loses "b=2;c", keeps a and d, and returns false. The semicolon test applies to
  // the text before decoding, so "a=1%3Bb" passes and gives "1;b". Within a pair the first '='
  // divides key from value, which is why "a==b=c" has the value "=b=c".
  const Case cases[] = {
      {"two pairs", "a=1&b=2", true, {{"a", {"1"}}, {"b", {"2"}}}},
      {"duplicate keys keep order", "a=2&b=x&a=1", true, {{"a", {"2", "1"}}, {"b", {"x"}}}},
      {"empty value", "a=&b=", true, {{"a", {""}}, {"b", {""}}}},
      {"key alone", "a", true, {{"a", {""}}}},
      {"empty key", "=x", true, {{"", {"x"}}}},
      {"empty pairs skipped", "&&a=1&&", true, {{"a", {"1"}}}},
      {"empty input", "", true, {}},
      {"second equals belongs to value", "a==b=c", true, {{"a", {"=b=c"}}}},
      {"plus and escapes", "n%61me=x+y%2Bz", true, {{"name", {"x y+z"}}}},
      {"semicolon separator", "a=1;b=2", false, {}},
      {"semicolon drops only its pair", "a=1&b=2;c&d=4", false, {{"a", {"1"}}, {"d", {"4"}}}},
      {"escaped semicolon is fine", "a=1%3Bb", true, {{"a", {"1;b"}}}},
      {"bad escape in value", "a=%zz&b=1", false, {{"b", {"1"}}}},
      {"bad escape in key", "%g0=1&b=1", false, {{"b", {"1"}}}},
      {"truncated escape at end", "b=1&a=%2", false, {{"b", {"1"}}}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty object, so pairs left by one case cannot show up in the next
    // comparison.
    FormValues v;
    EXPECT_EQ(ParseUrlEncoded(c.in, v), c.ok) << c.label;
    EXPECT_EQ(v.values, c.want) << c.label;
  }
}

TEST(ParseUrlEncodedTest, PairLimit) {
  std::string s;
  // The loop runs up to and including kMaxFormPairs and so writes one pair too many, k0 up to k
  // followed by the limit. The keys all differ, so the size of the map equals the number of pairs
  // stored. The '&' at the end makes an empty pair, which is skipped.
  for (size_t i = 0; i <= kMaxFormPairs; ++i) s += "k" + std::to_string(i) + "=v&";
  FormValues v;
  EXPECT_FALSE(ParseUrlEncoded(s, v));
  EXPECT_EQ(v.values.size(), kMaxFormPairs);
  // The earliest pairs are the ones kept: the last one admitted has the index kMaxFormPairs - 1,
  // and the one after it is dropped.
  EXPECT_EQ(v.First("k" + std::to_string(kMaxFormPairs - 1)) != nullptr, true);
  EXPECT_EQ(v.First("k" + std::to_string(kMaxFormPairs)), nullptr);
}

TEST(FormValuesTest, First) {
  FormValues v;
  v.Add("a", "1");
  v.Add("a", "2");
  // Indexing creates the key with an empty list. First must return null for it, as for a missing
  // key, rather than point at a value that does not exist.
  v.values["empty"];
  ASSERT_NE(v.First("a"), nullptr);
  EXPECT_EQ(*v.First("a"), "1");
  EXPECT_EQ(v.First("empty"), nullptr);
  EXPECT_EQ(v.First("missing"), nullptr);
}

// There are three outcomes. A good header gives type and params; a malformed parameter keeps the
// type but clears valid and leaves params empty; a repeated parameter or a bad type leaves even
// the type empty. Request::Form depends on the difference between the last two, as its own table
// shows.
TEST(ParseMediaTypeTest, Table) {
  struct Case {
    const char* label;
    std::string in;
    std::string type;
    bool valid;
    std::map<std::string, std::string> params;
  };
  // Parameter names are folded to lower case while values keep theirs, so "x=1; X=2" counts as a
  // repeat. In a quoted value a backslash is removed just before a quote or another backslash,
  // which leaves C:\dir\x.pdf whole. The value of filename* is percent-decoded and stored under
  // plain "filename", replacing the ordinary one; in an unknown charset it is dropped without
  // making the header invalid.
  const Case cases[] = {
      {"bare", "text/plain", "text/plain", true, {}},
      {"case folded",
       " Application/X-WWW-Form-Urlencoded ",
       "application/x-www-form-urlencoded",
       true,
       {}},
      {"parameter", "text/plain; Charset=UTF-8", "text/plain", true, {{"charset", "UTF-8"}}},
      {"no blanks", "a/b;x=1;y=2", "a/b", true, {{"x", "1"}, {"y", "2"}}},
      {"quoted",
       "multipart/form-data; boundary=\"a b;c\"",
       "multipart/form-data",
       true,
       {{"boundary", "a b;c"}}},
      {"quoted escapes",
       R"(form-data; filename="a\"b\\c")",
       "form-data",
       true,
       {{"filename", "a\"b\\c"}}},
      {"backslash before ordinary char kept",
       R"(form-data; filename="C:\dir\x.pdf")",
       "form-data",
       true,
       {{"filename", R"(C:\dir\x.pdf)"}}},
      {"empty quoted", "form-data; name=\"\"", "form-data", true, {{"name", ""}}},
      {"trailing semicolon", "text/plain;", "text/plain", true, {}},
      {"disposition type", "form-data; name=x", "form-data", true, {{"name", "x"}}},
      {"extended value wins",
       "form-data; filename=\"a.txt\"; filename*=UTF-8''%C3%A9.pdf",
       "form-data",
       true,
       {{"filename", "\xC3\xA9.pdf"}}},
      {"extended value in unknown charset dropped",
       "form-data; filename*=latin9''x.pdf",
       "form-data",
       true,
       {}},
      {"parameter without value", "text/plain; charset", "text/plain", false, {}},
      {"parameter with empty value", "text/plain; charset=", "text/plain", false, {}},
      {"unterminated quote", "a/b; x=\"abc", "a/b", false, {}},
      {"junk after value", "a/b; x=1 y", "a/b", false, {}},
      {"repeated parameter", "a/b; x=1; X=2", "", false, {}},
      {"no subtype", "text/", "", false, {}},
      {"two slashes", "a/b/c", "", false, {}},
      {"empty", "", "", false, {}},
  };
  for (const Case& c : cases) {
    MediaType mt = ParseMediaType(c.in);
    EXPECT_EQ(mt.type, c.type) << c.label;
    EXPECT_EQ(mt.valid, c.valid) << c.label;
    EXPECT_EQ(mt.params, c.params) << c.label;
  }
}

// Parse splits the target at the first '?', decodes the path and leaves the query as sent. A bad
// escape therefore refuses the request when it is in the path, but not when it is in the query.
TEST(RequestParseTest, Targets) {
  struct Case {
    const char* label;
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"plain", "/export2/login.php", true, "/export2/login.php", ""},
      {"query kept undecoded", "/a?x=%41+b&y", true, "/a", "x=%41+b&y"},
      {"malformed query still parses", "/a?x=%zz", true, "/a", "x=%zz"},
      {"decoded path", "/a%20b/%C3%A9", true, "/a b/\xC3\xA9", ""},
      {"escaped slash decodes", "/a%2Fb", true, "/a/b", ""},
      {"plus stays", "/a+b", true, "/a+b", ""},
      {"second question mark in query", "/a?b?c", true, "/a", "b?c"},
      {"empty query", "/a?", true, "/a", ""},
      {"dot segments kept", "/x/../y", true, "/x/../y", ""},
      {"absolute form", "http://host:8080/p%41?q=1", true, "/pA", "q=1"},
      {"absolute form without path", "http://host?q=1", true, "", "q=1"},
      {"asterisk", "*", true, "*", ""},
      {"bad escape", "/a%zz", false, "", ""},
      {"truncated escape", "/a%4", false, "", ""},
      {"relative", "export/x.php", false, "", ""},
      {"control character", "/a\x01", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<Request> r = Request::Parse("GET", c.target);
    ASSERT_EQ(r.has_value(), c.ok) << c.label;
    // A refused target leaves the optional empty, so the field checks below must not run.
    if (!r) continue;
    EXPECT_EQ(r->method, "GET") << c.label;
    EXPECT_EQ(r->target, c.target) << c.label;
    EXPECT_EQ(r->path, c.path) << c.label;
    EXPECT_EQ(r->raw_query, c.query) << c.label;
  }
}

// Make returns a Request where Parse would return nullopt: "/a%zz" stays undecoded in path, and
// the query is still split off.
TEST(RequestParseTest, MakeKeepsMalformedPathAsWritten) {
  Request r = Request::Make("GET", "/a%zz?b=1");
  EXPECT_EQ(r.path, "/a%zz");
  EXPECT_EQ(r.raw_query, "b=1");
}

// Names compare without regard to case, and Get answers with the value added first, here "a"
// rather than the later "b".
TEST(HeadersTest, CaseInsensitiveFirstValue) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Other", "o");
  h.Add("content-type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_TRUE(h.Has("x-other"));
  EXPECT_FALSE(h.Has("missing"));
  // Get gives "" for a missing header, the same as for one with an empty value; Has is the call
  // that tells them apart.
  EXPECT_EQ(h.Get("missing"), "");

  h.Set("CONTENT-type", "c");  // replaces both, in the place of the first
  // Three fields have become two. The size is asserted because the next lines index into the list.
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].second, "c");
  EXPECT_EQ(h.fields()[1].first, "X-Other");

  h.Set("New", "n");
  // Set on a name not yet present appends it at the end.
  EXPECT_EQ(h.fields().back(), (std::pair<std::string, std::string>("New", "n")));
  h.Remove("x-OTHER");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.fields().size(), 2u);
}

// Form(): which bodies are read, and what an error leaves.
TEST(RequestFormTest, Table) {
  const std::string kForm = "application/x-www-form-urlencoded";
  struct Case {
    const char* label;
    std::string method;
    std::string content_type;  // "" = no header
    std::string body;
    std::string query;
    Values body_want;
    Values query_want;
    // One flag covers the content type, the query and the body. It says that something was
    // malformed, not that the values are missing.
    bool error;
  };
  // A body is read for POST, PUT and PATCH, spelled exactly so, with the URL-encoded type. A
  // broken parameter leaves the type known, so the body is read and error is set as well. "a/b/c"
  // cannot be parsed and sets error without reading the body, whereas "text" is merely another
  // type and sets none. The query is parsed for every method.
  const Case cases[] = {
      {"POST form",
       "POST",
       kForm,
       "a=1&b=2",
       "a=q",
       {{"a", {"1"}}, {"b", {"2"}}},
       {{"a", {"q"}}},
       false},
      {"PUT form", "PUT", kForm, "a=1", "", {{"a", {"1"}}}, {}, false},
      {"PATCH form", "PATCH", kForm, "a=1", "", {{"a", {"1"}}}, {}, false},
      {"GET ignores body", "GET", kForm, "a=1", "b=2", {}, {{"b", {"2"}}}, false},
      {"DELETE ignores body", "DELETE", kForm, "a=1", "", {}, {}, false},
      {"lower-case method is not POST", "post", kForm, "a=1", "", {}, {}, false},
      {"parameters and letter case",
       "POST",
       "Application/X-WWW-Form-URLEncoded; charset=UTF-8",
       "a=1",
       "",
       {{"a", {"1"}}},
       {},
       false},
      {"malformed parameter still reads body",
       "POST",
       kForm + "; charset",
       "a=1",
       "",
       {{"a", {"1"}}},
       {},
       true},
      {"other media type", "POST", "text/plain", "a=1", "", {}, {}, false},
      {"JSON body", "POST", "application/json", "{\"a\":1}", "", {}, {}, false},
      {"multipart not read here",
       "POST",
       "multipart/form-data; boundary=x",
       "a=1",
       "",
       {},
       {},
       false},
      {"no content type", "POST", "", "a=1", "", {}, {}, false},
      {"malformed content type", "POST", "text", "a=1", "", {}, {}, false},
      {"unparseable content type", "POST", "a/b/c", "a=1", "", {}, {}, true},
      {"bad escape in body keeps the rest",
       "POST",
       kForm,
       "a=%zz&b=2",
       "c=3",
       {{"b", {"2"}}},
       {{"c", {"3"}}},
       true},
      {"semicolon in body", "POST", kForm, "a=1;b=2", "", {}, {}, true},
      {"bad query keeps the rest", "GET", "", "", "a=%&b=2", {}, {{"b", {"2"}}}, true},
      {"empty body", "POST", kForm, "", "", {}, {}, false},
  };
  for (const Case& c : cases) {
    Request r = Request::Make(c.method, "/x" + (c.query.empty() ? "" : "?" + c.query));
    // An empty content_type leaves the header out altogether instead of adding one with an empty
    // value.
    if (!c.content_type.empty()) r.headers.Add("Content-Type", c.content_type);
    r.body = c.body;
    const ParsedForm& f = r.Form();
    EXPECT_EQ(f.body.values, c.body_want) << c.label;
    EXPECT_EQ(f.query.values, c.query_want) << c.label;
    EXPECT_EQ(f.error, c.error) << c.label;
  }
}

TEST(RequestFormTest, BodySizeLimit) {
  // "a=" then padding of "&" up to the size: every byte but the pair is an empty pair.
  auto body_of = [](size_t size) {
    // The size must be at least 3, or resize would cut into the pair. The padding adds neither
    // stored pairs nor errors, so the size of the body is all that differs between the two
    // requests.
    std::string b = "a=1";
    b.resize(size, '&');
    return b;
  };
  Request at = Request::Make("POST", "/x?q=1");
  at.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  at.body = body_of(kMaxFormBody);
  EXPECT_FALSE(at.Form().error);
  EXPECT_NE(at.Form().body.First("a"), nullptr);

  Request over = Request::Make("POST", "/x?q=1");
  over.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  over.body = body_of(kMaxFormBody + 1);
  EXPECT_TRUE(over.Form().error);
  // One byte over the limit means that no part of the body is parsed: a=1 stands at the very front
  // and would have been found in a shortened read.
  EXPECT_TRUE(over.Form().body.values.empty());
  ASSERT_NE(over.Form().query.First("q"), nullptr);  // the query still counts
}

TEST(RequestFormTest, SpilledBodyIsRead) {
  test_support::TempDir dir;
  test_support::WriteFile(dir / "body", "a=1&b=x+y");
  Request r = Request::Make("POST", "/x");
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  // The body string stays empty, so these values can only have come from the file named here.
  r.body_file = dir / "body";
  EXPECT_EQ(r.Form().body.values, (Values{{"a", {"1"}}, {"b", {"x y"}}}));
  EXPECT_FALSE(r.Form().error);
}

// Form keeps its first result and hands out the same object again. Headers and body must therefore
// be in place before the first call, since later changes go unnoticed.
TEST(RequestFormTest, ParsedOnce) {
  Request r = Request::Make("POST", "/x");
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = "auth=t";
  const ParsedForm& first = r.Form();
  r.body.clear();  // a later caller sees the first parse, not a re-read
  EXPECT_EQ(&r.Form(), &first);
  EXPECT_NE(r.Form().body.First("auth"), nullptr);
}

// F_GETFD only reads the descriptor's flags, and EBADF is the answer for a closed one. Descriptor
// numbers are reused, so a check means something only while nothing new has been opened since the
// close.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(ResponseTest, OwnsItsFile) {
  // A pipe gives real descriptors without needing a file; the write end is not needed and is
  // closed at once.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[1]);
  {
    Response a;
    a.file = FileBody{fds[0], 0};
    Response b(std::move(a));
    // Moving a std::optional leaves the source holding a value, so Response has to empty it
    // explicitly. Otherwise both destructors would close the same descriptor number.
    EXPECT_FALSE(a.file.has_value());
    EXPECT_TRUE(IsOpen(fds[0]));  // moving hands the descriptor over without closing it
  }
  EXPECT_FALSE(IsOpen(fds[0]));  // the owner's destructor closed it

  int p[2], q[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(q), 0);
  ::close(p[1]);
  ::close(q[1]);
  Response to, from;
  to.file = FileBody{p[0], 0};
  from.file = FileBody{q[0], 0};
  from.status = 201;
  // Both sides own a descriptor here. The assignment has to close p[0] before its number is
  // overwritten, or it would leak, and must take q[0] over still open.
  to = std::move(from);
  EXPECT_FALSE(IsOpen(p[0]));  // the replaced file is closed
  EXPECT_TRUE(IsOpen(q[0]));
  EXPECT_EQ(to.status, 201);
  EXPECT_EQ(to.file->fd, q[0]);
}

}  // namespace
}  // namespace meritbook::http
