// A request's parameters: JSON and URL-encoded bodies, multipart text fields, the query.
#include "http/params.h"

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

// Undecodable input turns into these three bytes in plain fields and in nested values alike, so
// the long-text table below uses the constant in both its text and its escaped column.
constexpr char kReplacementChar[] = "\xEF\xBF\xBD";  // U+FFFD

// Despite the name, `type` may be any content type: the fallback tests pass form and multipart
// types through here. The method is fixed to POST, so a test of another method changes it on the
// result.
Request JsonRequest(const std::string& body, const std::string& target = "/export2/login.php",
                    const std::string& type = "application/json") {
  Request r = Request::Make("POST", target);
  r.headers.Add("Content-Type", type);
  r.body = body;
  return r;
}

// Members of the top-level object become plain strings: true and false turn into 1 and 0, null
// into the word null, numbers lose their fraction. A member that is an array or object is written
// back as compact JSON with sorted keys. The whole map is compared, so a surplus field fails a row
// just as a missing one does.
TEST(ReadBodyMapTest, JsonBodies) {
  struct Case {
    const char* label;
    std::string body;
    FormMap want;
  };
  // Numbers differ by depth: 3.7 as a direct member gives 3, while 1.5 inside an array stays 1.5.
  // Nested ones are written out in full up to 1e20 and with an exponent from 1e21; on the small
  // side 0.000001 stays decimal and 1e-7 does not. In the surrogate row the expected text is split
  // before "A" because A is a hex digit, and the compiler would otherwise read it as part of the
  // \xBD escape.
  const Case cases[] = {
      {"mixed members",
       R"({"login":"a","n":3.7,"f":true,"x":null,"o":{"b":1,"a":"<"}})",
       {{"login", "a"}, {"n", "3"}, {"f", "1"}, {"x", "null"}, {"o", R"({"a":"\u003c","b":1})"}}},
      {"false and empty string", R"({"f":false,"s":""})", {{"f", "0"}, {"s", ""}}},
      {"repeated key keeps last", R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {"null body", "null", {}},
      {"empty object", " { } ", {}},
      {"array member", R"({"a":[1,"x",[],{},null,false]})", {{"a", R"([1,"x",[],{},null,false])"}}},
      {"nested escapes",
       R"({"a":{"t":"<&>\u2028\n"}})",
       {{"a", R"({"t":"\u003c\u0026\u003e\u2028\n"})"}}},
      {"nested repeated key", R"({"a":{"k":1,"k":2}})", {{"a", R"({"k":2})"}}},
      {"nested numbers",
       R"({"a":[1.5,1e2,-0.0,1e21,1e20,1e-7,0.000001,12345678901234567890]})",
       {{"a", "[1.5,100,-0,1e+21,100000000000000000000,1e-7,0.000001,12345678901234567000]"}}},
      {"big integers read as doubles, strings untouched",
       R"({"s":"1234567890123456789012\"3","a":[123456789012345678901234567890]})",
       {{"s", "1234567890123456789012\"3"}, {"a", "[1.2345678901234568e+29]"}}},
      {"lone surrogates become U+FFFD, pairs decode",
       R"({"a":"x\ud800y","b":"\udc00\ud83d\ude00","c":"\ud800\u0041","d":"\\ud800"})",
       {{"a", "x\xEF\xBF\xBDy"},
        {"b", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"c",
         "\xEF\xBF\xBD"
         "A"},
        {"d", "\\ud800"}}},
      {"invalid UTF-8 becomes U+FFFD", "{\"a\":\"x\xFFy\"}", {{"a", "x\xEF\xBF\xBDy"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadBodyMap(JsonRequest(c.body)), c.want) << c.label;
  }
}

TEST(ReadBodyMapTest, NumbersTruncateToInt64) {
  struct Case {
    std::string json;
    std::string want;
  };
  // The edges come from the double's 53 bits. 9007199254740993 is 2^53+1 and rounds to 2^53.
  // 9223372036854775807 rounds up to 2^63, one past the int64 range, and so lands on the minimum.
  // 9223372036854774784 is 2^63-1024, the largest double below that edge, and passes unchanged.
  const Case cases[] = {
      {"3", "3"},
      {"3.0", "3"},
      {"3.5", "3"},
      {"-2.7", "-2"},
      {"0.9", "0"},
      {"-0.5", "0"},
      {"1e2", "100"},
      {"-0", "0"},
      {"9007199254740993", "9007199254740992"},  // through a double
      {"9223372036854775807", "-9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854774784", "9223372036854774784"},
      {"18446744073709551615", "-9223372036854775808"},
      {"123456789012345678901234567890", "-9223372036854775808"},
      {"-123456789012345678901234567890", "-9223372036854775808"},
      {"-1e300", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    // The number is spliced in without quotes, so sign and exponent reach the decoder as written.
    // The default target has no query, so nothing but the body can supply n.
    FormMap m = ReadBodyMap(JsonRequest("{\"n\":" + c.json + "}"));
    EXPECT_EQ(m["n"], c.want) << c.json;
  }
}

// Repeat joins `n` copies of `unit` with `sep`.
std::string Repeat(std::string_view unit, size_t n, std::string_view sep = ",") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The separator goes before each copy except the first, since JSON allows no trailing comma:
    // three copies of 0 give 0,0,0, and n = 0 gives an empty string.
    if (i > 0) out += sep;
    out += unit;
  }
  return out;
}

// Bodies made of many small values, many members of one object, and texts longer than the
// pieces the decoder works in: each decodes exactly as a small body of its kind does.
TEST(ReadBodyMapTest, CostlyShapesDecodeInFull) {
  struct Case {
    const char* label;
    std::string body;
    FormMap want;
  };
  std::vector<Case> cases;
  cases.push_back({"100,000 zeros",
                   "{\"a\":[" + Repeat("0", 100000) + "]}",
                   {{"a", "[" + Repeat("0", 100000) + "]"}}});
  // Output can outgrow input: the 4 characters of 1e20 become 21 digits, so 100,000 of them take
  // more than 2 MB. The member n after the array shows that decoding goes on correctly behind it,
  // with 1.5e3 read as 1500.
  cases.push_back({"100,000 numbers written out longer",
                   "{\"a\":[" + Repeat("1e20", 100000) + "], \"n\": 1.5e3}",
                   {{"a", "[" + Repeat("100000000000000000000", 100000) + "]"}, {"n", "1500"}}});
  // The blanks inside the brackets are in the body only; the expected text has none, because
  // nested values are rebuilt and not copied.
  cases.push_back({"100,000 empty arrays, objects and strings",
                   "{\"a\":[" + Repeat("[ ], { }, \"\"", 100000) + "]}",
                   {{"a", "[" + Repeat("[],{},\"\"", 100000) + "]"}}});
  // The last k wins with 1 after 100,000 zeros. Sorting puts j before k, and y before z one level
  // further down.
  cases.push_back({"one nested key repeated 100,000 times keeps its last value",
                   "{\"a\":{" + Repeat("\"k\":0", 100000) + ",\"k\":1,\"j\":[{\"z\":1,\"y\":2}]}}",
                   {{"a", R"({"j":[{"y":2,"z":1}],"k":1})"}}});
  {
    // Keys arrive in descending order, each twice; the second value wins.
    std::string body = "{\"a\":{", want = "{";
    for (int i = 99999; i >= 0; --i) {
      // For i = 7 this adds "k7":0,"k7":7. The zero comes first, so a decoder that kept the first
      // value would fail for every key but k0, whose two values are equal.
      body += "\"k" + std::to_string(i) + "\":0,\"k" + std::to_string(i) +
              "\":" + std::to_string(i) + (i > 0 ? "," : "");
    }
    std::vector<std::string> keys;
    for (int i = 0; i < 100000; ++i) keys.push_back("k" + std::to_string(i));
    // The order is by bytes, not by number: k0, k1, k10, k100 and so on. That is why the expected
    // text is built from a sorted list and not from a second counting loop.
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
      // `want` starts as a single brace, so a size above 1 means that a member is already there
      // and a comma is due. Dropping the k from the key gives its value: k42 is followed by 42.
      want += (want.size() > 1 ? ",\"" : "\"") + k + "\":" + k.substr(1);
    }
    // The body needs two closing braces, for the nested object and the outer one; the expected
    // value is the nested object alone and needs one.
    cases.push_back({"100,000 nested keys out of order", body + "}}", {{"a", want + "}"}}});
  }
  {
    // Each piece of text written three ways: in the body, decoded, and escaped in a nested
    // value. Plain runs of changing lengths move every kind of character across the places
    // where a long text is cut into pieces.
    struct Unit {
      std::string json, text, escaped;
    };
    // A three-byte character cut after two bytes gives one replacement for each stray byte, not
    // one for the pair.
    const std::string two_replacements = std::string(kReplacementChar) + kReplacementChar;
    const Unit units[] = {
        {"<&>", "<&>", "\\u003c\\u0026\\u003e"},
        {"\\n\\t\\\"\\\\\\/", "\n\t\"\\/", "\\n\\t\\\"\\\\/"},
        {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
        {"\\u00e9", "\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\\ud800", kReplacementChar, kReplacementChar},
        {"\\udc00", kReplacementChar, kReplacementChar},
        {"\xFF", kReplacementChar, kReplacementChar},
        {"\xE2\x82", two_replacements, two_replacements},  // a cut-short sequence
        {"\xE2\x80\xA8", "\xE2\x80\xA8", "\\u2028"},
        {"\\u0001", "\x01", "\\u0001"},
    };
    std::string json, text, escaped;
    // The limit of 307,200 bytes is measured on the body text; the decoded and escaped forms grow
    // at their own pace and end at other lengths.
    for (size_t i = 0; json.size() < (300u << 10); ++i) {
      const std::string run(1 + (i * 7919) % 4099, 'a' + static_cast<char>(i % 26));
      const Unit& u = units[i % std::size(units)];
      json += run + u.json;
      text += run + u.text;
      escaped += run + u.escaped;
    }
    // The same text stands in three places: as a direct member, which is compared decoded, as an
    // array item, and as a nested key. The last two are compared escaped, so keys are covered as
    // well as values.
    cases.push_back({"300 KiB texts",
                     "{\"t\":\"" + json + "\",\"n\":[\"" + json + "\",{\"" + json + "\":1}]}",
                     {{"t", text}, {"n", "[\"" + escaped + "\",{\"" + escaped + "\":1}]"}}});
  }
  for (const Case& c : cases) {
    // Comparing inside EXPECT_TRUE makes a failing row print its label and not values of several
    // hundred kilobytes or more.
    EXPECT_TRUE(ReadBodyMap(JsonRequest(c.body)) == c.want) << c.label;
  }
}

// Arrays and objects that hold something nest up to 1,023 deep, the body's object included,
// and an object body has at most 2,000 member names; beyond either, the form is read.
TEST(ReadBodyMapTest, NestingAndMemberLimits) {
  // Depth 2 around 0 gives [[0]]; with an empty `inner` the innermost array holds nothing, which
  // counts differently below.
  auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // An object of `n` member names, and then the first once more when `repeat`.
  auto members = [](int n, bool repeat) {
    std::string body = "{";
    FormMap want;
    for (int i = 0; i < n; ++i) {
      body += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
      want["m" + std::to_string(i)] = std::to_string(i);
    }
    if (repeat) {
      // The repeat adds a member but no new name, so 2,000 names stay within the limit. The value
      // is a string here, to tell the second m0 from the first.
      body += ",\"m0\":\"x\"";
      want["m0"] = "x";
    }
    return std::pair(body + "}", want);
  };
  const auto [names, names_want] = members(2000, false);
  const auto [repeated, repeated_want] = members(2000, true);
  // A refused JSON body is not a form either, so only the query of the target is left to read.
  const FormMap fallback = {{"login", "q"}};
  struct Case {
    const char* label;
    std::string body;
    FormMap want;
  };
  // The body's own object takes one level: 1,022 arrays around a value make 1,023 and pass, 1,023
  // make 1,024 and fall back. An innermost array that is empty takes no level, so 1,023 arrays
  // pass when they hold nothing.
  const Case cases[] = {
      {"1,022 arrays holding a value",
       "{\"a\":" + nested(1022, "0") + "}",
       {{"a", nested(1022, "0")}}},
      {"1,023 arrays holding a value", "{\"a\":" + nested(1023, "0") + "}", fallback},
      {"1,023 arrays, the innermost empty",
       "{\"a\":" + nested(1023, "") + "}",
       {{"a", nested(1023, "")}}},
      {"1,022 objects holding a value",
       "{\"a\":" + Repeat("{\"k\":", 1022, "") + "1" + std::string(1022, '}') + "}",
       {{"a", Repeat("{\"k\":", 1022, "") + "1" + std::string(1022, '}')}}},
      {"1,023 objects holding a value",
       "{\"a\":" + Repeat("{\"k\":", 1023, "") + "1" + std::string(1023, '}') + "}", fallback},
      {"100,000 arrays", "{\"a\":" + nested(100000, "") + "}", fallback},
      {"2,000 member names", names, names_want},
      {"2,000 member names, one repeated", repeated, repeated_want},
      {"2,001 member names", members(2001, false).first, fallback},
  };
  for (const Case& c : cases) {
    // The target carries login=q in the accepted rows too. Their expected maps lack it, which
    // shows that a JSON body that decodes keeps the query out.
    EXPECT_TRUE(ReadBodyMap(JsonRequest(c.body, "/l?login=q")) == c.want) << c.label;
  }
}

TEST(ReadBodyMapTest, FallsBackToForm) {
  struct Case {
    const char* label;
    std::string type;
    std::string body;
    std::string target;
    FormMap want;
  };
  const std::string kForm = "application/x-www-form-urlencoded";
  // Repeats resolve the other way round than in JSON: the first a in a form wins, and body fields
  // come before those of the query. A bad escape drops just its own pair. 1e400 has no double, and
  // that one number makes the whole JSON body unusable.
  const Case cases[] = {
      {"not JSON", "application/json", "login=x", "/l?login=q", {{"login", "q"}}},
      {"array", "application/json", "[1]", "/l?login=q", {{"login", "q"}}},
      {"bare string", "application/json", "\"s\"", "/l?login=q", {{"login", "q"}}},
      {"trailing text", "application/json", "{\"login\":\"a\"} x", "/l?login=q", {{"login", "q"}}},
      {"number beyond double", "application/json", "{\"n\":1e400}", "/l?login=q", {{"login", "q"}}},
      {"empty body", "application/json", "", "/l", {}},
      {"JSON type with parameters",
       "application/json; charset=utf-8",
       "{\"a\":\"1\"}",
       "/l",
       {{"a", "1"}}},
      {"JSON type matched by case", "Application/JSON", "{\"a\":\"1\"}", "/l?a=q", {{"a", "q"}}},
      {"body field wins over query",
       kForm,
       "a=1&b=2&a=3",
       "/l?a=q&c=4",
       {{"a", "1"}, {"b", "2"}, {"c", "4"}}},
      {"malformed form keeps what parsed",
       kForm,
       "a=%zz&b=2",
       "/l?c=%&d=4",
       {{"b", "2"}, {"d", "4"}}},
      {"multipart is not read",
       "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--B--",
       "/l",
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadBodyMap(JsonRequest(c.body, c.target, c.type)), c.want) << c.label;
  }
  // Only bodies of POST, PUT and PATCH are forms.
  Request get = JsonRequest("a=1", "/l?b=2", kForm);
  get.method = "GET";
  EXPECT_EQ(ReadBodyMap(get), (FormMap{{"b", "2"}}));
}

// PostMap reads the body alone and is stricter than ReadBodyMap: one bad pair in a URL-encoded
// body empties the result, where ReadBodyMap keeps the good pairs.
TEST(PostMapTest, Sources) {
  const std::string kForm = "application/x-www-form-urlencoded";
  const std::string kMulti = "multipart/form-data; boundary=B";
  const std::string multi =
      "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n2\r\n"
      "--B\r\nContent-Disposition: form-data; name=f; filename=x.pdf\r\n\r\nPDF\r\n"
      "--B\r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n--B--\r\n";
  struct Case {
    const char* label;
    std::string method;
    std::string type;
    std::string body;
    std::string target;
    FormMap want;
  };
  // A malformed query empties the result for a URL-encoded body but not for a multipart one. The
  // broken multipart row cuts 8 bytes, which takes away the closing boundary; the complete parts
  // before it are then given up too.
  const Case cases[] = {
      {"first value, query ignored", "POST", kForm, "a=1&a=2", "/p?b=3", {{"a", "1"}}},
      {"empty value kept", "POST", kForm, "a=&b=1", "/p", {{"a", ""}, {"b", "1"}}},
      {"GET without body", "GET", "", "", "/p?a=1&b=2", {}},
      {"malformed body gives nothing", "POST", kForm, "a=1&b=%zz", "/p", {}},
      {"semicolon body gives nothing", "POST", kForm, "a=1;b=2", "/p", {}},
      {"malformed query spoils the body", "POST", kForm, "a=1", "/p?x=%", {}},
      {"multipart text fields", "POST", kMulti, multi, "/p?q=1", {{"a", "1"}, {"e", ""}}},
      {"multipart with a malformed query",
       "POST",
       kMulti,
       multi,
       "/p?x=%",
       {{"a", "1"}, {"e", ""}}},
      {"broken multipart", "POST", kMulti, multi.substr(0, multi.size() - 8), "/p", {}},
      {"JSON body is not read", "POST", "application/json", "{\"a\":\"1\"}", "/p?a=2", {}},
  };
  for (const Case& c : cases) {
    Request r = Request::Make(c.method, c.target);
    // The GET row must carry no Content-Type at all, which is not the same as an empty one.
    if (!c.type.empty()) r.headers.Add("Content-Type", c.type);
    r.body = c.body;
    EXPECT_EQ(PostMap(r), c.want) << c.label;
  }
}

TEST(PostMapTest, BodyOverLimitGivesNothing) {
  Request r = Request::Make("POST", "/p");
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = "a=1&b=";
  // Growing with x lengthens the value of b until the body is one byte over the limit. The a=1 in
  // front is well formed, so an empty result can only come from the size.
  r.body.resize(kMaxFormBody + 1, 'x');
  EXPECT_EQ(PostMap(r), FormMap{});
}

TEST(PostMapTest, ReusesAnEarlierParse) {
  // Token extraction parses the form first; the handler's decoding must see the same fields.
  Request r = Request::Make("POST", "/p?auth=t");
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = "auth=t&act=add";
  // This call does the earlier parse, and ASSERT stops the test if it found no field, since the
  // checks below would then prove nothing about reuse.
  ASSERT_NE(r.Form().body.First("auth"), nullptr);
  EXPECT_EQ(PostMap(r), (FormMap{{"act", "add"}, {"auth", "t"}}));
  EXPECT_EQ(ReadBodyMap(r), (FormMap{{"act", "add"}, {"auth", "t"}}));
}

TEST(PostMapTest, SpilledMultipart) {
  test_support::TempDir dir;
  test_support::WriteFile(
      dir / "body", "--B\r\nContent-Disposition: form-data; name=act\r\n\r\nadd\r\n--B--\r\n");
  Request r = Request::Make("POST", "/p");
  r.headers.Add("Content-Type", "multipart/form-data; boundary=B");
  // `body` stays empty and only the file holds the form, so the field can't come from memory.
  r.body_file = dir / "body";
  EXPECT_EQ(PostMap(r), (FormMap{{"act", "add"}}));
}

// The first value decides, and an empty one counts as absent: a=&a=2 gives the default and not 2.
// Unlike in PostMap, a malformed pair leaves its neighbours readable.
TEST(QueryTest, Table) {
  struct Case {
    const char* label;
    std::string target;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"present", "/q?a=1&b=2", "b", "2"},
      {"first of several", "/q?a=1&a=2", "a", "1"},
      {"absent", "/q?a=1", "b", "def"},
      {"empty takes default", "/q?a=&a=2", "a", "def"},
      {"decoded", "/q?k=x+y%26z", "k", "x y&z"},
      {"malformed neighbour ignored", "/q?x=%zz&a=1", "a", "1"},
      {"malformed pair absent", "/q?a=%zz", "a", "def"},
      {"no query", "/q", "a", "def"},
  };
  for (const Case& c : cases) {
    Request r = Request::Make("GET", c.target);
    EXPECT_EQ(Query(r, c.key, "def"), c.want) << c.label;
  }
  // The body never counts.
  Request r = Request::Make("POST", "/q");
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = "a=1";
  // Without a third argument an absent key gives an empty string.
  EXPECT_EQ(Query(r, "a"), "");
}

}  // namespace
}  // namespace meritbook::http
