// data_file.h: the file back end, data.json in one data directory. Private to storage.
//
// Each save writes the whole dataset to a temporary file, fsyncs it, renames it over
// data.json and fsyncs the directory; when the rename fails, data.json is written in place
// with its old content kept in data.json.bak until the write is whole. A data file that
// cannot be parsed is never written over before its content is kept beside it. A change of
// the sessions alone goes to the session journal instead (session_journal.h). The data
// directory is held for this process alone (data_dir_lock.h) from the first use of the disk.
//
// Every disk write goes through the FileSystem seam (store.h), so tests can fail any step.
//
// Thread-safety: every method may be called from any thread; one lock orders them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "storage/backend.h"
#include "storage/data_dir_lock.h"
#include "storage/event_file.h"

namespace meritbook::storage {

class DataFile : public Backend {
 public:
  // DataFile keeps the dataset in `path` inside `dir`, both clean. Touches nothing on disk.
  DataFile(std::string dir, std::string path, FileSystem& fs);

  // Claim creates the data directory when it can and takes it (see Store::Claim).
  models::Status Claim() override EXCLUDES(mu_);
  bool Shared() const override { return false; }
  // Open reads data.json. When there is none, or it is unreadable, it gives the demo
  // dataset: for a read saved first (and served from memory should the save fail), for an
  // update unsaved (its save follows), kept only when there was no file.
  models::Result<Opened> Open(Purpose why) override EXCLUDES(mu_);
  // Complete: a read of data.json already makes its collections present.
  void Complete(models::DataStore&) const override {}
  // CatchUp: nobody else writes data.json.
  models::Result<int64_t> CatchUp(models::DataStore&, int64_t version) override { return version; }
  // SkipsUnchanged: data.json is still the file this back end last wrote or read (same
  // inode, size and modification time); otherwise an unchanged dataset is written again.
  bool SkipsUnchanged() override EXCLUDES(mu_);
  // Commit appends a change of the sessions alone to the session journal, while data.json
  // is the file last written or read and the journal takes it; it saves data.json whole
  // otherwise. `work` is needed (this back end never asks `rebase`).
  //
  // The change's events go to the event file (event_file.h) first, as a batch naming what
  // the change leaves on disk, and the batch is settled once the change is stored or has
  // failed; a change without events first writes the settling that the last batch still
  // owes, so that no stored change ever follows a batch unsettled on disk.
  models::Result<int64_t> Commit(const models::DataStore& base, models::DataStore* work,
                                 int64_t version, const Rebase& rebase,
                                 std::vector<models::Event>& events) override EXCLUDES(mu_);
  // Install creates the data directory with its guard file and saves `demo`.
  std::optional<int64_t> Install(const models::DataStore& demo, bool served,
                                 InstallReport& report) override EXCLUDES(mu_);
  // Diag probes the data directory and file (creating a missing directory).
  models::StorageDiag Diag() override EXCLUDES(mu_);
  // The audit trail, in the event file beside data.json. Events of a change kept outside
  // the dataset are settled at once: nothing on disk tells whether that change landed.
  models::Status AddEvents(std::vector<models::Event>& events) override EXCLUDES(mu_);
  models::Result<EventPage> Events(const EventFilter& f, int64_t start, int64_t count) override
      EXCLUDES(mu_);
  models::Result<size_t> TrimEvents(int64_t before_ms) override EXCLUDES(mu_);
  void Watch(std::function<void()>) override {}
  void Unwatch() override {}

 private:
  // Identity of a file: to recognise an unreadable data file whose content is already kept,
  // and data.json as this back end last wrote or read it.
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
    models::Error why;  // kUnreadable: why it could not be parsed
    struct stat st {};  // kUnreadable
  };

  static FileId IdOf(const struct stat& st);
  std::string JournalPath() const;

  models::Status HoldDirLocked() REQUIRES(mu_);
  models::Result<FileRead::Kind> ReadFileLocked(models::DataStore& out) REQUIRES(mu_);
  models::Status ReplayJournalLocked(const Content& content, models::DataStore& d) REQUIRES(mu_);
  bool JournalLocked(models::DataStore& work, const models::DataStore& b,
                     std::vector<models::Event>& events) REQUIRES(mu_);
  models::Status KeepUnreadableLocked() REQUIRES(mu_);
  models::Result<Content> WriteDataLocked(const std::string& path, const models::DataStore& d)
      REQUIRES(mu_);
  models::Status DirectWriteLocked(const models::DataStore& d, const models::Error& rename_err)
      REQUIRES(mu_);
  models::Status SaveLocked(const models::DataStore& d,
                            std::vector<models::Event>* events = nullptr) REQUIRES(mu_);
  // EventsLocked opens the event file on first use, settling what a crash left unsettled
  // against what data.json and the journal hold now.
  models::Result<EventFile*> EventsLocked() REQUIRES(mu_);
  // BeginEventsLocked appends `events` as a batch whose change leaves `lands_as` on disk, or,
  // with none, writes the settling the last batch owes. Errors: the event file's.
  models::Status BeginEventsLocked(std::vector<models::Event>* events, const std::string& lands_as)
      REQUIRES(mu_);
  // LandedLocked: the stored state named `lands_as` is what data.json and the journal hold.
  bool LandedLocked(std::string_view lands_as) REQUIRES(mu_);
  bool FileIsOursLocked() REQUIRES(mu_);
  models::StorageDiag DiagLocked() REQUIRES_SHARED(mu_);

  const std::string dir_;
  const std::string path_;
  FileSystem& fs_;
  base::SharedMutex mu_;
  // The unreadable data file last kept, so that a file read again by several failing
  // updates is kept only once.
  std::optional<FileId> kept_ GUARDED_BY(mu_);
  // An unreadable data file whose content is not kept yet: the next save keeps it before it
  // writes anything, and fails if it cannot.
  std::optional<FileRead> unkept_ GUARDED_BY(mu_);
  // data.json as this back end last wrote it, or read it; absent when unknown (never
  // written or read, or a save failed part-way). A change that leaves the dataset as it was
  // is not saved while data.json still has this identity.
  std::optional<FileId> ours_ GUARDED_BY(mu_);
  Content ours_content_ GUARDED_BY(mu_);  // data.json's content, while `ours_` is set
  Journal journal_ GUARDED_BY(mu_) = Journal::kFold;
  int64_t journal_bytes_ GUARDED_BY(mu_) = 0;  // the journal's length, while kOpen
  // The hold on the data directory, taken on the first use of the disk.
  std::optional<DataDirLock> dir_lock_ GUARDED_BY(mu_);
  // The audit trail, opened on first use; never closed while the back end lives.
  std::unique_ptr<EventFile> events_ GUARDED_BY(mu_);
  // Changes stored so far: the version of what data.json and the journal hold.
  int64_t version_ GUARDED_BY(mu_) = 0;
};

}  // namespace meritbook::storage
