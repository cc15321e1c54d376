/*
 * Makes, resolves and lists share codes. Only generation touches the operating system; the other
 * two scan the extension rows of the dataset they are given.
 */
#include "portfolio/share_codes.h"
#include "base/time_format.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace meritbook::portfolio {

namespace {

// Must stay even: each random byte gives two hex digits, so 12 digits take 6 bytes.
constexpr size_t kCodeLen = 12;

}  // namespace

models::Result<std::string> GenerateShareCode() {
  unsigned char bytes[kCodeLen / 2];
  size_t got = 0;
  // A call may deliver fewer bytes than asked; after 4 of 6, the next asks for the remaining 2. An
  // interrupted call is simply repeated.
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
    const std::optional<std::time_t> expires = base::ParseRFC3339(row.ExpiresAt);
    // The first matching row decides, so an expired one ends the search even if a later row has
    // the same code.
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
                     // Comparing text gives time order as long as the stamps share one format and
                     // UTC offset.
                     return a.CreatedAt > b.CreatedAt;
                   });
  return out;
}

}  // namespace meritbook::portfolio
