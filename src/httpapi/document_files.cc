#include "httpapi/document_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/posix.h"
#include "portfolio/documents.h"
#include "storage/store.h"

namespace meritbook::httpapi {

namespace {

// IsInside tells whether the real path `path` lies below the real directory `dir`.
bool IsInside(std::string_view path, std::string_view dir) {
  if (path.empty() || dir.empty()) return false;
  if (dir == "/") return path.size() > 1;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

std::string ResolveDocumentPath(const DocumentDirs& dirs, std::string_view name) {
  if (portfolio::HasControlByte(name)) return "";
  const std::string base = base::BaseName(name);
  const std::string searched[] = {
      storage::JoinPath({dirs.upload_dir, "portfolio_docs"}),
      storage::JoinPath({dirs.upload_dir, "avatars"}),
      storage::JoinPath({dirs.upload_dir, "sd"}),
      storage::JoinPath({dirs.static_dir}),
  };
  for (const std::string& dir : searched) {
    const std::string c = storage::JoinPath({dir, base});
    struct stat st;
    if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A symbolic link may point anywhere: only a file that really lies inside the directory
    // searched is served, so a link planted there cannot hand out the rest of the disk.
    if (!IsInside(base::RealPath(c), base::RealPath(dir))) continue;
    return c;
  }
  return "";
}

Download DecideDownload(const models::DataStore& d, const DocumentDirs& dirs, std::string_view name,
                        std::string_view share_code, const models::AuthUser* caller) {
  if (portfolio::HasControlByte(name)) return {Download::Verdict::kNotFound, ""};
  if (!portfolio::CanAccessDocument(d, name, share_code, caller))
    return {Download::Verdict::kForbidden, ""};
  std::string path = ResolveDocumentPath(dirs, name);
  if (path.empty()) return {Download::Verdict::kNotFound, ""};
  return {Download::Verdict::kServe, std::move(path)};
}

std::string UploadDir(std::string_view base, std::string_view subdir) {
  const std::string dir = storage::JoinPath({base, subdir});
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

}  // namespace meritbook::httpapi
