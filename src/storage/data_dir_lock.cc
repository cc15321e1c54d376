#include "storage/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/posix.h"

namespace meritbook::storage {

// Hold keeps the locked directory open; closing it releases the lock.
struct DataDirLock::Hold {
  using Key = std::pair<dev_t, ino_t>;
  Hold(base::ScopedFd d, Key k) : fd(std::move(d)), key(k) {}
  ~Hold();
  base::ScopedFd fd;
  Key key;
};

namespace {

// The directories this process holds, by identity (two paths may name one directory, and a
// second open description of it would be refused by the first's flock).
std::mutex registry_mu;
std::map<DataDirLock::Hold::Key, std::weak_ptr<DataDirLock::Hold>>& Registry() {
  static auto* held = new std::map<DataDirLock::Hold::Key, std::weak_ptr<DataDirLock::Hold>>;
  return *held;
}

}  // namespace

DataDirLock::Hold::~Hold() {
  std::lock_guard g(registry_mu);
  fd.reset();  // releases the lock before the entry goes, so the next hold can take it
  Registry().erase(key);
}

models::Result<std::optional<DataDirLock>> LockDataDir(const std::string& dir) {
  base::ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const DataDirLock::Hold::Key key{st.st_dev, st.st_ino};
  std::unique_lock g(registry_mu);
  for (auto it = Registry().find(key); it != Registry().end(); it = Registry().find(key)) {
    if (std::shared_ptr<DataDirLock::Hold> held = it->second.lock()) return DataDirLock(held);
    // The last share is going: its destructor closes the directory and drops the entry.
    g.unlock();
    std::this_thread::yield();
    g.lock();
  }
  if (base::RetryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) {
      return models::Fail(models::Error::Internal(
          "another meritbook process is using " + dir +
          " (the data directory of the file store is locked while a server or a "
          "command-line tool has it open)"));
    }
    return std::nullopt;  // a file system without locks: nothing to be had
  }
  auto held = std::make_shared<DataDirLock::Hold>(std::move(fd), key);
  Registry()[key] = held;
  return DataDirLock(std::move(held));
}

}  // namespace meritbook::storage
