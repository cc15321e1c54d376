// Uploads of profile pictures and proof documents. The file part is copied from the request
// body (in memory or spilled to disk by the server) to its target in bounded chunks, so an
// upload of any size costs a fixed amount of memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "storage/documents.h"
#include "storage/store.h"

namespace meritbook::httpapi {

namespace {

constexpr std::string_view kAllowedExtensions[] = {"jpg", "jpeg", "png", "gif", "pdf"};

// ClientExtension: the text after the last "." of the final element of the client's file
// name, lower-cased; "" when that element has no dot.
std::string ClientExtension(std::string_view filename) {
  size_t slash = filename.rfind('/');
  std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::AsciiLowered(last.substr(dot + 1));
}

bool Allowed(std::string_view ext) {
  for (std::string_view a : kAllowedExtensions) {
    if (a == ext) return true;
  }
  return false;
}

// StoredNamePrefix: the caller's id as the first part of a stored name.
std::string StoredNamePrefix(std::string_view vy_id) {
  // Ids are decimal in practice and pass unchanged. Anything else (a stored session may hold
  // any text) is percent-encoded, so the name can hold no "/" or NUL and cannot leave the
  // directory, no "_" that would fake another user's prefix, and no control characters.
  std::string out;
  for (char c : vy_id) {
    const bool safe = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      c == '+' || c == '-' || c == '.';
    if (safe) {
      out += c;
    } else {
      out += '%';
      base::AppendUpperHexByte(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// StoredBytesOf sums the sizes of the stored uploads whose names begin with `prefix` in the
// directories `dirs`, leaving out the file `except` (about to be replaced).
uint64_t StoredBytesOf(std::initializer_list<std::string> dirs, const std::string& prefix,
                       const std::string& except) {
  uint64_t total = 0;
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(prefix) || name == except) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        total += static_cast<uint64_t>(st.st_size);
      }
    }
    ::closedir(d);
  }
  return total;
}

}  // namespace

void API::HandleUpload(http::Response& w, http::Request& r, const std::string& subdir) {
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;

  models::Result<http::MultipartForm> form = http::ParseMultipart(r);
  if (!form) return http::WriteError(w, 400, "No file");
  const http::MultipartFile* part = form->FirstFile("file");
  if (part == nullptr) part = form->FirstFile("files");
  if (part == nullptr) return http::WriteError(w, 400, "No file");

  // Only the extension of the client's name is used; the stored name is ours. A name with
  // a control byte is refused whole: a NUL could hide the real extension.
  const std::string ext = ClientExtension(part->filename);
  if (!Allowed(ext) || storage::HasControlByte(part->filename)) {
    return http::WriteError(w, 400, "Invalid file type");
  }
  const config::Uploads& limits = cfg_.uploads;
  if (limits.max_file_size != 0 && part->size > limits.max_file_size) {
    return http::WriteError(w, FileTooLarge(limits.max_file_size));
  }

  const std::string dir = storage::UploadDir(paths_.upload_dir, subdir);
  char secs[32];
  std::snprintf(secs, sizeof secs, "%lld", static_cast<long long>(std::time(nullptr)));
  const std::string prefix = StoredNamePrefix(caller->VyID) + "_";
  const std::string name = prefix + secs + "." + ext;
  const std::string target = storage::JoinPath({dir, name});

  if (limits.user_quota != 0) {
    // Counted from the directories themselves, so instances sharing them agree.
    const uint64_t used = StoredBytesOf({storage::JoinPath({paths_.upload_dir, "avatars"}),
                                         storage::JoinPath({paths_.upload_dir, "portfolio_docs"})},
                                        prefix, name);
    if (used + part->size > limits.user_quota) {
      return http::WriteError(w, 413,
                              "Upload quota exceeded: at most " +
                                  std::to_string(limits.user_quota) + " bytes per user");
    }
  }

  // O_NOFOLLOW: a link planted under the generated name must not redirect the write.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return http::WriteJson(w, 500, json::Object{{"dir", dir}, {"error", "Save failed"}});
  }
  models::Status copied = http::CopyFilePart(r, *part, fd, target);
  ::close(fd);  // nothing useful to do about a failed close
  if (!copied) {
    // A partial file would count against the quota and be served as if whole.
    ::unlink(target.c_str());
    return http::WriteError(w, 500, "Save failed");
  }

  http::WriteJson(w, 200, json::Object{{"filename", name}, {"url", name}});
}

}  // namespace meritbook::httpapi
