#include "storage/accounts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/file.h"
#include "base/posix.h"
#include "base/thread_annotations.h"
#include "models/codec.h"
#include "storage/store_internal.h"

namespace meritbook::storage {

namespace {

using models::AccountMap;
using models::Fail;
using models::Ok;
using models::Result;
using models::Status;

// The accounts hold password hashes: readable by the service's user alone.
constexpr unsigned kAccountFileMode = 0600;
constexpr char kLockFileName[] = "accounts.lock";

// FileIdentity tells one version of a file from another without reading it.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

Result<FileIdentity> IdentityOf(const std::string& path) {
  auto st = StatPath(path);
  if (!st) return Fail(st.error());
  if (!*st) return FileIdentity{};
  return FileIdentity{true, (*st)->st_dev, (*st)->st_ino, (*st)->st_size, (*st)->st_mtim};
}

// FileLock holds an exclusive flock of a file, which other processes changing the accounts
// take too; it is released when the descriptor closes.
class FileLock {
 public:
  static Result<FileLock> Take(const std::string& path) {
    base::ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kAccountFileMode));
    if (!fd) return Fail(models::ErrnoError("open", path));
    if (base::RetryOnEintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
      return Fail(models::ErrnoError("flock", path));
    }
    return FileLock(std::move(fd));
  }

 private:
  explicit FileLock(base::ScopedFd fd) : fd_(std::move(fd)) {}
  base::ScopedFd fd_;
};

class FileAccounts final : public AccountStore {
 public:
  FileAccounts(std::string_view data_dir, FileSystem& fs)
      : dir_(CleanPath(data_dir)),
        path_(JoinPath({dir_, kAccountFileName})),
        lock_path_(JoinPath({dir_, kLockFileName})),
        fs_(fs) {}

  Result<std::optional<models::Account>> Find(std::string_view login) override {
    base::MutexLock g(mu_);
    if (auto s = Fresh(); !s) return Fail(s.error());
    auto it = cache_.find(login);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
  }

  Result<AccountMap> All() override {
    base::MutexLock g(mu_);
    if (auto s = Fresh(); !s) return Fail(s.error());
    return cache_;
  }

  Status Change(const AccountsFn& fn) override {
    base::MutexLock g(mu_);
    if (auto s = MkdirAll(dir_, kDirMode); !s) return s;
    auto lock = FileLock::Take(lock_path_);
    if (!lock) return Fail(lock.error());
    // Under the lock nobody else writes: what is read now is what the change starts from.
    if (auto s = Fresh(); !s) return s;
    AccountMap work = cache_;
    if (auto s = fn(work); !s) return s;
    if (work == cache_) return Ok();
    models::AccountFile file{work};
    if (auto s = Replace(models::RenderAccountFile(file)); !s) return s;
    auto id = IdentityOf(path_);
    if (!id) return Fail(id.error());
    cache_ = std::move(work);
    seen_ = *id;
    return Ok();
  }

  bool ChangedElsewhere() override {
    base::MutexLock g(mu_);
    auto id = IdentityOf(path_);
    // A file that cannot be examined counts as changed: the next look-up reports why.
    if (!id) return true;
    const bool changed = !reported_ || !(*id == reported_id_);
    reported_ = true;
    reported_id_ = *id;
    return changed;
  }

 private:
  // Fresh reads the file again when it is not the version last read.
  Status Fresh() REQUIRES(mu_) {
    auto id = IdentityOf(path_);
    if (!id) return Fail(id.error());
    if (loaded_ && *id == seen_) return Ok();
    AccountMap read;
    if (id->exists) {
      auto text = base::ReadWholeFile(path_);
      if (!text) return Fail(models::ErrnoError(text.error()));
      auto file = models::ParseAccountFile(*text);
      if (!file) return Fail(models::Error::Internal(path_ + ": " + file.error().message));
      read = file->Accounts.get();
    }
    cache_ = std::move(read);
    seen_ = *id;
    loaded_ = true;
    return Ok();
  }

  // Replace writes the file whole: temporary file, fsync, rename, directory fsync.
  Status Replace(const std::string& text) {
    return ReplaceFileSync(fs_, path_, text, kAccountFileMode, dir_);
  }

  const std::string dir_;
  const std::string path_;
  const std::string lock_path_;
  FileSystem& fs_;
  base::Mutex mu_;
  AccountMap cache_ GUARDED_BY(mu_);  // the accounts as of seen_
  FileIdentity seen_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  // What ChangedElsewhere last saw.
  FileIdentity reported_id_ GUARDED_BY(mu_);
  bool reported_ GUARDED_BY(mu_) = false;
};

class DatabaseAccounts final : public AccountStore {
 public:
  explicit DatabaseAccounts(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  // Every sign-in looks for a local account, most of them in vain: while the database
  // tells of the accounts' changes, they are looked up in a copy read once per change (and
  // at least once a second, in case a process that does not tell changed them).
  Result<std::optional<models::Account>> Find(std::string_view login) override {
    const std::optional<uint64_t> seen = db_->AccountsSeen();
    if (!seen) {
      auto found = db_->LoadAccounts(std::string(login));
      if (!found) return Fail(found.error());
      return FoundIn(*found, login);
    }
    base::MutexLock g(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!copy_ || copy_seen_ != *seen || now - copy_read_ >= kCopyMaxAge) {
      auto all = db_->LoadAccounts(std::nullopt);
      if (!all) return Fail(all.error());
      copy_ = std::move(*all);
      copy_seen_ = *seen;  // read before the accounts: a change meanwhile reads them again
      copy_read_ = now;
    }
    return FoundIn(*copy_, login);
  }

  Result<AccountMap> All() override { return db_->LoadAccounts(std::nullopt); }

  Status Change(const AccountsFn& fn) override { return db_->ChangeAccounts(fn); }

  bool ChangedElsewhere() override { return false; }

 private:
  static constexpr std::chrono::seconds kCopyMaxAge{1};

  static std::optional<models::Account> FoundIn(const AccountMap& all, std::string_view login) {
    auto it = all.find(login);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<Database> db_;
  base::Mutex mu_;
  std::optional<AccountMap> copy_ GUARDED_BY(mu_);
  uint64_t copy_seen_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point copy_read_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<AccountStore> OpenFileAccounts(std::string_view data_dir, FileSystem& fs) {
  return std::make_unique<FileAccounts>(data_dir, fs);
}

std::unique_ptr<AccountStore> OpenDatabaseAccounts(std::shared_ptr<Database> db) {
  return std::make_unique<DatabaseAccounts>(std::move(db));
}

}  // namespace meritbook::storage
