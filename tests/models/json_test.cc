#include "models/json.h"

#include <gtest/gtest.h>

#include "models/json_reader.h"

namespace meritbook::models::json {
namespace {

struct EscapeCase {
  const char* label;
  std::string in;
  std::string reply;  // compact, no HTML escaping
  std::string file;   // HTML characters escaped
};

TEST(JsonEscape, Table) {
  const EscapeCase cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"other controls lower-case hex", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")"},
      {"html characters", "<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"delete is not escaped", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"cyrillic kept as bytes", "Учебная", "\"Учебная\"", "\"Учебная\""},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")",
       R"("a\u2028b\u2029")"},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"truncated sequence, one escape per byte", "\xE2\x82", R"("\ufffd\ufffd")",
       R"("\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"four-byte emoji kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string reply, file;
    AppendEscaped(reply, c.in, false);
    AppendEscaped(file, c.in, true);
    EXPECT_EQ(reply, c.reply) << c.label;
    EXPECT_EQ(file, c.file) << c.label;
  }
}

// A \u escape, with the pair it may start; what follows the escape is never taken unless it
// completes a pair.
TEST(JsonUnicodeEscape, Table) {
  // The length is how many characters were used: 12 for a pair, 6 for a single unit, 0 for a
  // malformed escape. For D83D and DE00 the code point is 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  const struct {
    const char* label;
    std::string_view in;
    uint32_t code_point;
    size_t length;
  } cases[] = {
      {"ASCII", R"(\u0041)", 'A', 6},
      {"either case of hex", R"(\u00e9\u00E9)", 0xE9, 6},
      {"highest unit", R"(\uFFFF)", 0xFFFF, 6},
      {"surrogate pair", R"(\uD83D\uDE00)", 0x1F600, 12},
      {"pair in lower case", R"(\ud83d\ude00x)", 0x1F600, 12},
      {"first and last pair", R"(\uD800\uDC00)", 0x10000, 12},
      {"last pair", R"(\uDBFF\uDFFF)", 0x10FFFF, 12},
      {"high alone at the end", R"(\uD83D)", 0xFFFD, 6},
      {"high before text", R"(\uD83Dx)", 0xFFFD, 6},
      {"high before a high", R"(\uD83D\uD83D)", 0xFFFD, 6},
      {"high before a plain unit", R"(\uD83D\u0041)", 0xFFFD, 6},
      {"high before a cut escape", R"(\uD83D\uDE0)", 0xFFFD, 6},
      {"high before another escape", R"(\uD83D\n)", 0xFFFD, 6},
      {"low alone", R"(\uDE00)", 0xFFFD, 6},
      {"low before high", R"(\uDE00\uD83D)", 0xFFFD, 6},
      {"three digits", R"(\u123)", 0, 0},
      {"not hex", R"(\u12G4)", 0, 0},
      {"sign in the digits", R"(\u+123)", 0, 0},
      {"another escape", R"(\x0041)", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    const UnicodeEscape got = DecodeUnicodeEscape(c.in);
    EXPECT_EQ(got.length, c.length) << c.label;
    // With length 0 nothing was decoded, so the code point is left unchecked.
    if (c.length != 0) {
      EXPECT_EQ(got.code_point, c.code_point) << c.label;
    }
  }
}

TEST(JsonRender, CompactReplySortsMapKeysAndKeepsNulls) {
  Object o;
  o["b"] = Array{1, "x", nullptr, true};
  o["a"] = Object{};
  o["c"] = Array{};
  o["\xD0\xB0"] = false;  // a non-ASCII key sorts after every ASCII key
  o["n"] = Value();
  EXPECT_EQ(Render(Value(o), kReply), R"({"a":{},"b":[1,"x",null,true],"c":[],"n":null,)"
                                      "\"\xD0\xB0\":false}");
}

TEST(JsonRender, FileFormIndentsAndWritesEmptyContainersOnOneLine) {
  Object o;
  // Added before "empty" but expected after it, as keys are sorted in the file form too.
  o["list"] = Array{1, Array{}, Object{{"k", "<v>"}}};
  o["empty"] = Object{};
  EXPECT_EQ(Render(Value(o), kFile),
            "{\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {\n"
            "      \"k\": \"\\u003cv\\u003e\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonRender, CustomValueWritesItselfInPlace) {
  // The callback writes z before a and keeps that order, unlike an Object. It runs once for each
  // place the value appears, twice here, so it must not use up its state.
  Value rec = Value::Custom([](Writer& w) {
    w.BeginObject();
    w.Key("z");
    // Written as a subtraction because 9223372036854775808 does not fit a long long before the
    // minus is applied.
    w.Int(-9223372036854775807LL - 1);
    w.Key("a");
    w.String("x");
    w.EndObject();
  });
  EXPECT_EQ(Render(Value(Array{rec, rec}), kReply),
            R"([{"z":-9223372036854775808,"a":"x"},{"z":-9223372036854775808,"a":"x"}])");
}

}  // namespace
}  // namespace meritbook::models::json
