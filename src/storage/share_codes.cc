/*
 * Derives share codes from a hash, looks them up by scanning the dataset's Ext rows, and formats
 * local times. The dataset is only read here, so storing a new code and its time text is left to
 * the caller.
 */
#include "storage/share_codes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace meritbook::storage {

namespace {

// Counted in hex digits, two per digest byte, so it must stay even.
constexpr size_t kCodeLen = 12;

}  // namespace

std::string GenerateShareCode(std::string_view vy_id, int64_t unix_nanos) {
  std::string text(vy_id);
  text += '-';
  text += std::to_string(unix_nanos);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 yields 16 bytes, or 32 digits, enough for the 6 bytes used below.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 ||
      len * 2 < kCodeLen) {
    std::abort();  // MD5 is built into every OpenSSL 3 default provider
  }
  return base::LowerHex(digest, kCodeLen / 2);
}

std::string GenerateShareCode(std::string_view vy_id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return GenerateShareCode(vy_id,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string ResolveShareCode(const models::DataStore& d, std::string_view key) {
  key = base::TrimUnicodeSpace(key);
  // Without this, an empty key would match the first row whose Code is empty.
  if (key.empty()) return {};
  for (const models::ExtRow& row : d.Ext.get()) {
    if (row.Code == key) return row.VyID;
  }
  return {};
}

std::vector<models::ShareCodeInfo> ShareCodesForUser(const models::DataStore& d,
                                                     std::string_view vy_id) {
  std::vector<models::ShareCodeInfo> out;
  for (const models::ExtRow& row : d.Ext.get()) {
    if (row.VyID == vy_id && row.Type == kShareCodeType && !row.Code.empty()) {
      out.push_back({row.Code, row.CreatedAt});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const models::ShareCodeInfo& a, const models::ShareCodeInfo& b) {
                     return a.CreatedAt > b.CreatedAt;
                   });
  return out;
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
  // The sign is already saved, so the divisions below work on a positive offset: -12600 seconds
  // gives 3 hours and 210 % 60 = 30 minutes, written "-03:30".
  if (off < 0) off = -off;
  // The buffer can be reused because out holds its own copy of the date.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace meritbook::storage
