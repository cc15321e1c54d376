#include "storage/documents.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "base/posix.h"
#include "storage/doc_index.h"
#include "storage/share_codes.h"
#include "storage/store.h"

namespace meritbook::storage {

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

// RealPath: `path` with every symbolic link resolved; "" when it does not resolve.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// IsInside tells whether the real path `path` lies below the real directory `dir`.
bool IsInside(std::string_view path, std::string_view dir) {
  if (path.empty() || dir.empty()) return false;
  if (dir == "/") return path.size() > 1;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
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

std::string ResolveDocumentPath(const DocumentDirs& dirs, std::string_view name) {
  if (HasControlByte(name)) return "";
  const std::string base = base::BaseName(name);
  const std::string searched[] = {
      JoinPath({dirs.upload_dir, "portfolio_docs"}),
      JoinPath({dirs.upload_dir, "avatars"}),
      JoinPath({dirs.upload_dir, "sd"}),
      JoinPath({dirs.static_dir}),
  };
  for (const std::string& dir : searched) {
    const std::string c = JoinPath({dir, base});
    struct stat st;
    if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A symbolic link may point anywhere: only a file that really lies inside the directory
    // searched is served, so a link planted there cannot hand out the rest of the disk.
    if (!IsInside(RealPath(c), RealPath(dir))) continue;
    return c;
  }
  return "";
}

Download DecideDownload(const models::DataStore& d, const DocumentDirs& dirs, std::string_view name,
                        std::string_view share_code, const models::AuthUser* caller) {
  if (HasControlByte(name)) return {Download::Verdict::kNotFound, ""};
  if (!CanAccessDocument(d, name, share_code, caller)) return {Download::Verdict::kForbidden, ""};
  std::string path = ResolveDocumentPath(dirs, name);
  if (path.empty()) return {Download::Verdict::kNotFound, ""};
  return {Download::Verdict::kServe, std::move(path)};
}

std::string UploadDir(std::string_view base, std::string_view subdir) {
  const std::string dir = JoinPath({base, subdir});
  // mkdir -p: create each missing prefix in turn. Errors (EEXIST, a file in the way, no
  // permission) are left for the file creation to report.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string prefix = dir.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0775) != 0 && errno != EEXIST) {
        // A parent we cannot create makes the rest impossible too.
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) break;
      }
    }
  }
  return dir;
}

}  // namespace meritbook::storage
