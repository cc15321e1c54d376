#include "base/time_format.h"

#include <array>
#include <cstdio>

#include "base/text.h"

namespace meritbook::base {

std::string HttpDate(int64_t unix_seconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string LocalDateTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string LocalDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

namespace {

// ParseMillis reads "YYYY-MM-DDThh:mm:ss", then ".mmm" when `millis` allows it, then the
// zone.
std::optional<int64_t> ParseMillis(std::string_view text, bool millis) {
  // Fixed layout: digits at every position but these separators.
  constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kLayout.size()) return {};
  for (size_t i = 0; i < kLayout.size(); ++i) {
    const bool digit = IsAsciiDigit(text[i]);
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return {};
  }
  auto num = [](std::string_view t, size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(text, 0, 4) - 1900;
  tm.tm_mon = num(text, 5, 2) - 1;
  tm.tm_mday = num(text, 8, 2);
  tm.tm_hour = num(text, 11, 2);
  tm.tm_min = num(text, 14, 2);
  tm.tm_sec = num(text, 17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return {};
  }
  std::string_view zone = text.substr(kLayout.size());
  int ms = 0;
  if (millis && zone.size() >= 4 && zone[0] == '.') {
    if (!IsAsciiDigits(zone.substr(1, 3))) return {};
    ms = num(zone, 1, 3);
    zone.remove_prefix(4);
  }
  long offset = 0;
  if (zone != "Z") {
    auto digit = [&](size_t i) { return IsAsciiDigit(zone[i]); };
    const bool digits =
        zone.size() == 6 && zone[3] == ':' && digit(1) && digit(2) && digit(4) && digit(5);
    if (!digits || (zone[0] != '+' && zone[0] != '-')) return {};
    offset = num(zone, 1, 2) * 3600L + num(zone, 4, 2) * 60L;
    if (zone[0] == '-') offset = -offset;
  }
  return (int64_t{timegm(&tm)} - offset) * 1000 + ms;
}

// LocalTime writes `t` in the local zone, `fraction` (".250", or "") after the seconds.
std::string LocalTime(std::time_t t, const char* fraction) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  out += fraction;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace

std::string LocalTimeRFC3339(std::time_t t) { return LocalTime(t, ""); }

std::string LocalTimeRFC3339Millis(int64_t unix_ms) {
  // Floor division, so that times before 1970 keep their milliseconds positive.
  int64_t sec = unix_ms / 1000;
  int64_t ms = unix_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    --sec;
  }
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
  return LocalTime(static_cast<std::time_t>(sec), fraction);
}

std::optional<std::time_t> ParseRFC3339(std::string_view text) {
  auto ms = ParseMillis(text, false);
  if (!ms) return {};
  return static_cast<std::time_t>(*ms / 1000);
}

std::optional<int64_t> ParseRFC3339Millis(std::string_view text) { return ParseMillis(text, true); }

}  // namespace meritbook::base
