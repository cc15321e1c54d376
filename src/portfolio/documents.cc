#include "portfolio/documents.h"

#include <charconv>
#include <cstdint>
#include <ctime>

#include "base/posix.h"
#include "portfolio/doc_index.h"
#include "portfolio/share_codes.h"

namespace meritbook::portfolio {

namespace {

// IsDecimalInt64: an optional sign and one or more digits, within the signed 64-bit range.
bool IsDecimalInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes "-" but not "+"; range is all that is left to check.
  std::string_view num = s.front() == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  return ec == std::errc() && end == num.data() + num.size();
}

}  // namespace

bool HasControlByte(std::string_view name) {
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string UploaderOf(std::string_view name) {
  const std::string base = base::BaseName(name);
  size_t us = base.find('_');
  if (us == std::string::npos || us == 0) return "";
  std::string_view prefix = std::string_view(base).substr(0, us);
  return IsDecimalInt64(prefix) ? std::string(prefix) : "";
}

std::string DocOwnerForFilename(const models::DataStore& d, std::string_view name) {
  if (HasControlByte(name)) return "";
  if (std::string uploader = UploaderOf(name); !uploader.empty()) return uploader;
  const models::UserDoc* doc = FirstLiveDocLinking(d.UserDocs, base::BaseNameView(name));
  return doc == nullptr ? "" : doc->VyID;
}

LinkCheck CheckDocumentLink(const models::DataStore& d, std::string_view vy_id,
                            std::string_view link) {
  if (link.empty()) return LinkCheck::kAllowed;
  if (HasControlByte(link)) return LinkCheck::kBadName;
  if (std::string uploader = UploaderOf(link); !uploader.empty()) {
    return uploader == vy_id ? LinkCheck::kAllowed : LinkCheck::kOtherOwner;
  }
  return FirstLiveDocLinking(d.UserDocs, base::BaseNameView(link), &vy_id) == nullptr
             ? LinkCheck::kAllowed
             : LinkCheck::kOtherOwner;
}

bool CanAccessDocument(const models::DataStore& d, std::string_view name,
                       std::string_view share_code, const models::AuthUser* caller) {
  const std::string owner = DocOwnerForFilename(d, name);
  if (owner.empty()) return false;
  if (!share_code.empty()) {
    // A presented code decides alone, even against the owner's own token.
    const std::string holder = ResolveShareCode(d, share_code, std::time(nullptr));
    return !holder.empty() && holder == owner;
  }
  if (caller == nullptr) return false;
  if (caller->VyID == owner) return true;
  // Admin rights come from the stored record at the time of the request, never from the
  // token, so taking them away takes effect at once.
  const models::UserMap& users = d.Users.get();
  auto it = users.find(caller->VyID);
  return it != users.end() && it->second.Admin == "1";
}

}  // namespace meritbook::portfolio
