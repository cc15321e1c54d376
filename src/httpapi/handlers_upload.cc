// Uploads of profile pictures and proof documents. The file part is copied from the request
// body (in memory or spilled to disk by the server) to its target in bounded chunks, so an
// upload of any size costs a fixed amount of memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/document_files.h"
#include "httpapi/request_token.h"
#include "portfolio/documents.h"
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
  base::AppendPercentEncoded(
      out, vy_id, [](char c) { return base::IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; });
  return out;
}

// StoredBytesOf sums what the uploads whose names begin with `prefix` take in the
// directories `dirs`: the files there, and the uploads being written (`claims`, by target
// path) at the size each claimed rather than as far as it got.
uint64_t StoredBytesOf(std::initializer_list<std::string> dirs, const std::string& prefix,
                       const std::map<std::string, uint64_t>& claims) {
  uint64_t total = 0;
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(prefix) || claims.contains(storage::JoinPath({dir, name}))) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        total += static_cast<uint64_t>(st.st_size);
      }
    }
    ::closedir(d);
  }
  for (const auto& [target, bytes] : claims) {
    if (std::string_view(target).substr(target.rfind('/') + 1).starts_with(prefix)) total += bytes;
  }
  return total;
}

// CreateStoredFile creates the new file "<stem>.<ext>" in `dir`, or "<stem>_2.<ext>",
// "<stem>_3.<ext>", ... when that name is taken (two uploads in one second): an upload never
// replaces a file that a document may link to. O_NOFOLLOW with O_EXCL: a link planted under
// a name counts as taking it. Gives the descriptor and fills `name` and `target`, or -1
// with errno set.
int CreateStoredFile(const std::string& dir, const std::string& stem, const std::string& ext,
                     std::string& name, std::string& target) {
  constexpr int kMaxTries = 1000;
  for (int n = 1; n <= kMaxTries; ++n) {
    name = n == 1 ? stem + "." + ext : stem + "_" + std::to_string(n) + "." + ext;
    target = storage::JoinPath({dir, name});
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

// ScopeExit runs `f` when it goes out of scope.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

void API::HandleUpload(http::Response& w, http::Request& r, const std::string& subdir) {
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;

  models::Result<http::MultipartForm> form = http::ParseMultipart(r);
  if (!form) return http::WriteError(w, models::Error::InvalidArgument("No file"));
  const http::MultipartFile* part = form->FirstFile("file");
  if (part == nullptr) part = form->FirstFile("files");
  if (part == nullptr) return http::WriteError(w, models::Error::InvalidArgument("No file"));

  // Only the extension of the client's name is used; the stored name is ours. A name with
  // a control byte is refused whole: a NUL could hide the real extension.
  const std::string ext = ClientExtension(part->filename);
  if (!Allowed(ext) || portfolio::HasControlByte(part->filename)) {
    return http::WriteError(w, models::Error::InvalidArgument("Invalid file type"));
  }
  const config::Uploads& limits = cfg_.uploads;
  if (limits.max_file_size != 0 && part->size > limits.max_file_size) {
    return http::WriteError(w, FileTooLarge(limits.max_file_size));
  }

  const std::string dir = UploadDir(paths_.upload_dir, subdir);
  char secs[32];
  std::snprintf(secs, sizeof secs, "%lld", static_cast<long long>(std::time(nullptr)));
  const std::string prefix = StoredNamePrefix(caller->VyID) + "_";
  std::string name;
  std::string target;
  int fd = -1;
  bool claimed = false;
  {
    // The quota is checked and the space claimed in one step: parallel uploads of one user
    // cannot all pass the check before any of them is written. (Counted from the
    // directories themselves, so instances sharing them agree on what is stored.)
    std::unique_lock lock(upload_claims_.mu, std::defer_lock);
    if (limits.user_quota != 0) {
      lock.lock();
      const uint64_t used =
          StoredBytesOf({storage::JoinPath({paths_.upload_dir, "avatars"}),
                         storage::JoinPath({paths_.upload_dir, "portfolio_docs"})},
                        prefix, upload_claims_.bytes_by_target);
      if (used + part->size > limits.user_quota) {
        return http::WriteError(
            w, models::Error::TooLarge("Upload quota exceeded: at most " +
                                       std::to_string(limits.user_quota) + " bytes per user"));
      }
    }
    fd = CreateStoredFile(dir, prefix + secs, ext, name, target);
    if (fd < 0) {
      // Where it failed is for the operator, not for the caller.
      const int err = errno;
      base::Log("upload: " + models::ErrnoError("create", target, err).message);
      return http::WriteError(w, models::Error::Internal("Save failed"));
    }
    if (lock.owns_lock()) {
      upload_claims_.bytes_by_target[target] = part->size;
      claimed = true;
    }
  }
  ScopeExit release([&] {
    if (!claimed) return;
    std::lock_guard g(upload_claims_.mu);
    upload_claims_.bytes_by_target.erase(target);
  });

  models::Status copied = http::CopyFilePart(r, *part, fd, target);
  ::close(fd);  // nothing useful to do about a failed close
  if (!copied) {
    // A partial file would count against the quota and be served as if whole.
    ::unlink(target.c_str());
    base::Log("upload: " + copied.error().message);
    return http::WriteError(w, models::Error::Internal("Save failed"));
  }

  models::AuditLog audit(ActorOf(*caller, r));
  audit.Add("upload", "file", subdir + "/" + name, caller->VyID);
  // The file is stored and usable: a missing event is the operator's to see, not the caller's.
  if (models::Status s = store_.Record(audit); !s) {
    base::Log("upload: cannot record the upload: " + s.error().message);
  }
  http::WriteJson(w, 200, json::Object{{"filename", name}, {"url", name}});
}

}  // namespace meritbook::httpapi
