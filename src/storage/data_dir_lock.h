// data_dir_lock.h: one process at a time on a data directory of the file store.
//
// The file store keeps data.json in memory and rewrites it whole after every change, so two
// processes on one directory would each write over the other's changes. The store takes an
// exclusive flock(2) on the data directory itself the first time it touches the disk and
// holds it for its lifetime; a second process gets an error instead. The kernel drops the
// lock when the process ends, however it ends, so a restart after a crash finds it free.
//
//   auto lock = storage::LockDataDir(dir);
//   if (!lock) return Fail(lock.error());  // "another meritbook process is using <dir>"
//
// Within one process every store (and every caller) on the same directory shares one hold.
// Thread-safety: LockDataDir may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/error.h"

namespace meritbook::storage {

// DataDirLock is a share of this process's hold on one data directory; the lock goes when
// the last share does.
class DataDirLock {
 public:
  struct Hold;  // data_dir_lock.cc
  explicit DataDirLock(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}

 private:
  std::shared_ptr<Hold> hold_;
};

// LockDataDir locks the data directory `dir` for this process. Returns nothing when `dir`
// cannot be opened (it does not exist yet, or may not be read): there is no data file of
// this directory to guard then. Errors: another process holds the directory ("another
// meritbook process is using <dir>"; code kInternal).
models::Result<std::optional<DataDirLock>> LockDataDir(const std::string& dir);

}  // namespace meritbook::storage
