// The small text and time helpers every module shares.
#include "base/text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/time_format.h"
#include "support/testutil.h"

namespace meritbook::base {
namespace {

TEST(TrimUnicodeSpaceTest, MatchesUnicodeWhiteSpace) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"  a b \n", "a b"},
      {"\u00a0\u2003x\u205f\u0085", "x"},
      {"\u200bx", "\u200bx"},    // a zero-width space is no white space
      {"\xe2\x80", "\xe2\x80"},  // a truncated sequence is kept
      {" \u3000 ", ""},
      {"\u1680x\u202f\u2028\u2029", "x"},
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},  // U+200B at the end stays too
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, SanitizeMatchesWhatTheWriterReadsBack) {
  EXPECT_EQ(SanitizeUtf8("ok"), "ok");
  EXPECT_EQ(SanitizeUtf8("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(IsValidUtf8("Учебная"));
  const char* kInvalid[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80", "\x80"};
  for (const char* s : kInvalid) {
    EXPECT_FALSE(IsValidUtf8(s)) << ::testing::PrintToString(std::string(s));
    EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(s)));
  }
}

TEST(Utf8Test, CutsAndCountsWholeCharacters) {
  struct Case {
    std::string text;
    size_t n;
    std::string cut;
    size_t chars;
  } cases[] = {
      {"", 3, "", 0},
      {"abc", 3, "abc", 3},
      {"abcd", 3, "abc", 4},
      {"Учёба", 2, "Уч", 5},  // two bytes a character: never half of one
      {"a\xFF"
       "b",
       2, "a\xFF", 3},                                     // a stray byte counts as one character
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC", 2},  // three bytes a character
      {"ab", 0, "", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutToChars(c.text, c.n), c.cut) << c.text;
    EXPECT_EQ(CountChars(c.text), c.chars) << c.text;
  }
}

TEST(TextTest, CaseAndHex) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsIgnoreCase("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\x84", "\xc3\xa4"));  // no case folding beyond ASCII
  EXPECT_TRUE(StartsWithIgnoreCase("Bearer x", "bearer "));
  EXPECT_EQ(AsciiLowered("X.PDF"), "x.pdf");
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('A'), 10);
  EXPECT_EQ(HexDigitValue('g'), -1);
  const unsigned char bytes[] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(LowerHex(bytes, 3), "00ab7f");
  std::string out;
  AppendUpperHexByte(out, 0x2f);
  EXPECT_EQ(out, "2F");
}

// The ASCII letters and digits, and nothing beside them: the neighbours of each range in
// ASCII, and bytes of multi-byte characters, which a signed char makes negative.
TEST(TextTest, AsciiAlnumAndPercentEncoding) {
  for (char c : std::string("09AZaz")) EXPECT_TRUE(IsAsciiAlnum(c)) << c;
  for (char c : std::string("/:@[`{ _\x80\xd0\xff")) EXPECT_FALSE(IsAsciiAlnum(c)) << +c;
  const struct {
    char c;
    bool digit, alpha;
  } kClasses[] = {
      {'0', true, false},
      {'9', true, false},
      {'/', false, false},
      {':', false, false},
      {'A', false, true},
      {'Z', false, true},
      {'a', false, true},
      {'z', false, true},
      {'@', false, false},
      {'[', false, false},
      {'`', false, false},
      {'{', false, false},
      // U+0660 ARABIC-INDIC DIGIT ZERO and U+00C0 begin with these bytes.
      {'\xd9', false, false},
      {'\xc3', false, false},
      {'\xb2', false, false},
  };
  for (const auto& k : kClasses) {
    EXPECT_EQ(IsAsciiDigit(k.c), k.digit) << +k.c;
    EXPECT_EQ(IsAsciiAlpha(k.c), k.alpha) << +k.c;
  }
  const struct {
    std::string_view s;
    bool digits;
  } kDigitRuns[] = {{"0", true},   {"20240131", true}, {"", false},        {"12a", false},
                    {"-1", false}, {" 1", false},      {"\xd9\xa0", false}};
  for (const auto& r : kDigitRuns) EXPECT_EQ(IsAsciiDigits(r.s), r.digits) << r.s;

  std::string out = "x=";
  AppendPercentEncoded(out, std::string("a-b/\0\xd0\x96 ~", 9),
                       [](char c) { return IsAsciiAlnum(c) || c == '-'; });
  EXPECT_EQ(out, "x=a-b%2F%00%D0%96%20%7E");
}

TEST(TimeFormatTest, HttpDateIsImfFixdate) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// Local dates and times follow the process's zone, set here by POSIX rules.
TEST(TimeFormatTest, LocalDateAndTimeFollowTheZone) {
  const struct {
    const char* tz;
    std::time_t t;
    const char* date;
    const char* date_time;
  } cases[] = {
      {"UTC0", 1700000000, "2023-11-14", "2023/11/14 22:13:20"},
      {"MSK-3", 1700000000, "2023-11-15", "2023/11/15 01:13:20"},  // past midnight there
      {"EST5", 951782400, "2000-02-28", "2000/02/28 19:00:00"},    // before a leap day
      {"MSK-3", 951782400, "2000-02-29", "2000/02/29 03:00:00"},
      {"UTC0", 0, "1970-01-01", "1970/01/01 00:00:00"},
      {"MSK-3", 1798750799, "2026-12-31", "2026/12/31 23:59:59"},  // the year's last second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
    test_support::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(LocalDate(c.t), c.date);
    EXPECT_EQ(LocalDateTime(c.t), c.date_time);
  }
}

}  // namespace
}  // namespace meritbook::base
