/*
 * Holds the conversion between the data file's JSON text and a DataStore to exact results in both
 * directions, along with the compact form of single records. Reading cases give ParseDataFile a
 * whole string and again a Trickle source that hands out few bytes per call, so a verdict cannot
 * depend on where a buffer ends. Writing cases compare whole texts from WriteRecord, ToValue and
 * RenderDataFile, and one feeds its rendering back through the parser. RenderDataFileTo must yield
 * the same bytes as RenderDataFile whatever the piece size. A change of field order, escaping or
 * omission rules therefore fails a comparison here.
 */
#include "models/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace meritbook::models {
namespace {

// Compact rendering of one record, for short expectations.
template <class T>
std::string Compact(const T& v) {
  // The writer appends straight into this string. Nothing flushes or closes it before the return,
  // so its text must be complete once WriteRecord is done.
  std::string out;
  json::Writer w(out, json::kReply);
  WriteRecord(w, v);
  return out;
}

// Trickle serves `text` as a source that gives at most `step` bytes per call.
DataFileSource Trickle(const std::string& text, size_t step) {
  // The lambda's call operator is const, so a size_t captured by value could not advance. The
  // shared pointer gets round that, and copies of the source then move one common position. The
  // text itself is captured by copy, so the source may outlive the caller's string.
  auto pos = std::make_shared<size_t>(0);
  return [text, step, pos](char* buf, size_t n) -> std::ptrdiff_t {
    // The smallest of buffer, step and remainder wins. Five bytes of text with a step of 2 and a
    // large buffer come out as 2, 2 and 1, then 0 on each later call, which marks the end of the
    // input.
    size_t k = std::min({n, step, text.size() - *pos});
    text.copy(buf, k, *pos);
    *pos += k;
    return static_cast<std::ptrdiff_t>(k);
  };
}

// One input with its expected verdict. The check looks at the parsed store and may stay null when
// the verdict alone matters; it is not run for input that must be refused, as there is no store to
// pass.
struct ReadCase {
  const char* name;
  std::string input;
  bool readable;
  std::function<void(const DataStore&)> check = nullptr;
};

// Covers what the reader refuses, what it accepts, and which values null, missing or unknown
// members leave behind.
TEST(ParseDataFileTest, ReadingRules) {
  const std::string kUser = R"({"users": {"900001": {"vy_id": "900001", "points": 7}}})";
  const ReadCase cases[] = {
      // Not JSON at all, or more than one value.
      {"empty file", "", false},
      {"only white space", " \n\t ", false},
      {"truncated object", R"({"next_doc_id": 4)", false},
      {"trailing object", "{} {}", false},
      {"trailing garbage", "{}x", false},
      {"trailing comma", R"({"faqs": [null,]})", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"invalid bytes outside strings", "{\xFF}", false},
      // Numbers that are not 64-bit integers.
      {"fraction at the root", R"({"next_doc_id": 1.5})", false},
      {"fraction inside a user", R"({"users": {"900001": {"points": 35.5}}})", false},
      {"integral fraction", R"({"next_doc_id": 4.0})", false},
      {"exponent", R"({"next_doc_id": 1e2})", false},
      {"just beyond int64", R"({"next_doc_id": 9223372036854775808})", false},
      {"beyond uint64", R"({"next_doc_id": 99999999999999999999})", false},
      // Wrong JSON types anywhere.
      {"text for an integer", R"({"next_doc_id": "4"})", false},
      {"boolean for an integer", R"({"next_doc_id": true})", false},
      {"number for a text", R"({"users": {"900001": {"vy_id": 900001}}})", false},
      {"boolean for a text", R"({"faqs": [{"name": false}]})", false},
      {"list for a map", R"({"users": []})", false},
      {"object for a list", R"({"user_docs": {}})", false},
      {"text for a list element", R"({"user_docs": ["x"]})", false},
      {"number for a map value", R"({"sessions": {"t": 5}})", false},
      {"list for a record in a list", R"({"ext": [[]]})", false},
      {"wrong type deep in the last row", R"({"ext": [{}, {}, {"code": 1}]})", false},
      {"root list", "[]", false},
      {"root text", R"("x")", false},
      {"root number", "0", false},
      // Readable files.
      {"root null", "null", true,
       [](const DataStore& d) {
         // A root of null reads like an object without members: the counters are 0 and the
         // collections are absent rather than empty.
         EXPECT_EQ(d.NextTypeID, 0);
         EXPECT_EQ(d.NextDocID, 0);
         EXPECT_EQ(d.NextFaqID, 0);
         EXPECT_FALSE(d.Users.present());
         EXPECT_FALSE(d.Ext.present());
         EXPECT_FALSE(d.UserDocs.present());
       }},
      {"empty object", "{}", true,
       [](const DataStore& d) {
         EXPECT_EQ(d.NextDocID, 0);
         EXPECT_FALSE(d.UserDocTypes.present());
         EXPECT_FALSE(d.Sessions.present());
       }},
      {"white space around the object", " \r\n {\"next_doc_id\": 4} \n", true,
       [](const DataStore& d) { EXPECT_EQ(d.NextDocID, 4); }},
      {"null members", R"({"next_doc_id": null, "users": null, "faqs": null})", true,
       [](const DataStore& d) {
         // A null member gives the same result as a missing one, so a file written with "users":
         // null reads back as absent.
         EXPECT_EQ(d.NextDocID, 0);
         EXPECT_FALSE(d.Users.present());
         EXPECT_FALSE(d.Faqs.present());
       }},
      {"null text and integer in a record", R"({"faqs": [{"name": null, "order": null}]})", true,
       [](const DataStore& d) { EXPECT_EQ(d.Faqs.get().at(0), Faq{}); }},
      {"null list element", R"({"faqs": [null, {"id": 2}]})", true,
       [](const DataStore& d) {
         // A null element keeps its place as a default record. Dropping it would move the record
         // with id 2 from index 1 to index 0.
         ASSERT_EQ(d.Faqs.get().size(), 2u);
         EXPECT_EQ(d.Faqs.get()[0], Faq{});
         EXPECT_EQ(d.Faqs.get()[1].ID, 2);
       }},
      {"null map value", R"({"users": {"x": null}})", true,
       [](const DataStore& d) { EXPECT_EQ(d.Users.get().at("x"), User{}); }},
      {"empty collections stay present", R"({"ext": [], "sessions": {}})", true,
       [](const DataStore& d) {
         // Presence has to survive reading because the file form tells the two apart: an absent
         // collection is written as null, an empty list as [].
         EXPECT_TRUE(d.Ext.present());
         EXPECT_TRUE(d.Ext.get().empty());
         EXPECT_TRUE(d.Sessions.present());
         EXPECT_FALSE(d.Users.present());  // the store, not the reader, fills absent maps
       }},
      {"unknown members at the root and in a user",
       R"({"extra": [1, {"x": 2.5}], "users": {"900001": {"nick": true, "points": 7}}})", true,
       [](const DataStore& d) { EXPECT_EQ(d.Users.get().at("900001").Points, 7); }},
      {"members in any order", R"({"faqs": [{"isDeleted": 1, "value": "v", "id": 3}]})", true,
       [](const DataStore& d) {
         const Faq& f = d.Faqs.get().at(0);
         EXPECT_EQ(f.ID, 3);
         EXPECT_EQ(f.Value, "v");
         EXPECT_EQ(f.IsDeleted, 1);
       }},
      {"keys are case-sensitive", R"({"NEXT_DOC_ID": 4})", true,
       [](const DataStore& d) { EXPECT_EQ(d.NextDocID, 0); }},
      {"int64 limits",
       R"({"next_type_id": 9223372036854775807, "next_doc_id": -9223372036854775808,
           "next_faq_id": -0})",
       true,
       [](const DataStore& d) {
         // Both ends of the range must be exact, which a detour through double would not give:
         // 9223372036854775807 would round to 9223372036854775808. Negative zero is an integer and
         // reads as 0.
         EXPECT_EQ(d.NextTypeID, INT64_MAX);
         EXPECT_EQ(d.NextDocID, INT64_MIN);
         EXPECT_EQ(d.NextFaqID, 0);
       }},
      {"a user", kUser, true,
       [](const DataStore& d) {
         EXPECT_EQ(d.Users.get().at("900001").VyID, "900001");
         EXPECT_EQ(d.Users.get().at("900001").Points, 7);
       }},
      {"invalid UTF-8 inside a text reads as U+FFFD", "{\"faqs\": [{\"name\": \"a\xFF\xC3z\"}]}",
       true,
       [](const DataStore& d) {
         // Each bad byte is replaced on its own. FF can never occur in UTF-8, and C3 opens a
         // two-byte sequence that z does not continue, so two replacements appear and the z is
         // kept.
         EXPECT_EQ(d.Faqs.get().at(0).Name, "a\xEF\xBF\xBD\xEF\xBF\xBDz");
       }},
      {"invalid UTF-8 in a map key", "{\"users\": {\"9\xFE\": {}}}", true,
       [](const DataStore& d) { EXPECT_TRUE(d.Users.get().contains("9\xEF\xBF\xBD")); }},
      {"escapes", R"({"faqs": [{"name": "\u0026\u003c\n\"\\ \u00e9 \ud83d\ude00"}]})", true,
       [](const DataStore& d) {
         EXPECT_EQ(d.Faqs.get().at(0).Name, "&<\n\"\\ \xC3\xA9 \xF0\x9F\x98\x80");
       }},
      {"unpaired surrogate escapes read as U+FFFD",
       R"({"faqs": [{"name": "\ud800x\udc00\\ud800"}]})", true,
       [](const DataStore& d) {
         // A high unit followed by x and a low unit without a high one are replaced one by one.
         // The double backslash is an escape of its own, so the ud800 after it stays plain text.
         EXPECT_EQ(d.Faqs.get().at(0).Name, "\xEF\xBF\xBDx\xEF\xBF\xBD\\ud800");
       }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DataStore> got = ParseDataFile(c.input);
    // ASSERT leaves the test at a wrong verdict, before the check below could dereference a result
    // without a store. The message is asked for only when the result holds an error.
    ASSERT_EQ(got.has_value(), c.readable) << (got ? "" : got.error().message);
    if (c.readable && c.check) c.check(*got);
    if (!c.readable) {
      // Refusals share this prefix whatever their cause; the detail follows it.
      EXPECT_TRUE(got.error().message.starts_with("unreadable data file: ")) << got.error().message;
    }
    // Streamed a byte at a time, every token crosses a buffer refill: the same verdict.
    Result<DataStore> streamed = ParseDataFile(Trickle(c.input, 1));
    ASSERT_EQ(streamed.has_value(), c.readable) << (streamed ? "" : streamed.error().message);
    if (c.readable && c.check) c.check(*streamed);
  }
}

// Malformed tokens must be refused even inside members the reader would otherwise skip. The 100000
// unclosed brackets must come back as an error instead of exhausting the stack, while 500 balanced
// levels are still read.
TEST(ParseDataFileTest, HostileNestingAndNumbers) {
  const ReadCase cases[] = {
      {"deep nesting in an unknown member", "{\"x\": " + std::string(100000, '[') + "}", false},
      {"deep but allowed", "{\"x\": " + std::string(500, '[') + std::string(500, ']') + "}", true},
      {"leading zero", R"({"next_doc_id": 01})", false},
      {"lone minus", R"({"next_doc_id": -})", false},
      {"plus sign", R"({"next_doc_id": +1})", false},
      {"bare fraction", R"({"x": .5})", false},
      {"fraction without digits", R"({"x": 1.})", false},
      {"exponent without digits", R"({"x": 1e})", false},
      {"just below int64", R"({"next_doc_id": -9223372036854775809})", false},
      {"any number in an unknown member", R"({"x": [-0.5e+3, 1E-2, 123456789012345678901234]})",
       true},
      {"misspelt literal", R"({"x": nul})", false},
      {"literal run on", R"({"next_doc_id": nullx})", false},
      {"control character in a text", "{\"faqs\": [{\"name\": \"a\tb\"}]}", false},
      {"unknown escape", R"({"faqs": [{"name": "\q"}]})", false},
      {"short unicode escape", R"({"faqs": [{"name": "\u12"}]})", false},
      {"unterminated text", R"({"faqs": [{"name": "abc)", false},
      {"missing colon", R"({"next_doc_id" 4})", false},
      {"single quotes", R"({'next_doc_id': 4})", false},
      {"key without quotes", R"({next_doc_id: 4})", false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Step 1 splits between any two bytes and step 7 splits longer tokens at varying places: the
    // 20 characters of -9223372036854775809 need at least three calls. A step beyond the input's
    // size sets no limit of its own, leaving just the reader's buffer to divide the text.
    for (size_t step : {size_t{1}, size_t{7}, c.input.size() + 1}) {
      Result<DataStore> got = ParseDataFile(Trickle(c.input, step));
      EXPECT_EQ(got.has_value(), c.readable) << step << ": " << (got ? "" : got.error().message);
    }
    // The string overload has to agree with the streamed one.
    EXPECT_EQ(ParseDataFile(c.input).has_value(), c.readable);
  }
}

TEST(ParseDataFileTest, SourceFailureIsAnError) {
  const std::string file = R"({"next_doc_id": 4, "users": {}})";
  size_t given = 0;
  Result<DataStore> got = ParseDataFile([&](char* buf, size_t n) -> std::ptrdiff_t {
    // A negative count reports a failed read, unlike 0, which ends the input. The ten bytes given
    // so far stop inside the first key, so a reader that confused the two would report truncated
    // JSON instead.
    if (given >= 10) return -1;
    // Subtracting what was already given keeps the total at ten bytes however small a buffer the
    // reader offers.
    size_t k = std::min<size_t>(n, 10 - given);
    file.copy(buf, k, given);
    given += k;
    return static_cast<std::ptrdiff_t>(k);
  });
  ASSERT_FALSE(got);
  // The wording separates a source that failed from a file whose content is bad.
  EXPECT_NE(got.error().message.find("could not be read"), std::string::npos)
      << got.error().message;
}

TEST(ParseDataFileTest, ErrorNamesTheBadValue) {
  auto got = ParseDataFile(R"({"users": {"900001": {"points": 35.5}}})");
  ASSERT_FALSE(got);
  // The path joins the member names and map keys from the root down to the value, so one bad
  // number can be found in a large file.
  EXPECT_NE(got.error().message.find("users/900001/points"), std::string::npos)
      << got.error().message;
}

TEST(WriteJsonTest, UserOmitsEmptyStudyAttributesOnly) {
  // Fields left unset here, such as vy_fio, must vanish from the output, while points, img and the
  // flags are written even when empty or 0. ExactFileForm below shows vy_fio appearing once it has
  // a value.
  User staff;
  staff.VyID = "1";
  staff.Code = "4";
  staff.Tutor = "3";
  staff.Admin = "1";
  staff.Faculty = "0";
  staff.IsPublished = "0";
  staff.IsPublic = "0";
  EXPECT_EQ(Compact(staff),
            R"({"vy_id":"1","code":"4","tutor":"3","admin":"1","faculty":"0","points":0,)"
            R"("isPublished":"0","isPublic":"0","img":""})");
  EXPECT_EQ(Compact(User{}),
            R"({"vy_id":"","code":"","tutor":"","admin":"","faculty":"","points":0,)"
            R"("isPublished":"","isPublic":"","img":""})");
}

TEST(WriteJsonTest, RecordsInFieldOrder) {
  // Holding the rendered text instead of the record lets one table mix record types, since Compact
  // is instantiated separately for each.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The records are filled by position, so reordering members in a struct breaks these cases as
  // well as the output. An empty created_at is omitted from a share code row but written as "" in
  // the share code info; an empty expires_at or label is omitted from both. Of the two unset
  // values in the storage case, one appears as a null config_storage_dir and the other leaves no
  // trace.
  const Case cases[] = {
      {"document", Compact(UserDoc{4, "900001", "n", "d", "2024-03-15", 2, "f.pdf", 1}),
       R"({"id":4,"vy_id":"900001","name":"n","desc":"d","date":"2024-03-15","type":2,)"
       R"("link_url":"f.pdf","isDeleted":1})"},
      {"type", Compact(DocType{9, 7, 2, "t", 5, 0}),
       R"({"id":9,"group_num":7,"criteria_num":2,"name":"t","value":5,"isDeleted":0})"},
      {"faq", Compact(Faq{6, 1, "q", "a", 0}),
       R"({"id":6,"order":1,"name":"q","value":"a","isDeleted":0})"},
      {"share code row", Compact(ExtRow{"9", "selfportfolio", "9", "abc", "2025-01-02T03:04:05Z"}),
       R"({"vy_id":"9","type":"selfportfolio","value":"9","code":"abc",)"
       R"("created_at":"2025-01-02T03:04:05Z"})"},
      {"share code row without time", Compact(ExtRow{"9", "selfportfolio", "9", "abc", ""}),
       R"({"vy_id":"9","type":"selfportfolio","value":"9","code":"abc"})"},
      {"share code info without time", Compact(ShareCodeInfo{"abc", ""}),
       R"({"code":"abc","created_at":""})"},
      {"share code row with expiry and label",
       Compact(ExtRow{"9", "selfportfolio", "9", "abc", "2025-01-02T03:04:05Z",
                      "2025-01-09T03:04:05Z", "HR"}),
       R"({"vy_id":"9","type":"selfportfolio","value":"9","code":"abc",)"
       R"("created_at":"2025-01-02T03:04:05Z","expires_at":"2025-01-09T03:04:05Z","label":"HR"})"},
      {"share code info with expiry and label",
       Compact(ShareCodeInfo{"abc", "t", "2025-01-09T03:04:05Z", "HR"}),
       R"({"code":"abc","created_at":"t","expires_at":"2025-01-09T03:04:05Z","label":"HR"})"},
      {"session", Compact(Session{"9", "student"}), R"({"vy_id":"9","login":"student"})"},
      {"login user", Compact(LoginUserResponse{"9", "l", "f", "0", "0", "0", "0", "student"}),
       R"({"id":"9","login":"l","fio":"f","code":"0","tutor":"0","admin":"0","faculty":"0",)"
       R"("type":"student"})"},
      {"storage diag",
       Compact(StorageDiag{"d", "d/data.json", true, true, false, true, {}, {}, true}),
       R"({"dir":"d","file":"d/data.json","dir_writable":true,"write_test_ok":true,)"
       R"("file_exists":false,"file_writable":true,"config_storage_dir":null,"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(WriteJsonTest, ToValueEmbedsRecordsAndLists) {
  json::Object o;
  o["rows"] = ToValue(std::vector<Session>{{"1", "a"}});
  o["user"] = ToValue(Session{"2", "b"});
  // The outer object sorts its keys, but an embedded record keeps its field order: sorted, login
  // would come before vy_id.
  EXPECT_EQ(json::Render(json::Value(std::move(o)), json::kReply),
            R"({"rows":[{"vy_id":"1","login":"a"}],"user":{"vy_id":"2","login":"b"}})");
}

// The file form: indentation, absent versus empty collections, sorted maps, escapes.
TEST(RenderDataFileTest, ExactFileForm) {
  DataStore d;
  d.NextTypeID = 1;
  d.NextDocID = -2;
  d.UserDocTypes = std::vector<DocType>{{1, 1, 1, "A & B <i>", 3, 0}};
  UserMap users;
  // Inserted before 900001 on purpose: the expected text lists 900001 first, so the order comes
  // from the keys and not from insertion.
  users["900003"].VyID = "900003";
  users["900003"].Img = "x\xFFy";
  users["900001"].VyID = "900001";
  users["900001"].VyFio = "Line\u2028sep\n\"q\"\\";
  d.Users = std::move(users);
  // Set but empty, so it is written as []. UserDocs and Ext are never set and come out as null.
  d.Faqs = std::vector<Faq>{};
  d.Sessions = SessionMap{};
  const std::string want = R"({
  "next_type_id": 1,
  "next_doc_id": -2,
  "next_faq_id": 0,
  "user_doc_types": [
    {
      "id": 1,
      "group_num": 1,
      "criteria_num": 1,
      "name": "A \u0026 B \u003ci\u003e",
      "value": 3,
      "isDeleted": 0
    }
  ],
  "users": {
    "900001": {
      "vy_id": "900001",
      "vy_fio": "Line\u2028sep\n\"q\"\\",
      "code": "",
      "tutor": "",
      "admin": "",
      "faculty": "",
      "points": 0,
      "isPublished": "",
      "isPublic": "",
      "img": ""
    },
    "900003": {
      "vy_id": "900003",
      "code": "",
      "tutor": "",
      "admin": "",
      "faculty": "",
      "points": 0,
      "isPublished": "",
      "isPublic": "",
      "img": "x\ufffdy"
    }
  },
  "user_docs": null,
  "faqs": [],
  "ext": null,
  "sessions": {}
})";
  EXPECT_EQ(RenderDataFile(d), want);
}

TEST(RenderDataFileTest, RoundTripKeepsEveryField) {
  DataStore d;
  d.NextTypeID = 10;
  d.NextDocID = 20;
  d.NextFaqID = 30;
  d.UserDocTypes = std::vector<DocType>{{1, 2, 3, "t&<>", 4, 1}};
  // Neighbouring values mostly differ, so a field read into the wrong member shows up in the
  // comparison. Invalid UTF-8 is kept out of this test because a round trip replaces it.
  d.Users = UserMap{{"7", User{"7", "f", "0", "0", "0", "0", "1", "2", "8", "3", "101", "g — «n»",
                               35, "1", "0", "a.png"}}};
  d.UserDocs = std::vector<UserDoc>{{1, "7", "n", "d\tx", "2024-01-02", 1, "l.pdf", 0}};
  d.Faqs = std::vector<Faq>{{1, 5, "q", "a", 0}};
  d.Ext =
      std::vector<ExtRow>{{"7", "selfportfolio", "7", "0123456789ab", ""},
                          {"7", "selfportfolio", "7", "ba9876543210", "2025-01-02T03:04:05+03:00",
                           "2025-01-09T03:04:05+03:00", "for «HR»"}};
  d.Sessions = SessionMap{{"tok", Session{"7", "student"}}};

  std::string file = RenderDataFile(d);
  Result<DataStore> back = ParseDataFile(file);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->NextTypeID, 10);
  EXPECT_EQ(back->NextDocID, 20);
  EXPECT_EQ(back->NextFaqID, 30);
  EXPECT_EQ(back->UserDocTypes.get(), d.UserDocTypes.get());
  EXPECT_EQ(back->Users.get(), d.Users.get());
  EXPECT_EQ(back->UserDocs.get(), d.UserDocs.get());
  EXPECT_EQ(back->Faqs.get(), d.Faqs.get());
  EXPECT_EQ(back->Ext.get(), d.Ext.get());
  EXPECT_EQ(back->Sessions.get(), d.Sessions.get());
  // A second rendering must repeat the first byte for byte; otherwise merely loading and saving
  // would alter the file.
  EXPECT_EQ(RenderDataFile(*back), file);
}

// Texts copied whole on the fast path must come out as the escaping writer writes them.
TEST(WriteJsonTest, TextsAsTheEscapingWriterWritesThem) {
  // Includes near misses for a fast path. E2 80 A7 is U+2027, one below the line separator E2 80
  // A8 that must be escaped, and the same entry ends in E2 80 with no third byte. Looking at the
  // first two bytes alone would misjudge both.
  const std::string texts[] = {
      "",
      "plain ascii 123",
      "Иванов Алексей — «курс» №5",
      "a<b>&c",
      "quote \" and backslash \\",
      "tab\tnew line\ncontrol \x01",
      "line\u2028para\u2029end",
      "almost \xE2\x80\xA7 and \xE2\x80",
      "invalid \xFF\xC3z",
      "emoji \xF0\x9F\x98\x80",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // The two forms differ in layout and in HTML escaping, so a text such as a<b>&c may be copied
    // whole for a reply but not for the file.
    for (json::WriteOptions opts : {json::kReply, json::kFile}) {
      std::string got;
      json::Writer w(got, opts);
      WriteRecord(w, Session{t, ""});
      std::string name;
      // AppendEscaped adds the surrounding quotes too, which is why the templates below have none
      // around the name.
      json::AppendEscaped(name, t, opts.escape_html);
      const std::string want = opts.pretty ? "{\n  \"vy_id\": " + name + ",\n  \"login\": \"\"\n}"
                                           : "{\"vy_id\":" + name + ",\"login\":\"\"}";
      EXPECT_EQ(got, want);
    }
  }
}

TEST(RenderDataFileTest, PiecesMakeUpTheWholeFile) {
  DataStore d;
  d.NextDocID = 7;
  std::vector<UserDoc> docs;
  // Fifty documents make the file far longer than 100 bytes, so the two smaller piece sizes must
  // produce several pieces.
  for (int i = 0; i < 50; ++i) docs.push_back({i, "9", "документ", "<d>", "2024-01-02", 1, "", 0});
  d.UserDocs = std::move(docs);
  d.Users = UserMap{{"9", User{}}, {"10", User{}}};
  d.Sessions = SessionMap{};
  const std::string whole = RenderDataFile(d);
  for (size_t piece : {size_t{1}, size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    std::string joined;
    int pieces = 0;
    EXPECT_TRUE(RenderDataFileTo(
        d,
        [&](std::string_view p) {
          joined.append(p);
          ++pieces;
          return true;
        },
        piece));
    EXPECT_EQ(joined, whole);
    // Skipped for the 1 MiB size, which exceeds this file and so promises no split.
    if (piece < whole.size()) {
      EXPECT_GT(pieces, 1);
    }
  }
  int calls = 0;
  EXPECT_FALSE(RenderDataFileTo(
      d, [&](std::string_view) { return ++calls < 3; }, 10));
  EXPECT_EQ(calls, 3) << "a refused piece stops the rendering";
}

TEST(RenderDataFileTest, UnknownMembersAreDroppedOnTheNextWrite) {
  // The store has nowhere to keep unknown members, so loading and saving a file loses them, both
  // at the root and inside a user.
  Result<DataStore> d = ParseDataFile(R"({"zzz": 1, "users": {"1": {"vy_id": "1", "n": 2}}})");
  ASSERT_TRUE(d);
  std::string file = RenderDataFile(*d);
  EXPECT_EQ(file.find("zzz"), std::string::npos);
  // Searched with its quotes, because a bare n also occurs in known names such as next_doc_id.
  EXPECT_EQ(file.find("\"n\""), std::string::npos);
}

}  // namespace
}  // namespace meritbook::models
