#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace meritbook::base {
namespace {

// ScopedTZ sets the process's time zone for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTimeRFC3339Test, ZoneForms) {
  const std::time_t t = 1710496800;  // 2024-03-15T10:00:00Z
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", "2024-03-15T10:00:00Z"},          {"Europe/Moscow", "2024-03-15T13:00:00+03:00"},
      {"MSK-3", "2024-03-15T13:00:00+03:00"},    // the same zone without tzdata
      {"NST3:30", "2024-03-15T06:30:00-03:30"},  // negative, with minutes
      {"IST-5:30", "2024-03-15T15:30:00+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ zone(c.tz);
    EXPECT_EQ(LocalTimeRFC3339(t), c.want);
    EXPECT_EQ(ParseRFC3339(LocalTimeRFC3339(t)), t);  // expiry times read back as written
    // With milliseconds, as the audit trail writes its times, and read back by both forms'
    // reader; the seconds-only reader refuses them.
    const int64_t ms = int64_t{t} * 1000 + 250;
    const std::string with_ms = LocalTimeRFC3339Millis(ms);
    EXPECT_EQ(with_ms, std::string(c.want).insert(19, ".250"));
    EXPECT_EQ(ParseRFC3339Millis(with_ms), ms);
    EXPECT_EQ(ParseRFC3339Millis(c.want), int64_t{t} * 1000);
    EXPECT_EQ(ParseRFC3339(with_ms), std::nullopt);
  }
}

TEST(ParseRFC3339Test, RefusesOtherTexts) {
  for (const char* text :
       {"", "2024-03-15", "2024-03-15T10:00:00", "2024-03-15 10:00:00Z", "2024-13-15T10:00:00Z",
        "2024-03-15T10:00:00+0300", "2024-03-15T10:00:00.25Z", "2024-03-15T10:00:00.2x0Z",
        "2024-03-15T10:00:00Zjunk", "2024-03-15T24:00:00Z", "x024-03-15T10:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseRFC3339(text), std::nullopt);
    EXPECT_EQ(ParseRFC3339Millis(text), std::nullopt);
  }
  EXPECT_EQ(LocalTimeRFC3339Millis(-1).substr(19, 4), ".999");  // before 1970: floored
}

}  // namespace
}  // namespace meritbook::base
