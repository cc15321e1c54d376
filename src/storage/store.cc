#include "storage/store.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/posix.h"
#include "base/thread_annotations.h"
#include "base/time_format.h"
#include "models/codec.h"
#include "portfolio/seed.h"
#include "storage/data_dir_lock.h"
#include "storage/session_journal.h"
#include "storage/store_internal.h"
#include "storage/utf8_repair.h"

namespace meritbook::storage {

using models::DataStore;
using models::Error;
using models::Fail;
using models::Ok;
using models::Result;
using models::Shared;
using models::Status;

namespace {

constexpr char kGuardFileName[] = ".htaccess";
constexpr char kGuardFileContent[] = "Deny from all\n";

// UtcStamp gives the current UTC time as "20240315T101500Z", a file-name suffix that sorts
// in time order.
std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// NameTaken: something exists at `path` (a dangling link too), or it cannot be told.
bool NameTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// SaveMeter counts one save in the process's metrics whichever way it ends: as a success,
// with the time it took, once Succeeded is called; as a failure otherwise.
class SaveMeter {
 public:
  SaveMeter() = default;
  ~SaveMeter() {
    if (!succeeded_) base::ProcessMetrics().save_errors.Add();
  }
  SaveMeter(const SaveMeter&) = delete;
  SaveMeter& operator=(const SaveMeter&) = delete;

  // NotASave: what was measured turned out to be no save (a change that, made again on
  // what another instance committed first, writes nothing).
  void NotASave() { succeeded_ = true; }

  void Succeeded() {
    succeeded_ = true;
    base::Metrics& m = base::ProcessMetrics();
    m.saves.Add();
    m.save_seconds.Observe(std::chrono::steady_clock::now() - began_);
  }

 private:
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  bool succeeded_ = false;
};

}  // namespace

// Impl holds the store's private state and steps. It is a member of Store, so its static
// functions reach the store's fields; every function named *Locked expects the caller to
// hold mu_ exclusively, as its REQUIRES tells clang. Unless they name a lock of their own,
// the fields below change only under mu_ too; GUARDED_BY cannot name Store's mu_ from here.
struct Store::Impl {
  // Identity of a file: to recognise an unreadable data file whose content is already kept,
  // and data.json as this store last wrote or read it.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };

  // The content of data.json as written or read: what a session journal names.
  struct Content {
    int64_t size = 0;
    uint32_t crc = 0;
  };

  // Where the session journal stands (session_journal.h).
  enum class Journal {
    kFresh,  // a journal on disk names an older data.json; the next change begins a new one
    kOpen,   // the journal names data.json; session changes are appended to it
    kFold,   // unknown or failed: the next change saves data.json whole
  };

  // What reading data.json found.
  struct FileRead {
    enum Kind { kMissing, kReadable, kUnreadable } kind = kMissing;
    std::string raw;    // kUnreadable: the content to keep
    Error why;          // kUnreadable: why it could not be parsed
    struct stat st {};  // kUnreadable
  };

  // One caller of Update waiting in the queue. The committing caller writes `result` under
  // mu_ and then sets `done` under queue_mu. The condition variable is shared so that the
  // committing caller can wake the waiter after releasing queue_mu (a waiter woken while
  // the lock is held would only block on it again) even if the waiter has returned by then.
  struct Waiter {
    Waiter(const UpdateFn& f, models::AuditLog* a) : fn(f), audit(a) {}
    const UpdateFn& fn;
    models::AuditLog* audit;  // the events `fn` records, if its caller keeps any
    Status result;
    bool done = false;
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  };

  // The unreadable data file last kept, so that a file read again by several failing
  // updates is kept only once.
  std::optional<FileId> kept;
  // An unreadable data file whose content is not kept yet: the next save keeps it before it
  // writes anything, and fails if it cannot.
  std::optional<FileRead> unkept;
  // data.json as this store last wrote it, or read it into the cache; absent when unknown
  // (never written or read, or a save failed part-way). A change that leaves the dataset as
  // it was is not saved while data.json still has this identity.
  std::optional<FileId> ours;
  Content ours_content;  // data.json's content, while `ours` is set
  Journal journal = Journal::kFold;
  int64_t journal_bytes = 0;  // the journal's length, while kOpen
  // Guards the cache pointer alone, so that a Load of a present cache is a pointer copy
  // that neither waits for a running update's save nor holds it up. Writers of the pointer
  // also hold mu_ exclusively, so code holding mu_ may read it directly.
  base::Mutex cache_mu;
  // Updates in arrival order; the one at the front commits for all queued with it.
  base::Mutex queue_mu;
  std::deque<Waiter*> queue GUARDED_BY(queue_mu);
  // The database holding the dataset, if any, and the version the cache is at (guarded by
  // mu_).
  std::shared_ptr<Database> db;
  int64_t version = 0;
  // The last commit found other instances' commits ahead: the next batch is made only in
  // the writers' turn, on what the database holds then, instead of first on the snapshot
  // and then again (see CommitDatabaseLocked).
  bool others_writing = false;
  // The file store's hold on its data directory, taken on the first use of the disk.
  std::optional<DataDirLock> dir_lock;
  // The audit trail: each event with its time in milliseconds, oldest first.
  base::Mutex events_mu;
  std::vector<std::pair<int64_t, models::Event>> events GUARDED_BY(events_mu);
  int64_t next_event_id GUARDED_BY(events_mu) = 1;

  // KeepEvents stamps the events of `logs` with the time and the next ids, and keeps them.
  static void KeepEvents(Store& s, std::span<models::AuditLog* const> logs) {
    Impl& m = *s.impl_;
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const std::string time = base::LocalTimeRFC3339Millis(now_ms);
    base::MutexLock g(m.events_mu);
    for (models::AuditLog* log : logs) {
      if (log == nullptr) continue;
      for (models::Event& e : log->events()) {
        e.ID = m.next_event_id++;
        e.Time = time;
        m.events.emplace_back(now_ms, e);
      }
    }
  }

  static void KeepEventsOf(Store& s, std::span<Waiter* const> applied) {
    std::vector<models::AuditLog*> logs;
    for (Waiter* w : applied) logs.push_back(w->audit);
    KeepEvents(s, logs);
  }

  // HoldDirLocked takes the data directory for this process unless it is held already.
  // A directory that cannot be opened yet holds no data file to guard; it is tried again at
  // the next use. Errors: another process holds it.
  static Status HoldDirLocked(Store& s) REQUIRES(s.mu_) {
    Impl& m = *s.impl_;
    if (m.db || m.dir_lock) return Ok();
    auto lock = LockDataDir(s.data_dir_);
    if (!lock) return Fail(lock.error());
    m.dir_lock = std::move(*lock);
    return Ok();
  }

  // Cached gives the cache pointer without waiting for mu_. cache_mu suffices to read it,
  // as every writer holds both, which the analysis cannot express.
  static Snapshot Cached(Store& s) NO_THREAD_SAFETY_ANALYSIS {
    base::MutexLock g(s.impl_->cache_mu);
    return s.cache_;
  }

  static void SetCacheLocked(Store& s, Snapshot next) REQUIRES(s.mu_) {
    s.mu_.AssertHeld();
    if (next) {
      base::Metrics& metrics = base::ProcessMetrics();
      metrics.dataset_users.Set(static_cast<int64_t>(next->Users.get().size()));
      metrics.dataset_documents.Set(static_cast<int64_t>(next->UserDocs.get().size()));
    }
    {
      base::MutexLock g(s.impl_->cache_mu);
      s.cache_.swap(next);
    }
    // `next` holds the old snapshot now; if nobody else does, it is freed here, outside
    // cache_mu.
  }

  static FileId IdOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }

  // ReadFileLocked examines and reads data.json, parsing it as it comes off the disk. A path
  // that is a directory counts as no file. An unreadable file is remembered as not kept yet.
  // Errors: the path cannot be examined, or the file cannot be opened or read.
  static Result<FileRead::Kind> ReadFileLocked(Store& s, DataStore& out) REQUIRES(s.mu_) {
    Impl& m = *s.impl_;
    if (auto held = HoldDirLocked(s); !held) return Fail(held.error());
    m.unkept.reset();  // whatever was there before is not there now
    m.ours.reset();
    auto st = StatPath(s.data_path_);
    if (!st) return Fail(st.error());
    if (!st->has_value() || S_ISDIR((*st)->st_mode)) return FileRead::kMissing;
    base::ScopedFd fd(::open(s.data_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(models::ErrnoError("open", s.data_path_));
    struct stat fst = **st;
    (void)::fstat(fd.get(), &fst);  // the file read, should the path have been replaced meanwhile
    int read_err = 0;
    Content content;
    auto parsed = models::ParseDataFile([&](char* buf, size_t n) -> std::ptrdiff_t {
      const ssize_t r = base::ReadRetry(fd.get(), buf, n);
      if (r < 0) {
        read_err = errno;
      } else {
        content.size += r;
        content.crc = libdeflate_crc32(content.crc, buf, static_cast<size_t>(r));
      }
      return r;
    });
    if (read_err != 0) return Fail(models::ErrnoError("read", s.data_path_, read_err));
    if (!parsed) {
      auto raw = base::ReadWholeFd(fd.get(), s.data_path_);
      fd.reset();
      if (!raw) return Fail(models::ErrnoError(raw.error()));
      FileRead r;
      r.kind = FileRead::kUnreadable;
      r.raw = std::move(*raw);
      r.why = parsed.error();
      r.st = fst;
      m.unkept = std::move(r);
      return FileRead::kUnreadable;
    }
    fd.reset();
    out = std::move(*parsed);
    if (!out.Users.present()) out.Users = models::UserMap{};
    if (!out.Sessions.present()) out.Sessions = models::SessionMap{};
    if (auto j = ReplayJournalLocked(s, content, out); !j) return Fail(j.error());
    m.ours = IdOf(fst);
    m.ours_content = content;
    base::ProcessMetrics().data_file_bytes.Set(fst.st_size);
    return FileRead::kReadable;
  }

  static std::string JournalPath(const Store& s) {
    return JoinPath({s.data_dir_, kSessionJournalName});
  }

  // ReplayJournalLocked applies the session journal to `d`, just read from a data.json of
  // `content`, and decides how the next session change is stored. Errors: the journal
  // exists but cannot be read (what it holds may end sessions, so it is not skipped).
  static Status ReplayJournalLocked(Store& s, const Content& content, DataStore& d)
      REQUIRES(s.mu_) {
    Impl& m = *s.impl_;
    m.journal = Journal::kFresh;
    m.journal_bytes = 0;
    const std::string path = JournalPath(s);
    auto st = StatPath(path);
    if (!st) return Fail(st.error());
    if (!st->has_value()) return Ok();
    auto text = base::ReadWholeFile(path);
    if (!text) return Fail(models::ErrnoError(text.error()));
    JournalReplay r = ReplaySessionJournal(*text, content.size, content.crc, d);
    switch (r.kind) {
      case JournalReplay::kNone:
        break;
      case JournalReplay::kApplied:
        m.journal = Journal::kOpen;
        m.journal_bytes = static_cast<int64_t>(text->size());
        break;
      case JournalReplay::kStopped:
        // A change cut short by a crash was never acknowledged; the next save folds what
        // came before it into data.json.
        m.journal = Journal::kFold;
        base::Log("session journal " + path + ": " + r.problem + "; " + std::to_string(r.entries) +
                  " changes before it applied");
        break;
    }
    return Ok();
  }

  // JournalLocked stores a change of the sessions alone (`work` made from `b`) as one line
  // of the session journal and makes it the cache. False when the journal cannot take it
  // (too long, or failing): the caller saves data.json whole instead.
  static bool JournalLocked(Store& s, DataStore& work, const DataStore& b) REQUIRES(s.mu_) {
    Impl& m = *s.impl_;
    // Past the data file's own size, folding costs less than the replay it saves.
    constexpr int64_t kMinFoldBytes = 1 << 20;
    if (m.journal == Journal::kFold ||
        m.journal_bytes > std::max(kMinFoldBytes, m.ours_content.size)) {
      return false;
    }
    SaveMeter meter;
    RepairChangedTexts(work, b);
    std::optional<std::string> line = SessionJournalLine(b.Sessions.get(), work.Sessions.get());
    const std::string path = JournalPath(s);
    if (line && m.journal == Journal::kFresh) {
      const std::string head = SessionJournalHeadLine(m.ours_content.size, m.ours_content.crc);
      Status begun = ReplaceFileSync(s.fs_, path, head, kDataFileMode, s.data_dir_);
      if (!begun) {
        m.journal = Journal::kFold;
        base::Log("session journal " + path + " cannot be begun (" + begun.error().message +
                  "); data.json is saved whole instead");
        return false;
      }
      m.journal = Journal::kOpen;
      m.journal_bytes = static_cast<int64_t>(head.size());
    }
    if (line) {
      if (auto a = s.fs_.AppendSync(path, *line); !a) {
        m.journal = Journal::kFold;
        base::Log("session journal " + path + " cannot be written (" + a.error().message +
                  "); data.json is saved whole instead");
        return false;
      }
      m.journal_bytes += static_cast<int64_t>(line->size());
      meter.Succeeded();
    } else {
      meter.NotASave();
    }
    SetCacheLocked(s, std::make_shared<const DataStore>(std::move(work)));
    return true;
  }

  // KeepUnreadableLocked copies the content of an unreadable data file beside it under a
  // name never used before, and logs that name.
  static Status KeepUnreadableLocked(Store& s) REQUIRES(s.mu_) {
    Impl& m = *s.impl_;
    if (!m.unkept) return Ok();
    const FileRead& r = *m.unkept;
    const FileId id = IdOf(r.st);
    if (m.kept != id) {
      const std::string base = s.data_path_ + ".unreadable-" + UtcStamp();
      std::string name = base;
      for (int n = 2; NameTaken(name); ++n) name = base + "-" + std::to_string(n);
      if (auto w = s.fs_.WriteFileSync(name, r.raw, kDataFileMode); !w) {
        (void)RemoveFile(name);
        base::Log("data file " + s.data_path_ + " is unreadable (" + r.why.message +
                  ") and its content could not be kept: " + w.error().message);
        return w;
      }
      m.kept = id;
      base::Log("data file " + s.data_path_ + " is unreadable (" + r.why.message +
                "); its content is kept in " + name);
    }
    m.unkept.reset();
    return Ok();
  }

  // WriteDataLocked renders `d` in the file form straight into `path` (created with mode
  // 0664 or truncated) through a small buffer, and syncs it. Gives the content's size and
  // CRC-32.
  static Result<Content> WriteDataLocked(Store& s, const std::string& path, const DataStore& d)
      REQUIRES(s.mu_) {
    auto file = s.fs_.NewWritableFile(path, kDataFileMode);
    if (!file) return Fail(file.error());
    Status written = Ok();
    Content content;
    models::RenderDataFileTo(d, [&](std::string_view piece) {
      content.size += static_cast<int64_t>(piece.size());
      content.crc = libdeflate_crc32(content.crc, piece.data(), piece.size());
      written = (*file)->Append(piece);
      return written.has_value();
    });
    if (!written) return Fail(written.error());
    if (auto closed = (*file)->Close(); !closed) return Fail(closed.error());
    return content;
  }

  // DirectWriteLocked writes `d` straight over data.json after the rename failed. The old
  // content is first kept in data.json.bak, so that a write failing part-way can be undone;
  // when the old content cannot be kept, data.json is left alone and the rename's error is
  // returned.
  static Status DirectWriteLocked(Store& s, const DataStore& d, const Error& rename_err)
      REQUIRES(s.mu_) {
    const std::string backup = s.data_path_ + ".bak";
    std::optional<std::string> old;  // what to put back if the write fails
    if (FileExists(backup)) {
      // Left by an earlier failed write: it holds the last complete content, while
      // data.json may be torn. Keep it as it is.
      auto b = base::ReadWholeFile(backup);
      if (!b) return Fail(rename_err);
      old = std::move(*b);
    } else {
      auto st = StatPath(s.data_path_);
      if (!st) return Fail(rename_err);
      if (st->has_value()) {
        if (S_ISDIR((*st)->st_mode)) return Fail(rename_err);
        auto cur = base::ReadWholeFile(s.data_path_);
        if (!cur) return Fail(rename_err);
        if (auto w = s.fs_.WriteFileSync(backup, *cur, kDataFileMode); !w) {
          (void)RemoveFile(backup);
          return Fail(rename_err);
        }
        old = std::move(*cur);
      }
    }
    auto w = WriteDataLocked(s, s.data_path_, d);
    if (w) {
      (void)s.fs_.SyncDir(s.data_dir_);
      (void)RemoveFile(backup);
      return Ok();
    }
    if (old) {
      if (s.fs_.WriteFileSync(s.data_path_, *old, kDataFileMode)) {
        (void)RemoveFile(backup);
      } else {
        base::Log("data file " + s.data_path_ +
                  " may be incomplete; its previous content is kept in " + backup);
      }
    }
    return Fail(w.error());
  }

  // SaveLocked writes `d` as data.json (temporary file, fsync, rename, fsync of the
  // directory) and then makes it the cache. On failure `d` and the cache are unchanged.
  // With `base`, the dataset `d` was made from, texts of the collections that differ from
  // it are cleaned of invalid UTF-8 before they become the cache, so that the cache holds
  // what the file reads back as.
  static Status SaveLocked(Store& s, DataStore& d, const DataStore* base = nullptr)
      REQUIRES(s.mu_) {
    s.mu_.AssertHeld();
    Impl& m = *s.impl_;
    SaveMeter meter;
    if (auto mk = MkdirAll(s.data_dir_, kDirMode); !mk) return mk;
    if (auto held = HoldDirLocked(s); !held) return held;
    if (!DirWriteTest(s.data_dir_)) {
      return Fail(Error::Internal("data dir not writable: " + s.data_dir_));
    }
    // An unreadable data file is written over only once its content is kept.
    if (auto k = KeepUnreadableLocked(s); !k) return k;
    // From here data.json may change; until the save succeeds it is not known to be ours,
    // nor is the session journal known to name it.
    m.ours.reset();
    m.journal = Journal::kFold;
    const std::string tmp = s.data_path_ + ".tmp";
    auto content = WriteDataLocked(s, tmp, d);
    if (!content) {
      (void)RemoveFile(tmp);
      return Fail(content.error());
    }
    // The rename keeps the inode, size and modification time: this is data.json's identity.
    auto written = StatPath(tmp);
    if (auto r = s.fs_.Rename(tmp, s.data_path_); !r) {
      Status direct = DirectWriteLocked(s, d, r.error());
      (void)RemoveFile(tmp);
      if (!direct) return direct;
      written = StatPath(s.data_path_);
    } else {
      if (auto sync = s.fs_.SyncDir(s.data_dir_); !sync) return sync;
      (void)RemoveFile(s.data_path_ + ".bak");  // data.json is whole again
    }
    if (written && written->has_value()) {
      m.ours = IdOf(**written);
      m.ours_content = *content;
      // data.json now holds every session. The journal is older; it goes, now that the
      // rename is synced, so that it can never be taken for a later data.json of the same
      // content (a second install of the demo dataset, say). Should the removal be lost in
      // a crash, its head still names the content it was begun for.
      m.journal = Journal::kFresh;
      m.journal_bytes = 0;
      (void)RemoveFile(JournalPath(s));
      // `base` names the parameter here, hence the full name.
      meritbook::base::ProcessMetrics().data_file_bytes.Set((*written)->st_size);
    }
    if (base != nullptr) RepairChangedTexts(d, *base);
    SetCacheLocked(s, std::make_shared<const DataStore>(std::move(d)));
    meter.Succeeded();
    return Ok();
  }

  // LoadLocked gives the dataset an update starts from: the cache, or what the file holds
  // (cached then), or the demo dataset (cached only when there is no file).
  static Result<Snapshot> LoadLocked(Store& s) REQUIRES(s.mu_) {
    if (s.cache_) return s.cache_;
    if (s.impl_->db) return LoadDatabaseLocked(s);
    DataStore d;
    auto kind = ReadFileLocked(s, d);
    if (!kind) return Fail(kind.error());
    switch (*kind) {
      case FileRead::kReadable:
        SetCacheLocked(s, std::make_shared<const DataStore>(std::move(d)));
        return s.cache_;
      case FileRead::kUnreadable:
        return std::make_shared<const DataStore>(portfolio::SeedData());
      case FileRead::kMissing:
        break;
    }
    SetCacheLocked(s, std::make_shared<const DataStore>(portfolio::SeedData()));
    return s.cache_;
  }

  // FillDefaults makes present the collections that a loaded dataset always has, as a read
  // of data.json does.
  static void FillDefaults(DataStore& d) {
    if (!d.Users.present()) d.Users = models::UserMap{};
    if (!d.Sessions.present()) d.Sessions = models::SessionMap{};
    if (!d.Ext.present()) d.Ext = std::vector<models::ExtRow>{};
  }

  static void SetVersionedLocked(Store& s, DataStore d, int64_t version) REQUIRES(s.mu_) {
    FillDefaults(d);
    s.impl_->version = version;
    SetCacheLocked(s, std::make_shared<const DataStore>(std::move(d)));
  }

  // LoadDatabaseLocked reads the database into the cache; a database never written gets
  // the demo dataset first, as a missing data file does.
  static Result<Snapshot> LoadDatabaseLocked(Store& s) REQUIRES(s.mu_) {
    Database& db = *s.impl_->db;
    auto loaded = db.LoadAll();
    if (!loaded) return Fail(loaded.error());
    if (loaded->version == 0) {
      auto seeded = db.Replace(portfolio::SeedData(), 0);
      if (!seeded) return Fail(seeded.error());
      loaded = db.LoadAll();
      if (!loaded) return Fail(loaded.error());
    }
    SetVersionedLocked(s, std::move(loaded->data), loaded->version);
    return s.cache_;
  }

  // Settle gives `work` the handle of `base` back when the change left the value as it was:
  // equal to the base's value, or still empty where the base had none, since taking a
  // collection for writing makes it present and must not make a missing one appear. Only a
  // collection that was cloned is compared, once per group and without copying it.
  template <class T>
  static void Settle(Shared<T>& work, const Shared<T>& base) {
    if (work.same(base)) return;
    const bool as_before =
        base.present() ? work.present() && work.get() == base.get() : work.get().empty();
    if (as_before) work = base;
  }

  static void SettleAll(DataStore& d, const DataStore& base) {
    Settle(d.UserDocTypes, base.UserDocTypes);
    Settle(d.Users, base.Users);
    Settle(d.UserDocs, base.UserDocs);
    Settle(d.Faqs, base.Faqs);
    Settle(d.Ext, base.Ext);
    Settle(d.Sessions, base.Sessions);
  }

  // SessionsAloneChanged: of `d`, made from `base`, only the sessions may differ.
  static bool SessionsAloneChanged(const DataStore& d, const DataStore& base) {
    return d.NextTypeID == base.NextTypeID && d.NextDocID == base.NextDocID &&
           d.NextFaqID == base.NextFaqID && d.UserDocTypes.same(base.UserDocTypes) &&
           d.Users.same(base.Users) && d.UserDocs.same(base.UserDocs) && d.Faqs.same(base.Faqs) &&
           d.Ext.same(base.Ext) && d.Sessions.present() == base.Sessions.present();
  }

  // Unchanged: `d` is `base` as it was, every collection still shared with it.
  static bool Unchanged(const DataStore& d, const DataStore& base) {
    return SessionsAloneChanged(d, base) && d.Sessions.same(base.Sessions);
  }

  // FileIsOursLocked: data.json is still the file this store last wrote or read.
  static bool FileIsOursLocked(Store& s) REQUIRES(s.mu_) {
    if (!s.impl_->ours) return false;
    auto st = StatPath(s.data_path_);
    return st && st->has_value() && IdOf(**st) == *s.impl_->ours;
  }

  static Status Run(Waiter& w, DataStore& d) {
    if (w.audit != nullptr) w.audit->Clear();  // only the last run's events describe the change
    try {
      return w.fn(d);
    } catch (const std::exception& e) {
      return Fail(Error::Internal(std::string("update failed: ") + e.what()));
    }
  }

  // Rebuild applies the functions of `applied` again, in order, to a fresh copy of `base`,
  // dropping any that fails this time, until all of them succeed on one copy.
  static DataStore Rebuild(const DataStore& base, std::vector<Waiter*>& applied) {
    for (;;) {
      DataStore work = base;
      auto failed = applied.end();
      for (auto it = applied.begin(); it != applied.end(); ++it) {
        (*it)->result = Run(**it, work);
        if (!(*it)->result) {
          failed = it;
          break;
        }
      }
      if (failed == applied.end()) return work;
      applied.erase(failed);
    }
  }

  // ApplyBatch applies the functions of `batch` in order to one working copy of `b`, leaving
  // each waiter its result and `applied` the ones that succeeded. A function that fails
  // leaves nothing behind: its partial changes are dropped by starting again from `b` with
  // the functions that succeeded before it (no copy per function, which for the large
  // collections would cost more than the rare failure).
  static DataStore ApplyBatch(const DataStore& b, std::span<Waiter* const> batch,
                              std::vector<Waiter*>& applied) {
    DataStore work = b;  // shares every collection until a function changes it
    applied.clear();
    for (Waiter* w : batch) {
      const bool clean = Unchanged(work, b);
      w->result = Run(*w, work);
      if (w->result) {
        applied.push_back(w);
      } else if (clean) {
        work = b;  // nothing to redo: the functions before it changed nothing
      } else {
        work = Rebuild(b, applied);
      }
    }
    if (!applied.empty()) SettleAll(work, b);
    return work;
  }

  // CommitLocked applies the functions of `batch` (the front of the queue) to one working
  // copy and saves it once. On a database, updates queued meanwhile may join the batch.
  static void CommitLocked(Store& s, std::vector<Waiter*>& batch) REQUIRES(s.mu_) {
    s.mu_.AssertHeld();
    auto base = LoadLocked(s);
    if (!base) {
      for (Waiter* w : batch) w->result = Fail(base.error());
      return;
    }
    if (s.impl_->db) return CommitDatabaseLocked(s, batch, *base, true);
    const DataStore& b = **base;
    std::vector<Waiter*> applied;
    DataStore work = ApplyBatch(b, batch, applied);
    if (applied.empty()) return;
    // A dataset left as it was needs no save, unless data.json is not what we wrote.
    const bool ours = FileIsOursLocked(s);
    if (Unchanged(work, b) && ours) return;
    if (ours && SessionsAloneChanged(work, b) && JournalLocked(s, work, b)) {
      KeepEventsOf(s, applied);
      return;
    }
    Status saved = SaveLocked(s, work, &b);
    if (!saved) {
      for (Waiter* w : applied) w->result = saved;
      return;
    }
    KeepEventsOf(s, applied);
  }

  // CommitDatabaseLocked writes the batch's change in one transaction. When another
  // instance committed first, the database catches the snapshot up inside that transaction
  // and the functions run again on it, so nothing they did is lost and ids taken from the
  // counters stay unique. While others are writing too (the last commit found theirs
  // ahead), the functions run only there, once: running them first on a snapshot that is
  // about to be stale would double the work that other writers wait for.
  //
  // `batch` is the front of the queue; with `may_grow`, when the functions run only in the
  // writers' turn, the updates queued while this one waited for that turn join it there
  // (the queue's next ones, in order), so that one commit carries all of them.
  static void CommitDatabaseLocked(Store& s, std::vector<Waiter*>& batch, Snapshot base,
                                   bool may_grow) REQUIRES(s.mu_) {
    const DataStore& b = *base;
    std::vector<Waiter*> applied;
    std::optional<DataStore> work;
    if (!s.impl_->others_writing) {
      work = ApplyBatch(b, batch, applied);
      if (applied.empty() || Unchanged(*work, b)) return;
      // The database keeps valid UTF-8 alone, as data.json reads back.
      RepairChangedTexts(*work, b);
    }
    std::optional<DataStore> current;  // the dataset in the writers' turn, when made there
    DataStore rebased;
    bool writes = true;
    auto rebase = [&](const DataStore& now) -> const DataStore* {
      if (!work && may_grow) {
        Impl& m = *s.impl_;
        base::MutexLock g(m.queue_mu);
        batch.insert(batch.end(), m.queue.begin() + static_cast<ptrdiff_t>(batch.size()),
                     m.queue.end());
      }
      current = now;
      rebased = ApplyBatch(*current, batch, applied);
      writes = !applied.empty() && !Unchanged(rebased, *current);
      if (!writes) return nullptr;
      RepairChangedTexts(rebased, *current);
      return &rebased;
    };
    SaveMeter meter;
    const int64_t from = s.impl_->version;
    auto committed = s.impl_->db->Commit(b, work ? &*work : nullptr, from, rebase);
    if (!committed) {
      if (committed.error().code == models::ErrorCode::kInvalidArgument && applied.size() > 1) {
        // A text the database refuses (a NUL byte) came from one of the functions: commit
        // them one at a time, so that only its caller gets the refusal.
        for (Waiter* w : applied) {
          std::vector<Waiter*> one{w};
          CommitDatabaseLocked(s, one, s.cache_, false);
        }
        return;
      }
      // When the functions never ran (the transaction failed before its turn), every
      // caller gets the failure.
      if (!work && !current) applied.assign(batch.begin(), batch.end());
      for (Waiter* w : applied) w->result = Fail(committed.error());
      return;
    }
    s.impl_->others_writing = *committed > from + (writes ? 1 : 0);
    if (!writes) {
      meter.NotASave();
      SetVersionedLocked(s, std::move(*current), *committed);
      return;
    }
    meter.Succeeded();
    KeepEventsOf(s, applied);
    SetVersionedLocked(s, current ? std::move(rebased) : std::move(*work), *committed);
  }

  static models::StorageDiag DiagLocked(const Store& s) REQUIRES_SHARED(s.mu_) {
    models::StorageDiag d;
    d.Dir = s.data_dir_;
    d.File = s.data_path_;
    d.WriteTestOK = DirWriteTest(s.data_dir_);
    d.FileExists = FileExists(s.data_path_);
    d.FileWritable = d.FileExists ? IsWritable(s.data_path_) : d.WriteTestOK;
    d.DirWritable = IsWritable(s.data_dir_);
    d.OK = d.WriteTestOK && (d.FileExists || d.FileWritable);
    return d;
  }
};

Store::Store(std::string_view data_dir, FileSystem& fs)
    : data_dir_(CleanPath(data_dir)),
      data_path_(JoinPath({data_dir_, "data.json"})),
      fs_(fs),
      impl_(std::make_shared<Impl>()) {}

Store::Store(std::string_view data_dir, std::shared_ptr<Database> db)
    : Store(data_dir, RealFileSystem()) {
  impl_->db = std::move(db);
  impl_->db->Watch([this] { (void)Refresh(); });
}

Store::~Store() {
  if (impl_->db) impl_->db->Unwatch();
}

Status Store::Refresh() {
  if (!impl_->db) return Ok();
  Snapshot base;
  int64_t version = 0;
  {
    base::WriterLock lock(mu_);
    if (!cache_) {
      // The first read, in the background as the instance starts or the database returns.
      auto loaded = Impl::LoadDatabaseLocked(*this);
      if (!loaded) return Fail(loaded.error());
      return Ok();
    }
    base = cache_;
    version = impl_->version;
  }
  // The database is read without the lock, so that updates (and the views that run one)
  // never wait for this round trip; what it read is kept only if no commit came first.
  DataStore d = *base;
  auto v = impl_->db->CatchUp(d, version);
  if (!v) return Fail(v.error());
  if (*v == version) return Ok();
  base::WriterLock lock(mu_);
  if (impl_->version == version) Impl::SetVersionedLocked(*this, std::move(d), *v);
  return Ok();
}

Status Store::Claim() {
  if (impl_->db) return Ok();
  base::WriterLock lock(mu_);
  (void)MkdirAll(data_dir_, kDirMode);  // a directory it cannot make is the first save's error
  return Impl::HoldDirLocked(*this);
}

Result<Snapshot> Store::Load() {
  if (Snapshot snap = Impl::Cached(*this)) return snap;
  base::WriterLock lock(mu_);
  if (cache_) return cache_;
  if (impl_->db) return Impl::LoadDatabaseLocked(*this);
  DataStore d;
  auto kind = Impl::ReadFileLocked(*this, d);
  if (!kind) return Fail(kind.error());
  if (*kind == Impl::FileRead::kReadable) {
    if (!d.Ext.present()) d.Ext = std::vector<models::ExtRow>{};
    Impl::SetCacheLocked(*this, std::make_shared<const DataStore>(std::move(d)));
    return cache_;
  }
  // No file, or an unreadable one: the demo dataset, served from memory if the save fails.
  DataStore demo = portfolio::SeedData();
  (void)Impl::SaveLocked(*this, demo);
  if (!cache_) Impl::SetCacheLocked(*this, std::make_shared<const DataStore>(std::move(demo)));
  return cache_;
}

Status Store::Update(const UpdateFn& fn, models::AuditLog* audit) {
  Impl& m = *impl_;
  Impl::Waiter self(fn, audit);
  base::MutexLock queue_lock(m.queue_mu);
  m.queue.push_back(&self);
  while (!self.done && m.queue.front() != &self) queue_lock.Wait(*self.cv);
  if (self.done) return std::move(self.result);

  // At the front: commit for every update queued so far. Later arrivals queue behind.
  queue_lock.Unlock();
  std::vector<Impl::Waiter*> batch;
  {
    base::WriterLock lock(mu_);
    queue_lock.Lock();
    batch.assign(m.queue.begin(), m.queue.end());
    queue_lock.Unlock();
    try {
      Impl::CommitLocked(*this, batch);
    } catch (const std::exception& e) {
      // Nobody may be left waiting for an answer that will never come.
      for (Impl::Waiter* w : batch) {
        w->result = Fail(Error::Internal(std::string("update failed: ") + e.what()));
      }
    }
  }
  std::vector<std::shared_ptr<std::condition_variable>> wake;
  wake.reserve(batch.size());
  queue_lock.Lock();
  for (Impl::Waiter* w : batch) {
    m.queue.pop_front();  // the batch is the front of the queue, in order
    if (w != &self) {
      w->done = true;
      wake.push_back(w->cv);
    }
  }
  if (!m.queue.empty()) wake.push_back(m.queue.front()->cv);
  queue_lock.Unlock();
  for (const auto& cv : wake) cv->notify_one();
  return std::move(self.result);
}

Status Store::Record(models::AuditLog& audit) {
  models::AuditLog* logs[] = {&audit};
  Impl::KeepEvents(*this, logs);
  return Ok();
}

Result<EventPage> Store::Events(const EventFilter& f, int64_t start, int64_t count) {
  Impl& m = *impl_;
  EventPage page;
  base::MutexLock g(m.events_mu);
  for (auto it = m.events.rbegin(); it != m.events.rend(); ++it) {
    if (!EventMatches(f, it->second, it->first)) continue;
    if (page.total >= start && page.total - start < count) page.events.push_back(it->second);
    ++page.total;
  }
  return page;
}

size_t QueuedUpdates(Store& s) {
  base::MutexLock g(s.impl_->queue_mu);
  return s.impl_->queue.size();
}

models::StorageDiag Store::Diag() {
  if (impl_->db) return impl_->db->Diag();
  base::ReaderLock lock(mu_);
  return Impl::DiagLocked(*this);
}

InstallReport Store::Install() {
  base::WriterLock lock(mu_);
  InstallReport report;
  if (impl_->db) {
    DataStore demo = portfolio::SeedData();
    auto written = impl_->db->Replace(demo);
    if (!written) {
      report.error = written.error();
      return report;
    }
    report.steps.push_back("database initialized with the demo dataset");
    Impl::SetVersionedLocked(*this, std::move(demo), **written);
    models::StorageDiag diag = impl_->db->Diag();
    report.ok = diag.OK;
    report.storage = std::move(diag);
    return report;
  }
  if (auto m = MkdirAll(data_dir_, kDirMode); !m) {
    report.error = m.error();
    return report;
  }
  report.steps.push_back("mkdir data: " + data_dir_);
  (void)WriteSmallFile(JoinPath({data_dir_, kGuardFileName}), kGuardFileContent, kProbeFileMode);
  // The demo dataset replaces whatever the file held, but an unreadable file not seen yet
  // is still kept by the save, as everywhere else.
  if (!cache_) {
    DataStore ignored;
    (void)Impl::ReadFileLocked(*this, ignored);
  }
  DataStore demo = portfolio::SeedData();
  if (auto s = Impl::SaveLocked(*this, demo); !s) {
    report.error = s.error();
    return report;
  }
  report.steps.push_back("data.json initialized");
  models::StorageDiag diag = Impl::DiagLocked(*this);
  report.ok = diag.OK;
  report.storage = std::move(diag);
  return report;
}

}  // namespace meritbook::storage
