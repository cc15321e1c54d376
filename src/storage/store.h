// store.h: the Store, single owner of the dataset in this process, kept in data.json or in a
// PostgreSQL database (postgres.h).
//
// Readers get an immutable shared snapshot; writers run a read-modify-write function on a
// private working copy under the store's exclusive lock, and the change is stored before
// Update returns: on the file store written to a temporary file, fsynced, renamed over
// data.json, directory fsynced; on a database committed in one transaction. Only the collections a
// change touches are copied (see models::Shared).
//
// A change of the sessions alone (a sign-in, a logout, a session's recorded use) is not
// worth rewriting data.json: the file store appends it to the session journal beside it
// (session_journal.h), synced, and folds the journal into data.json at its next full save.
//
// Updates that arrive while another is saving wait in a queue; the first of them then
// applies all queued functions in order to one working copy and saves once for all (group
// commit), and each caller gets its own function's error or the shared save's error. An
// update that leaves the dataset as it was writes nothing, as long as data.json is still the
// file this store last wrote or read (same inode, size and modification time). A collection
// taken for writing (`mut()`) but left equal to what it was counts as unchanged, and one
// that was absent and is still empty stays absent (written as null): only adding to a
// missing collection makes it appear.
//
//   models::Result<Snapshot> snap = store.Load();
//   if (!snap) return models::Fail(snap.error());  // the caller's reply follows its code
//   for (const auto& d : (*snap)->UserDocs.get()) ...
//
//   models::Status s = store.Update([&](models::DataStore& d) -> models::Status {
//     d.UserDocs.mut().push_back(doc);
//     return models::Ok();
//   });
//
// Thread-safety: every method may be called from any thread. The lock is not re-entrant:
// an update function must not call back into the same store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "models/audit.h"
#include "models/error.h"
#include "models/records.h"
#include "storage/database.h"
#include "storage/events.h"

namespace meritbook::storage {

// Snapshot is an immutable view of the whole dataset; keep it as long as needed.
using Snapshot = std::shared_ptr<const models::DataStore>;

// UpdateFn changes the working copy in place; an error aborts its change (nothing of it is
// saved) and is returned by Update unchanged. The working copy may already hold the changes
// of updates queued before it. When a function queued before it in the same group fails,
// the group is rebuilt from the stored dataset by calling the functions that had succeeded
// again: so a function may be called more than once, and what it leaves for its caller
// must come from its last call (set captured results, never accumulate or move from them).
using UpdateFn = std::function<models::Status(models::DataStore&)>;

// InstallReport: what Install did, step by step. `error` is set when it failed: before the
// data directory existed (`steps` is then empty) or when the save failed. `storage` (the
// diagnosis afterwards) is set when it succeeded, and `ok` tells whether that found the
// storage healthy.
struct InstallReport {
  std::vector<std::string> steps;
  bool ok = false;
  std::optional<models::Error> error;
  std::optional<models::StorageDiag> storage;
};

// WritableFile is a file being written in pieces. Destroying it unclosed closes it
// without syncing.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Append writes the next piece. Errors: "write <path>: ...".
  virtual models::Status Append(std::string_view data) = 0;
  // Close fsyncs and closes the file. Errors: "fsync <path>: ...", "close <path>: ...".
  virtual models::Status Close() = 0;
};

// FileSystem is the narrow seam through which the store touches the disk, so tests can
// inject failing writes, renames or a full disk. The default (`RealFileSystem()`) uses POSIX.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // WriteFileSync creates or truncates `path` with `mode` (before umask), writes `data`,
  // fsyncs and closes it.
  virtual models::Status WriteFileSync(const std::string& path, std::string_view data,
                                       unsigned mode) = 0;
  // NewWritableFile creates or truncates `path` with `mode` (before umask) for writing in
  // pieces; the data file is written this way. The default gathers the pieces and hands
  // them to WriteFileSync at Close, so a test double need only override WriteFileSync.
  // Errors: "open <path>: ...".
  virtual models::Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                        unsigned mode);
  // AppendSync appends `data` to the existing file `path` and syncs its data. When that
  // fails, the file is cut back to its former length where it can be, so that a later
  // append does not follow a torn piece. The default uses POSIX. Errors: "open <path>:
  // ...", "write <path>: ...", "fdatasync <path>: ...".
  virtual models::Status AppendSync(const std::string& path, std::string_view data);
  virtual models::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual models::Status SyncDir(const std::string& dir) = 0;
};
FileSystem& RealFileSystem();

// Store owns the dataset of one data directory: create one per directory and share it. Once
// loaded it serves its cache, so what another writer puts in data.json is not seen. The
// document list keeps its own indexes (portfolio/doc_index.h).
//
// Given a Database, the store keeps the dataset there instead of in data.json: each change
// is one transaction writing the rows it changed, committed before Update returns; a change
// made on a snapshot that another instance has overtaken first catches up and runs its
// functions again; and what other instances commit reaches the snapshot in the background.
// Until the database has been read once, Load fails with kUnavailable.
class Store {
 public:
  // Store cleans `data_dir` lexically and derives data.json's path. Touches nothing on disk.
  explicit Store(std::string_view data_dir, FileSystem& fs = RealFileSystem());
  // Store keeps the dataset in `db`; `data_dir` is used for nothing else here.
  Store(std::string_view data_dir, std::shared_ptr<Database> db);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Claim takes the data directory for this process now (creating it when it can), as the
  // store otherwise does on its first use of the disk: while this store lives, a store of
  // another process on the directory fails with "another meritbook process is using <dir>"
  // (data_dir_lock.h), and so does this one when another process came first. Stores of one
  // process share the hold. Does nothing with a database; waits for a running save.
  models::Status Claim() EXCLUDES(mu_);

  // Load returns the current dataset. On first use it reads data.json, or creates it from
  // the demo dataset (kept beside the old content when that content is unreadable).
  // Errors: the data file exists but cannot be read or examined, or another process holds
  // the data directory (see Claim). Takes the lock.
  models::Result<Snapshot> Load() EXCLUDES(mu_);

  // Update runs `fn` on a working copy under the exclusive lock and saves the result before
  // returning, together with the updates queued beside it (see UpdateFn). After the group's
  // functions ran, a collection equal to the stored one is the stored one again, and an
  // absent collection left empty is absent again. Nothing is written when the dataset is
  // then as it was and data.json is unchanged on disk. Errors: `fn`'s own error (returned
  // unchanged, nothing of it saved), a read error of the data file, or the save's error
  // ("data dir not writable: <dir>", ...). An exception thrown by `fn` becomes its error.
  // Must not be called from an update function (it would wait for itself).
  //
  // With `audit`, the events `fn` records there (models::AuditLog, started again on each run
  // of `fn`) are stamped with the time and ids and stored with the change; none when the
  // change is not stored.
  models::Status Update(const UpdateFn& fn, models::AuditLog* audit = nullptr) EXCLUDES(mu_);

  // Record stores the events of a change kept outside the dataset (the local accounts).
  models::Status Record(models::AuditLog& audit) EXCLUDES(mu_);

  // Events gives the page of `count` events from the `start`th (0: the newest) among those
  // `f` selects, newest first, and how many it selects.
  models::Result<EventPage> Events(const EventFilter& f, int64_t start, int64_t count)
      EXCLUDES(mu_);

  // TrimEvents removes the events stored before `before_ms` (milliseconds since the Unix
  // epoch); gives how many.
  models::Result<size_t> TrimEvents(int64_t before_ms) EXCLUDES(mu_);

  // Refresh brings the snapshot up to what the database holds, reading it whole the first
  // time; without a database it does nothing. Takes the lock, but not while it reads.
  models::Status Refresh() EXCLUDES(mu_);

  // Diag reports whether the data directory and file can be used (creates a missing data
  // directory as a side effect), or the database. Waits for a running save of data.json.
  models::StorageDiag Diag() EXCLUDES(mu_);

  // Install creates the data directory and writes the demo dataset over data.json and the
  // cache; the report says how far it got and why it stopped. Takes the lock exclusively.
  InstallReport Install() EXCLUDES(mu_);

  const std::string& data_dir() const { return data_dir_; }
  const std::string& data_path() const { return data_path_; }

 private:
  struct Impl;
  friend size_t QueuedUpdates(Store& s);  // store_internal.h
  base::SharedMutex mu_;
  std::string data_dir_;
  std::string data_path_;
  Snapshot cache_ GUARDED_BY(mu_);  // null until the first successful load
  std::shared_ptr<Impl> impl_;      // private state: the back end, the queue of updates, ...
};

// CleanPath cleans a path lexically: collapses "//", drops ".", resolves ".." against the
// element before it, drops ".." right after the root, keeps leading ".." of relative paths,
// drops a trailing "/" (except the root). "" becomes ".".
std::string CleanPath(std::string_view p);

// JoinPath joins elements with "/", skipping empty ones, and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace meritbook::storage
