#include "portfolio/share_codes.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace meritbook::portfolio {

namespace {

constexpr size_t kCodeLen = 12;

}  // namespace

models::Result<std::string> GenerateShareCode() {
  unsigned char bytes[kCodeLen / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return models::Fail(models::ErrnoError("getrandom", "for a share code"));
    got += static_cast<size_t>(n);
  }
  return base::LowerHex(bytes, sizeof bytes);
}

std::string ResolveShareCode(const models::DataStore& d, std::string_view key, std::time_t now) {
  key = base::TrimUnicodeSpace(key);
  if (key.empty()) return {};
  for (const models::ExtRow& row : d.Ext.get()) {
    if (row.Code != key) continue;
    if (row.ExpiresAt.empty()) return row.VyID;
    // An expiry that cannot be read closes the code rather than leaving it open for ever.
    const std::optional<std::time_t> expires = ParseRFC3339(row.ExpiresAt);
    return expires && now < *expires ? row.VyID : std::string();
  }
  return {};
}

std::vector<models::ShareCodeInfo> ShareCodesForUser(const models::DataStore& d,
                                                     std::string_view vy_id) {
  std::vector<models::ShareCodeInfo> out;
  for (const models::ExtRow& row : d.Ext.get()) {
    if (row.VyID == vy_id && row.Type == kShareCodeType && !row.Code.empty()) {
      out.push_back({row.Code, row.CreatedAt, row.ExpiresAt, row.Label});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const models::ShareCodeInfo& a, const models::ShareCodeInfo& b) {
                     return a.CreatedAt > b.CreatedAt;
                   });
  return out;
}

std::optional<std::time_t> ParseRFC3339(std::string_view text) {
  // Fixed layout: digits at every position but these separators.
  constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != kLayout.size() + 1 && text.size() != kLayout.size() + 6) return {};
  for (size_t i = 0; i < kLayout.size(); ++i) {
    const bool digit = base::IsAsciiDigit(text[i]);
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return {};
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return {};
  }
  std::string_view zone = text.substr(kLayout.size());
  long offset = 0;
  if (zone != "Z") {
    auto digit = [&](size_t i) { return base::IsAsciiDigit(zone[i]); };
    const bool digits =
        zone.size() == 6 && zone[3] == ':' && digit(1) && digit(2) && digit(4) && digit(5);
    if (!digits || (zone[0] != '+' && zone[0] != '-')) return {};
    const size_t at = kLayout.size();
    offset = num(at + 1, 2) * 3600L + num(at + 4, 2) * 60L;
    if (zone[0] == '-') offset = -offset;
  }
  return timegm(&tm) - offset;
}

std::string LocalTimeRFC3339(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace meritbook::portfolio
