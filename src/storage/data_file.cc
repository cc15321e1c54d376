#include "storage/data_file.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/posix.h"
#include "models/codec.h"
#include "portfolio/seed.h"
#include "storage/session_journal.h"
#include "storage/store_internal.h"
#include "storage/utf8_repair.h"

namespace meritbook::storage {

using models::DataStore;
using models::Error;
using models::Fail;
using models::Ok;
using models::Result;
using models::Status;

namespace {

constexpr char kGuardFileName[] = ".htaccess";
constexpr char kGuardFileContent[] = "Deny from all\n";

// What a batch of events names as the state its change leaves: data.json whole ("data"
// with its size and CRC-32), or the session journal after it reaching past the change's
// line ("journal", the same, and the journal's length then), or a change kept outside the
// dataset.
constexpr char kLandsOutside[] = "outside";

std::string LandsAs(std::string_view where, int64_t size, uint32_t crc) {
  return std::string(where) + " " + std::to_string(size) + " " + std::to_string(crc);
}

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

}  // namespace

DataFile::DataFile(std::string dir, std::string path, FileSystem& fs)
    : dir_(std::move(dir)), path_(std::move(path)), fs_(fs) {}

Status DataFile::Claim() {
  base::WriterLock lock(mu_);
  (void)MkdirAll(dir_, kDirMode);  // a directory it cannot make is the first save's error
  return HoldDirLocked();
}

Result<Backend::Opened> DataFile::Open(Purpose why) {
  base::WriterLock lock(mu_);
  DataStore d;
  auto kind = ReadFileLocked(d);
  if (!kind) return Fail(kind.error());
  if (*kind == FileRead::kReadable) {
    if (why == Purpose::kServe && !d.Ext.present()) d.Ext = std::vector<models::ExtRow>{};
    return Opened{std::move(d), version_, true};
  }
  DataStore demo = portfolio::SeedData();
  if (why == Purpose::kUpdate) {
    // The update's save follows; an unreadable file is read (and kept) again by the next
    // use should that save not happen.
    return Opened{std::move(demo), version_, *kind == FileRead::kMissing};
  }
  // Served from memory if the save fails.
  if (SaveLocked(demo)) ++version_;
  return Opened{std::move(demo), version_, true};
}

bool DataFile::SkipsUnchanged() {
  base::WriterLock lock(mu_);
  return FileIsOursLocked();
}

Result<int64_t> DataFile::Commit(const DataStore& base, DataStore* work, int64_t version,
                                 const Rebase& rebase, std::vector<models::Event>& events) {
  base::WriterLock lock(mu_);
  if (work == nullptr) {
    // Nobody else writes: the change is made on `base`.
    work = rebase(base);
    if (work == nullptr) return version;
  }
  if (FileIsOursLocked() && SessionsAloneChanged(*work, base) &&
      JournalLocked(*work, base, events)) {
    version_ = version + 1;
    return version_;
  }
  if (auto saved = SaveLocked(*work, &events); !saved) return Fail(saved.error());
  // The file holds what was written; the texts it changed read back repaired, and that is
  // what is served from now on.
  RepairChangedTexts(*work, base);
  version_ = version + 1;
  return version_;
}

std::optional<int64_t> DataFile::Install(const DataStore& demo, bool served,
                                         InstallReport& report) {
  base::WriterLock lock(mu_);
  if (auto m = MkdirAll(dir_, kDirMode); !m) {
    report.error = m.error();
    return std::nullopt;
  }
  report.steps.push_back("mkdir data: " + dir_);
  (void)WriteSmallFile(JoinPath({dir_, kGuardFileName}), kGuardFileContent, kProbeFileMode);
  // The demo dataset replaces whatever the file held, but an unreadable file not seen yet
  // is still kept by the save, as everywhere else.
  if (!served) {
    DataStore ignored;
    (void)ReadFileLocked(ignored);
  }
  if (auto s = SaveLocked(demo); !s) {
    report.error = s.error();
    return std::nullopt;
  }
  report.steps.push_back("data.json initialized");
  return ++version_;
}

Result<EventFile*> DataFile::EventsLocked() {
  if (!events_) {
    auto f = EventFile::Open(JoinPath({dir_, kEventFileName}), dir_, fs_,
                             [this](std::string_view lands_as)
                                 NO_THREAD_SAFETY_ANALYSIS { return LandedLocked(lands_as); });
    if (!f) return Fail(f.error());
    events_ = std::move(*f);
  }
  return events_.get();
}

bool DataFile::LandedLocked(std::string_view lands_as) {
  if (lands_as == kLandsOutside) return true;
  if (!ours_) return false;
  if (lands_as == LandsAs("data", ours_content_.size, ours_content_.crc)) return true;
  // A journal line landed when the journal, naming this data.json, reaches past it.
  const std::string journal = LandsAs("journal", ours_content_.size, ours_content_.crc) + " ";
  if (journal_ != Journal::kOpen || !lands_as.starts_with(journal)) return false;
  const std::string_view length = lands_as.substr(journal.size());
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  return ec == std::errc() && end == length.data() + length.size() && journal_bytes_ >= n;
}

Status DataFile::BeginEventsLocked(std::vector<models::Event>* events,
                                   const std::string& lands_as) {
  auto ev = EventsLocked();
  if (!ev) return Fail(ev.error());
  if (events == nullptr || events->empty()) return (*ev)->Flush();
  return (*ev)->Append(*events, lands_as);
}

Status DataFile::AddEvents(std::vector<models::Event>& events) {
  base::WriterLock lock(mu_);
  auto ev = EventsLocked();
  if (!ev) return Fail(ev.error());
  if (auto a = (*ev)->Append(events, kLandsOutside); !a) return a;
  (*ev)->Settle(true);
  return Ok();
}

Result<EventPage> DataFile::Events(const EventFilter& f, int64_t start, int64_t count) {
  EventFile* ev = nullptr;
  {
    base::WriterLock lock(mu_);
    auto opened = EventsLocked();
    if (!opened) return Fail(opened.error());
    ev = *opened;
  }
  return ev->Search(f, start, count);  // the event file has its own lock
}

Result<size_t> DataFile::TrimEvents(int64_t before_ms) {
  base::WriterLock lock(mu_);
  auto ev = EventsLocked();
  if (!ev) return Fail(ev.error());
  return (*ev)->Trim(before_ms);
}

models::StorageDiag DataFile::Diag() {
  base::ReaderLock lock(mu_);
  return DiagLocked();
}

DataFile::FileId DataFile::IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

std::string DataFile::JournalPath() const { return JoinPath({dir_, kSessionJournalName}); }

// HoldDirLocked takes the data directory for this process unless it is held already. A
// directory that cannot be opened yet holds no data file to guard; it is tried again at the
// next use. Errors: another process holds it.
Status DataFile::HoldDirLocked() {
  if (dir_lock_) return Ok();
  auto lock = LockDataDir(dir_);
  if (!lock) return Fail(lock.error());
  dir_lock_ = std::move(*lock);
  return Ok();
}

// ReadFileLocked examines and reads data.json, parsing it as it comes off the disk. A path
// that is a directory counts as no file. An unreadable file is remembered as not kept yet.
// Errors: the path cannot be examined, or the file cannot be opened or read.
Result<DataFile::FileRead::Kind> DataFile::ReadFileLocked(DataStore& out) {
  if (auto held = HoldDirLocked(); !held) return Fail(held.error());
  unkept_.reset();  // whatever was there before is not there now
  ours_.reset();
  auto st = StatPath(path_);
  if (!st) return Fail(st.error());
  if (!st->has_value() || S_ISDIR((*st)->st_mode)) return FileRead::kMissing;
  base::ScopedFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(models::ErrnoError("open", path_));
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
  if (read_err != 0) return Fail(models::ErrnoError("read", path_, read_err));
  if (!parsed) {
    auto raw = base::ReadWholeFd(fd.get(), path_);
    fd.reset();
    if (!raw) return Fail(models::ErrnoError(raw.error()));
    FileRead r;
    r.kind = FileRead::kUnreadable;
    r.raw = std::move(*raw);
    r.why = parsed.error();
    r.st = fst;
    unkept_ = std::move(r);
    return FileRead::kUnreadable;
  }
  fd.reset();
  out = std::move(*parsed);
  if (!out.Users.present()) out.Users = models::UserMap{};
  if (!out.Sessions.present()) out.Sessions = models::SessionMap{};
  if (auto j = ReplayJournalLocked(content, out); !j) return Fail(j.error());
  ours_ = IdOf(fst);
  ours_content_ = content;
  base::ProcessMetrics().data_file_bytes.Set(fst.st_size);
  // What a crash left of the audit trail is settled against the files just read.
  if (auto ev = EventsLocked(); !ev) return Fail(ev.error());
  return FileRead::kReadable;
}

// ReplayJournalLocked applies the session journal to `d`, just read from a data.json of
// `content`, and decides how the next session change is stored. Errors: the journal exists
// but cannot be read (what it holds may end sessions, so it is not skipped).
Status DataFile::ReplayJournalLocked(const Content& content, DataStore& d) {
  journal_ = Journal::kFresh;
  journal_bytes_ = 0;
  const std::string path = JournalPath();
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
      journal_ = Journal::kOpen;
      journal_bytes_ = static_cast<int64_t>(text->size());
      break;
    case JournalReplay::kStopped:
      // A change cut short by a crash was never acknowledged; the next save folds what came
      // before it into data.json.
      journal_ = Journal::kFold;
      base::Log("session journal " + path + ": " + r.problem + "; " + std::to_string(r.entries) +
                " changes before it applied");
      break;
  }
  return Ok();
}

// JournalLocked stores a change of the sessions alone (`work` made from `b`) as one line of
// the session journal. False when the journal cannot take it (too long, or failing): the
// caller saves data.json whole instead.
bool DataFile::JournalLocked(DataStore& work, const DataStore& b,
                             std::vector<models::Event>& events) {
  // Past the data file's own size, folding costs less than the replay it saves.
  constexpr int64_t kMinFoldBytes = 1 << 20;
  if (journal_ == Journal::kFold || journal_bytes_ > std::max(kMinFoldBytes, ours_content_.size)) {
    return false;
  }
  SaveMeter meter;
  RepairChangedTexts(work, b);
  std::optional<std::string> line = SessionJournalLine(b.Sessions.get(), work.Sessions.get());
  const std::string path = JournalPath();
  if (line && journal_ == Journal::kFresh) {
    const std::string head = SessionJournalHeadLine(ours_content_.size, ours_content_.crc);
    Status begun = ReplaceFileSync(fs_, path, head, kDataFileMode, dir_);
    if (!begun) {
      journal_ = Journal::kFold;
      base::Log("session journal " + path + " cannot be begun (" + begun.error().message +
                "); data.json is saved whole instead");
      return false;
    }
    journal_ = Journal::kOpen;
    journal_bytes_ = static_cast<int64_t>(head.size());
  }
  if (line) {
    const std::string lands_as =
        LandsAs("journal", ours_content_.size, ours_content_.crc) + " " +
        std::to_string(journal_bytes_ + static_cast<int64_t>(line->size()));
    // A failing event file fails the full save too, which then reports it.
    if (!BeginEventsLocked(&events, lands_as)) return false;
    if (auto a = fs_.AppendSync(path, *line); !a) {
      if (!events.empty()) events_->Settle(false);
      journal_ = Journal::kFold;
      base::Log("session journal " + path + " cannot be written (" + a.error().message +
                "); data.json is saved whole instead");
      return false;
    }
    if (!events.empty()) events_->Settle(true);
    journal_bytes_ += static_cast<int64_t>(line->size());
    meter.Succeeded();
  } else {
    meter.NotASave();
  }
  return true;
}

// KeepUnreadableLocked copies the content of an unreadable data file beside it under a name
// never used before, and logs that name.
Status DataFile::KeepUnreadableLocked() {
  if (!unkept_) return Ok();
  const FileRead& r = *unkept_;
  const FileId id = IdOf(r.st);
  if (kept_ != id) {
    const std::string base = path_ + ".unreadable-" + UtcStamp();
    std::string name = base;
    for (int n = 2; NameTaken(name); ++n) name = base + "-" + std::to_string(n);
    if (auto w = fs_.WriteFileSync(name, r.raw, kDataFileMode); !w) {
      (void)RemoveFile(name);
      base::Log("data file " + path_ + " is unreadable (" + r.why.message +
                ") and its content could not be kept: " + w.error().message);
      return w;
    }
    kept_ = id;
    base::Log("data file " + path_ + " is unreadable (" + r.why.message +
              "); its content is kept in " + name);
  }
  unkept_.reset();
  return Ok();
}

// WriteDataLocked renders `d` in the file form straight into `path` (created with mode 0664
// or truncated) through a small buffer, and syncs it. Gives the content's size and CRC-32.
Result<DataFile::Content> DataFile::WriteDataLocked(const std::string& path, const DataStore& d) {
  auto file = fs_.NewWritableFile(path, kDataFileMode);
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
Status DataFile::DirectWriteLocked(const DataStore& d, const Error& rename_err) {
  const std::string backup = path_ + ".bak";
  std::optional<std::string> old;  // what to put back if the write fails
  if (FileExists(backup)) {
    // Left by an earlier failed write: it holds the last complete content, while data.json
    // may be torn. Keep it as it is.
    auto b = base::ReadWholeFile(backup);
    if (!b) return Fail(rename_err);
    old = std::move(*b);
  } else {
    auto st = StatPath(path_);
    if (!st) return Fail(rename_err);
    if (st->has_value()) {
      if (S_ISDIR((*st)->st_mode)) return Fail(rename_err);
      auto cur = base::ReadWholeFile(path_);
      if (!cur) return Fail(rename_err);
      if (auto w = fs_.WriteFileSync(backup, *cur, kDataFileMode); !w) {
        (void)RemoveFile(backup);
        return Fail(rename_err);
      }
      old = std::move(*cur);
    }
  }
  auto w = WriteDataLocked(path_, d);
  if (w) {
    (void)fs_.SyncDir(dir_);
    (void)RemoveFile(backup);
    return Ok();
  }
  if (old) {
    if (fs_.WriteFileSync(path_, *old, kDataFileMode)) {
      (void)RemoveFile(backup);
    } else {
      base::Log("data file " + path_ + " may be incomplete; its previous content is kept in " +
                backup);
    }
  }
  return Fail(w.error());
}

// SaveLocked writes `d` as data.json (temporary file, fsync, rename, fsync of the
// directory).
Status DataFile::SaveLocked(const DataStore& d, std::vector<models::Event>* events) {
  SaveMeter meter;
  if (auto mk = MkdirAll(dir_, kDirMode); !mk) return mk;
  if (auto held = HoldDirLocked(); !held) return held;
  if (!DirWriteTest(dir_)) return Fail(Error::Internal("data dir not writable: " + dir_));
  // An unreadable data file is written over only once its content is kept.
  if (auto k = KeepUnreadableLocked(); !k) return k;
  // From here data.json may change; until the save succeeds it is not known to be ours, nor
  // is the session journal known to name it.
  ours_.reset();
  journal_ = Journal::kFold;
  const std::string tmp = path_ + ".tmp";
  auto content = WriteDataLocked(tmp, d);
  if (!content) {
    (void)RemoveFile(tmp);
    return Fail(content.error());
  }
  // The events go first, naming the content about to replace data.json.
  const bool batch = events != nullptr && !events->empty();
  if (auto e = BeginEventsLocked(events, LandsAs("data", content->size, content->crc)); !e) {
    (void)RemoveFile(tmp);
    return e;
  }
  // Settles the batch as the save ends: stored only if it succeeds.
  struct Settling {
    EventFile* file;
    bool stored = false;
    ~Settling() {
      if (file != nullptr) file->Settle(stored);
    }
  } settling{batch ? events_.get() : nullptr};
  // The rename keeps the inode, size and modification time: this is data.json's identity.
  auto written = StatPath(tmp);
  if (auto r = fs_.Rename(tmp, path_); !r) {
    Status direct = DirectWriteLocked(d, r.error());
    (void)RemoveFile(tmp);
    if (!direct) return direct;
    written = StatPath(path_);
  } else {
    if (auto sync = fs_.SyncDir(dir_); !sync) return sync;
    (void)RemoveFile(path_ + ".bak");  // data.json is whole again
  }
  if (written && written->has_value()) {
    ours_ = IdOf(**written);
    ours_content_ = *content;
    // data.json now holds every session. The journal is older; it goes, now that the rename
    // is synced, so that it can never be taken for a later data.json of the same content (a
    // second install of the demo dataset, say). Should the removal be lost in a crash, its
    // head still names the content it was begun for.
    journal_ = Journal::kFresh;
    journal_bytes_ = 0;
    (void)RemoveFile(JournalPath());
    base::ProcessMetrics().data_file_bytes.Set((*written)->st_size);
  }
  settling.stored = true;
  meter.Succeeded();
  return Ok();
}

// FileIsOursLocked: data.json is still the file this back end last wrote or read.
bool DataFile::FileIsOursLocked() {
  if (!ours_) return false;
  auto st = StatPath(path_);
  return st && st->has_value() && IdOf(**st) == *ours_;
}

models::StorageDiag DataFile::DiagLocked() {
  models::StorageDiag d;
  d.Dir = dir_;
  d.File = path_;
  d.WriteTestOK = DirWriteTest(dir_);
  d.FileExists = FileExists(path_);
  d.FileWritable = d.FileExists ? IsWritable(path_) : d.WriteTestOK;
  d.DirWritable = IsWritable(dir_);
  d.OK = d.WriteTestOK && (d.FileExists || d.FileWritable);
  return d;
}

}  // namespace meritbook::storage
