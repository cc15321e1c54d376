#include "storage/share_codes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace meritbook::storage {

namespace {

constexpr size_t kCodeLen = 12;

// SpaceLen gives the byte length of the white-space character that `s` holds exactly, or 0:
// ASCII blanks and the Unicode white space that a client may paste around a code.
size_t SpaceLen(std::string_view s) {
  switch (s.size()) {
    case 1:
      return (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) ? 1 : 0;
    case 2:  // U+0085, U+00A0
      return (s == "\xC2\x85" || s == "\xC2\xA0") ? 2 : 0;
    case 3: {
      if (s == "\xE1\x9A\x80" || s == "\xE2\x81\x9F" || s == "\xE3\x80\x80") return 3;
      if (s[0] != '\xE2' || s[1] != '\x80') return 0;
      const auto c = static_cast<unsigned char>(s[2]);
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
    }
    default:
      return 0;
  }
}

std::string_view TrimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (SpaceLen(s.substr(0, n)) != 0) {
        s.remove_prefix(n);
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (SpaceLen(s.substr(s.size() - n)) != 0) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

std::string GenerateShareCode(std::string_view vy_id, int64_t unix_nanos) {
  std::string text(vy_id);
  text += '-';
  text += std::to_string(unix_nanos);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 ||
      len * 2 < kCodeLen) {
    std::abort();  // MD5 is built into every OpenSSL 3 default provider
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string code;
  code.reserve(kCodeLen);
  for (size_t i = 0; code.size() < kCodeLen; ++i) {
    code += kHex[digest[i] >> 4];
    code += kHex[digest[i] & 0x0F];
  }
  return code;
}

std::string GenerateShareCode(std::string_view vy_id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return GenerateShareCode(vy_id,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string ResolveShareCode(const models::DataStore& d, std::string_view key) {
  key = TrimSpace(key);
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
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace meritbook::storage
