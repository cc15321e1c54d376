// database.h: a database that holds the dataset in place of data.json, shared by several
// server instances. The Store still serves every read from its in-memory snapshot; the
// database writes each change, orders the changes of all instances by a version number,
// and tells each instance what the others committed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/error.h"
#include "models/records.h"
#include "storage/events.h"

namespace meritbook::storage {

// Versioned is the dataset as of one version of the database.
struct Versioned {
  models::DataStore data;
  int64_t version = 0;
};

// Database is implemented by the PostgreSQL store (postgres.h). Errors: kUnavailable when
// the database cannot be reached and the change certainly did not commit, kInternal when a
// statement fails, kOutcomeUnknown (Commit and Replace) when the answer to COMMIT was lost
// and whether it committed could not be found out in time.
// Thread-safety: every method may be called from any thread.
class Database {
 public:
  virtual ~Database() = default;

  // LoadAll reads the whole dataset, collections absent in it left absent.
  virtual models::Result<Versioned> LoadAll() = 0;

  // CatchUp applies to `d`, the dataset at `version`, what other writers committed since,
  // and returns the version `d` is then at (`version` itself when nothing changed).
  virtual models::Result<int64_t> CatchUp(models::DataStore& d, int64_t version) = 0;

  // Rebase is asked, when other writers committed after the version a change was made
  // on (or when no change was made beforehand), for the change made on `current`, the
  // dataset at the version now current. It returns what to write in place of the first
  // working copy, or null when the change then writes nothing.
  using Rebase = std::function<const models::DataStore*(const models::DataStore& current)>;

  // Commit writes in one transaction what `work` changes against `base`, the dataset at
  // `version`: only the rows that differ. Writers queue on the database one at a time; one
  // that finds another writer committed after `version` catches up in the same
  // transaction, where no one else can commit, and writes what `rebase` makes of the
  // change, so a writer that keeps losing the race is never starved. With `work` null the
  // change is made only then, by `rebase`, on the dataset as it is in that turn: a writer
  // that expects to find others' commits ahead makes its change once instead of twice.
  // A transaction the database undoes to settle a conflict runs once more, `rebase`
  // included. Returns the version once the transaction has committed: a new one, or the
  // one `current` is at when the change writes nothing. `events` (read once `rebase` has
  // run, which may make them anew) go into the table of the audit trail in the same
  // transaction.
  virtual models::Result<int64_t> Commit(const models::DataStore& base,
                                         const models::DataStore* work, int64_t version,
                                         const Rebase& rebase,
                                         const std::vector<models::Event>& events) = 0;

  // Replace writes `d` over whatever the database holds, in one transaction, and returns
  // the new version. With `only_at`, it writes nothing (and returns nothing) unless the
  // database is still at that version: so that of several instances finding a database
  // never written, one alone fills it.
  virtual models::Result<std::optional<int64_t>> Replace(
      const models::DataStore& d, std::optional<int64_t> only_at = std::nullopt) = 0;

  // IsEmpty tells whether the database holds no dataset yet (no user, document, type, FAQ
  // entry, extension row or session).
  virtual models::Result<bool> IsEmpty() = 0;

  // Diag reports on the database in the members of the storage report (see the README).
  virtual models::StorageDiag Diag() = 0;

  // Watch starts calling `changed` from a thread of its own whenever another writer may
  // have committed: on a notification, after a reconnection, and periodically in case a
  // notification was missed. Unwatch stops it and waits for a running call to return.
  virtual void Watch(std::function<void()> changed) = 0;
  virtual void Unwatch() = 0;

  // The local accounts live beside the dataset, in a table of their own: no version, no
  // change log, never part of LoadAll, Replace or IsEmpty.
  //
  // LoadAccounts reads the accounts by login name: all of them, or only `login`'s.
  virtual models::Result<models::AccountMap> LoadAccounts(std::optional<std::string> login) = 0;
  // ChangeAccounts runs `fn` on all accounts in one transaction holding the table's lock,
  // so changes of several processes never overwrite one another, and writes the rows it
  // changed. `fn` runs once more on the accounts read again when the database undoes the
  // transaction to settle a conflict. Errors: `fn`'s own (nothing written), the database's.
  virtual models::Status ChangeAccounts(
      const std::function<models::Status(models::AccountMap&)>& fn) = 0;
  // AccountsSeen gives, while Watch's watcher listens, a number that changes whenever the
  // accounts may have changed (each ChangeAccounts, of any process, notifies the others);
  // none when it does not, and accounts read before cannot be trusted.
  virtual std::optional<uint64_t> AccountsSeen() = 0;

  // The audit trail (events.h), in a table of its own beside the dataset.
  //
  // AddEvents stores the events, stamped already, of a change kept outside the dataset (the
  // local accounts), in a transaction of their own.
  virtual models::Status AddEvents(const std::vector<models::Event>& events) = 0;
  // Events searches them: the page from the `start`th of those `f` selects, newest first.
  virtual models::Result<EventPage> Events(const EventFilter& f, int64_t start, int64_t count) = 0;
  // TrimEvents removes the events stored before `before_ms`; gives how many.
  virtual models::Result<size_t> TrimEvents(int64_t before_ms) = 0;
};

}  // namespace meritbook::storage
