// backend.h: where the Store keeps the dataset, seen from the Store. Private to storage.
//
// The Store owns the snapshot readers share and the queue of updates with its group commit
// (store.h); a Backend stores what the group's functions made and gives back what is
// stored. Two back ends implement it: the data file (data_file.h: data.json and its session
// journal in one data directory, one process at a time) and a database shared by several
// instances (NewDatabaseBackend, over database.h).
//
// Every dataset a back end gives, and every change it stores, carries a version number: the
// database orders the changes of all instances by it, and the data file, written by this
// process alone, counts its own saves.
//
// Thread-safety: the Store calls Open, Complete, SkipsUnchanged, Commit and Install under its
// exclusive lock, the others without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "models/error.h"
#include "models/records.h"
#include "storage/database.h"
#include "storage/store.h"

namespace meritbook::storage {

class Backend {
 public:
  virtual ~Backend() = default;

  // Opened: the dataset a store starts from, at `version`. With `keep` false it serves the
  // update it was opened for only, and the next use opens the back end again.
  struct Opened {
    models::DataStore data;
    int64_t version = 0;
    bool keep = true;
  };
  // Purpose: what the store opens the back end for.
  enum class Purpose {
    kServe,   // a read: what is opened is served from now on
    kUpdate,  // an update, whose own save follows at once
  };

  // Claim takes for this process what no other process may use beside it while the store
  // lives (see Store::Claim).
  virtual models::Status Claim() = 0;

  // Shared: other processes change what this back end holds, and Watch tells when.
  virtual bool Shared() const = 0;

  // Open gives the dataset stored, or the demo dataset when nothing is stored yet.
  virtual models::Result<Opened> Open(Purpose why) = 0;

  // Complete makes present in `d`, about to be served, the collections that every dataset
  // from this back end has.
  virtual void Complete(models::DataStore& d) const = 0;

  // CatchUp: as Database::CatchUp.
  virtual models::Result<int64_t> CatchUp(models::DataStore& d, int64_t version) = 0;

  // SkipsUnchanged: a change that leaves the dataset as it was needs no write now.
  virtual bool SkipsUnchanged() = 0;

  // Rebase: as Database::Rebase; what it gives may still be repaired by Commit.
  using Rebase = std::function<models::DataStore*(const models::DataStore& current)>;

  // Commit stores what `work` changes against `base`, the dataset at `version`, as
  // Database::Commit does, and returns the version it is then at. `*work` and what `rebase`
  // gives are left as they read back (utf8_repair.h): that is what the store serves next.
  // `events`, the audit trail's events of the change (stamped; `rebase` makes them anew
  // with the change), are stored with it: never a change without its events. A success is
  // the one point where the change is stored. Errors: as Database::Commit's;
  // kInvalidArgument refuses a text of the change, which the store then commits one
  // function at a time.
  virtual models::Result<int64_t> Commit(const models::DataStore& base, models::DataStore* work,
                                         int64_t version, const Rebase& rebase,
                                         std::vector<models::Event>& events) = 0;

  // Install stores `demo` over whatever is stored and adds its steps to `report`; it returns
  // the version then, or nothing once it has set `report.error`. `served`: the store
  // already serves a dataset from this back end.
  virtual std::optional<int64_t> Install(const models::DataStore& demo, bool served,
                                         InstallReport& report) = 0;

  // Diag reports whether the storage can be used. Called without the store's lock.
  virtual models::StorageDiag Diag() = 0;

  // The audit trail: as Database's AddEvents, Events and TrimEvents.
  virtual models::Status AddEvents(std::vector<models::Event>& events) = 0;
  virtual models::Result<EventPage> Events(const EventFilter& f, int64_t start, int64_t count) = 0;
  virtual models::Result<size_t> TrimEvents(int64_t before_ms) = 0;

  // Watch and Unwatch: as Database's, for a shared back end; nothing otherwise.
  virtual void Watch(std::function<void()> changed) = 0;
  virtual void Unwatch() = 0;
};

// NewDatabaseBackend keeps the dataset in `db`.
std::unique_ptr<Backend> NewDatabaseBackend(std::shared_ptr<Database> db);

// SessionsAloneChanged: of `d`, made from `base`, only the sessions may differ.
bool SessionsAloneChanged(const models::DataStore& d, const models::DataStore& base);

// Unchanged: `d` is `base` as it was, every collection still shared with it.
bool Unchanged(const models::DataStore& d, const models::DataStore& base);

// SaveMeter counts one save in the process's metrics whichever way it ends: as a success,
// with the time it took, once Succeeded is called; as a failure otherwise.
class SaveMeter {
 public:
  SaveMeter() = default;
  ~SaveMeter();
  SaveMeter(const SaveMeter&) = delete;
  SaveMeter& operator=(const SaveMeter&) = delete;

  // NotASave: what was measured turned out to be no save (a change that, made again on
  // what another instance committed first, writes nothing).
  void NotASave() { succeeded_ = true; }

  void Succeeded();

 private:
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  bool succeeded_ = false;
};

}  // namespace meritbook::storage
