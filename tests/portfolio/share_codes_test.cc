/*
 * Checks the life of a portfolio share code: how it is generated, whom it opens and how an owner's
 * codes are listed. Generation is judged by statistics over many codes, because a single random
 * value proves little. The other tests fill the Ext table of an in-memory store with rows from the
 * Row helper and pass the store to the function under test. Resolving takes the current time as an
 * argument, so expiry is tested to the second without waiting or touching the system clock.
 */
#include "portfolio/share_codes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/codec.h"
#include "models/json.h"

namespace meritbook::portfolio {
namespace {

using models::DataStore;
using models::ExtRow;
using models::ShareCodeInfo;

// Holds for an empty string too, so a caller that needs a length must check it separately.
bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A code comes from the system's random generator: twelve lower-case hex digits, unrelated
// to its owner or the moment it was made, so codes made in the same instant all differ.
TEST(GenerateShareCodeTest, TwelveRandomHexDigits) {
  std::set<std::string> seen;
  // Counts how often each digit value from 0 to 15 occurs, over all positions of all codes.
  std::array<int, 16> digit_count{};
  constexpr int kCodes = 2000;
  for (int i = 0; i < kCodes; ++i) {
    models::Result<std::string> code = GenerateShareCode();
    ASSERT_TRUE(code.has_value()) << code.error().message;
    ASSERT_EQ(code->size(), 12u) << *code;
    // Fatal, because the counting below turns characters into array indexes: 'f' gives 15, but 'A'
    // would give -22 and write outside the array.
    ASSERT_TRUE(IsLowerHex(*code)) << *code;
    // Twelve hex digits make 48 bits, so a chance repeat among 2000 codes has odds of less than
    // one in a hundred million; a failure here points at the generator.
    EXPECT_TRUE(seen.insert(*code).second) << "repeated: " << *code;
    for (char c : *code) ++digit_count[c <= '9' ? c - '0' : c - 'a' + 10];
  }
  // 24000 digits: each of the 16 comes about 1500 times; a clock- or id-driven code would
  // lean on a few.
  for (int n : digit_count) {
    // The spread expected by chance is about 37 around 1500, so a margin of 300 is some eight
    // times that and a sound generator does not trip it.
    EXPECT_GT(n, 1200);
    EXPECT_LT(n, 1800);
  }
}

// Builds a row without setting its expiry or label; tests that need those assign them afterwards.
// The owner's id fills two fields, so it is copied, while the other arguments are moved.
ExtRow Row(std::string vy_id, std::string code, std::string type = "selfportfolio",
           std::string created = "2024-01-01T10:00:00Z") {
  return {vy_id, std::move(type), vy_id, std::move(code), std::move(created)};
}

constexpr std::time_t kNow = 1710496800;

TEST(ResolveShareCodeTest, Keys) {
  DataStore d;
  d.Ext = std::vector<ExtRow>{
      Row("empty-code", ""),
      Row("900001", "a1b2c3d4e5f6"),
      Row("900002", "a1b2c3d4e5f6"),  // a duplicate: the first row decides
      Row("other-kind", "0123456789ab", "something-else"),
      Row("", "ffffffffffff"),  // opens nobody
      Row("900003", "123456789012"),
  };
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  };
  // An empty want means that the key opens nobody. The first row has an empty code, so a lookup
  // that compared blank keys would return "empty-code" instead. The Unicode blanks are U+00A0
  // before the code and U+3000 after it; the literal is split after \xA0 because the "a1b2..."
  // that follows would otherwise be read as more digits of the escape.
  const Case cases[] = {
      {"exact code", "a1b2c3d4e5f6", "900001"},
      {"first of two equal rows wins", "a1b2c3d4e5f6", "900001"},
      {"surrounding blanks are trimmed", " \t a1b2c3d4e5f6\r\n", "900001"},
      {"Unicode blanks are trimmed",
       "\xC2\xA0"
       "a1b2c3d4e5f6\xE3\x80\x80",
       "900001"},
      {"inner blank is kept", "a1b2c3 d4e5f6", ""},
      {"upper case opens nothing", "A1B2C3D4E5F6", ""},
      {"digits only are case-free", "123456789012", "900003"},
      {"empty key despite an empty code", "", ""},
      {"blank key despite an empty code", "  \t", ""},
      {"row of another kind opens its owner", "0123456789ab", "other-kind"},
      {"row without an owner opens nothing", "ffffffffffff", ""},
      {"unknown code", "000000000000", ""},
      {"prefix of a code", "a1b2c3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveShareCode(d, c.key, kNow), c.want);
  }
  EXPECT_EQ(ResolveShareCode(DataStore{}, "a1b2c3d4e5f6", kNow), "");  // absent Ext
}

TEST(ResolveShareCodeTest, ExpiredCodeOpensNothingFromItsExpiryOn) {
  // The offset cases below name this same instant: 13:00 at +03:00 and 06:30 at -03:30 are both
  // 10:00 UTC.
  const std::time_t expiry = 1710496800;  // 2024-03-15T10:00:00Z
  struct Case {
    const char* name;
    std::string expires_at;
    std::time_t now;
    std::string want;
  };
  // The malformed expiries are tried with now at 0, the start of 1970, long before the dates they
  // resemble. An empty result therefore comes from refusing the text, not from the time having
  // passed. The LL suffix makes the last multiplication 64-bit, since a hundred years of seconds
  // is 3153600000 and overflows a 32-bit int.
  const Case cases[] = {
      {"no expiry", "", expiry + 100 * 365 * 86400LL, "900001"},
      {"a second before", "2024-03-15T10:00:00Z", expiry - 1, "900001"},
      {"at the expiry itself", "2024-03-15T10:00:00Z", expiry, ""},
      {"a second after", "2024-03-15T10:00:00Z", expiry + 1, ""},
      {"positive offset, before", "2024-03-15T13:00:00+03:00", expiry - 1, "900001"},
      {"positive offset, at", "2024-03-15T13:00:00+03:00", expiry, ""},
      {"negative offset with minutes, before", "2024-03-15T06:30:00-03:30", expiry - 1, "900001"},
      {"negative offset with minutes, at", "2024-03-15T06:30:00-03:30", expiry, ""},
      {"unreadable expiry", "next week", 0, ""},
      {"space for T", "2024-03-15 10:00:00Z", 0, ""},
      {"no zone", "2024-03-15T10:00:00", 0, ""},
      {"month 13", "2024-13-15T10:00:00Z", 0, ""},
      {"offset without colon", "2024-03-15T10:00:00+0300", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtRow row = Row("900001", "a1b2c3d4e5f6");
    row.ExpiresAt = c.expires_at;
    DataStore d;
    d.Ext = std::vector<ExtRow>{row};
    EXPECT_EQ(ResolveShareCode(d, "a1b2c3d4e5f6", c.now), c.want);
  }
}

TEST(ShareCodesForUserTest, OwnCodesNewestFirst) {
  DataStore d;
  d.Ext = std::vector<ExtRow>{
      Row("900001", "aaaaaaaaaaaa", "selfportfolio", "2024-05-01T10:00:00+03:00"),
      Row("900001", "", "selfportfolio", "2024-05-01T12:00:00+03:00"),      // no code
      Row("900001", "bbbbbbbbbbbb", "other", "2024-05-01T12:00:00+03:00"),  // other kind
      Row("900002", "cccccccccccc", "selfportfolio", "2024-05-01T12:00:00+03:00"),
      Row("900001", "dddddddddddd", "selfportfolio", "2024-05-01T11:00:00+03:00"),
      Row("900001", "eeeeeeeeeeee", "selfportfolio", ""),
  };
  // The list runs 11:00, 10:00, then the row with no creation time, which sorts last. The "other"
  // row is left out here, although resolving a code ignores the row's kind.
  EXPECT_EQ(ShareCodesForUser(d, "900001"),
            (std::vector<ShareCodeInfo>{{"dddddddddddd", "2024-05-01T11:00:00+03:00"},
                                        {"aaaaaaaaaaaa", "2024-05-01T10:00:00+03:00"},
                                        {"eeeeeeeeeeee", ""}}));

  std::vector<ShareCodeInfo> none = ShareCodesForUser(d, "900003");
  EXPECT_TRUE(none.empty());
  // An owner without codes must give the client an empty array, not null.
  EXPECT_EQ(models::json::Render(models::ToValue(none), models::json::kReply), "[]");
}

TEST(ShareCodesForUserTest, ExpiryAndLabelOnlyOnCodesThatHaveThem) {
  DataStore d;
  ExtRow labelled = Row("900001", "aaaaaaaaaaaa", "selfportfolio", "2024-05-03T10:00:00Z");
  labelled.ExpiresAt = "2024-05-10T10:00:00Z";
  labelled.Label = "for the committee";
  ExtRow expired = Row("900001", "bbbbbbbbbbbb", "selfportfolio", "2024-05-02T10:00:00Z");
  // The listing takes no current time, so it cannot filter by expiry.
  expired.ExpiresAt = "2024-05-02T10:00:01Z";  // listed still, so that it can be revoked
  d.Ext = std::vector<ExtRow>{
      labelled, expired, Row("900001", "cccccccccccc", "selfportfolio", "2024-05-01T10:00:00Z")};
  // Adjacent raw strings join into one line of JSON. An unset expiry or label leaves out its key
  // instead of writing an empty string.
  EXPECT_EQ(
      models::json::Render(models::ToValue(ShareCodesForUser(d, "900001")), models::json::kReply),
      R"([{"code":"aaaaaaaaaaaa","created_at":"2024-05-03T10:00:00Z",)"
      R"("expires_at":"2024-05-10T10:00:00Z","label":"for the committee"},)"
      R"({"code":"bbbbbbbbbbbb","created_at":"2024-05-02T10:00:00Z",)"
      R"("expires_at":"2024-05-02T10:00:01Z"},)"
      R"({"code":"cccccccccccc","created_at":"2024-05-01T10:00:00Z"}])");
}

}  // namespace
}  // namespace meritbook::portfolio
