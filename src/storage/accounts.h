// accounts.h: where the local accounts live, apart from the dataset: accounts.json in the
// data directory (mode 0600, replaced whole like data.json) on the file store, the table
// "accounts" on PostgreSQL. Both sit behind AccountStore, so that the sign-in and the
// command line treat them alike.
//
//   std::unique_ptr<storage::AccountStore> accounts = storage::OpenFileAccounts(data_dir);
//   models::Result<std::optional<models::Account>> a = accounts->Find("ivanov");
//   models::Status s = accounts->Change([&](models::AccountMap& all) -> models::Status {
//     all["ivanov"].Disabled = 1;
//     return models::Ok();
//   });
//
// Thread-safety: every method may be called from any thread; changes by other processes (the
// command line beside a running server) are ordered by a lock each change takes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/error.h"
#include "models/records.h"
#include "storage/database.h"
#include "storage/store.h"

namespace meritbook::storage {

// AccountsFn changes the accounts in place; its error aborts the change (nothing is saved).
using AccountsFn = std::function<models::Status(models::AccountMap&)>;

// AccountStore keeps the local accounts.
class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Find gives the account whose login name is exactly `login`, or none; it reads what
  // another process changed since. Errors: the accounts cannot be read.
  virtual models::Result<std::optional<models::Account>> Find(std::string_view login) = 0;

  // All gives every account by login name. Errors: as Find.
  virtual models::Result<models::AccountMap> All() = 0;

  // Change runs `fn` on the current accounts under a lock that other processes changing
  // them take too, and saves what it changed before returning. Errors: `fn`'s own, a
  // read or save failure.
  virtual models::Status Change(const AccountsFn& fn) = 0;

  // ChangedElsewhere tells, cheaply, whether something other than this object changed the
  // accounts since the last call (the first call says yes). Always false where the
  // accounts are read afresh at every look-up (PostgreSQL).
  virtual bool ChangedElsewhere() = 0;
};

// kAccountFileName: the file of the local accounts in the data directory.
inline constexpr char kAccountFileName[] = "accounts.json";

// OpenFileAccounts keeps the accounts in `<data_dir>/accounts.json`, written through `fs`
// (temporary file, fsync, rename, directory fsync) under an exclusive flock of
// `<data_dir>/accounts.lock`. A missing file holds no accounts; a change creates the data
// directory when it is missing.
std::unique_ptr<AccountStore> OpenFileAccounts(std::string_view data_dir,
                                               FileSystem& fs = RealFileSystem());

// OpenDatabaseAccounts keeps the accounts in `db`'s table of accounts.
std::unique_ptr<AccountStore> OpenDatabaseAccounts(std::shared_ptr<Database> db);

}  // namespace meritbook::storage
