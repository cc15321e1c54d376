#include "storage/store.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/metrics.h"
#include "base/thread_annotations.h"
#include "base/time_format.h"
#include "portfolio/seed.h"
#include "storage/backend.h"
#include "storage/data_file.h"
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

// Impl holds the store's private state and steps. It is a member of Store, so its static
// functions reach the store's fields; every function named *Locked expects the caller to
// hold mu_ exclusively, as its REQUIRES tells clang. Unless they name a lock of their own,
// the fields below change only under mu_ too; GUARDED_BY cannot name Store's mu_ from here.
struct Store::Impl {
  explicit Impl(std::unique_ptr<Backend> b) : backend(std::move(b)) {}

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

  // Where the dataset is kept: data.json or a database.
  const std::unique_ptr<Backend> backend;
  // Guards the cache pointer alone, so that a Load of a present cache is a pointer copy
  // that neither waits for a running update's save nor holds it up. Writers of the pointer
  // also hold mu_ exclusively, so code holding mu_ may read it directly.
  base::Mutex cache_mu;
  // Updates in arrival order; the one at the front commits for all queued with it.
  base::Mutex queue_mu;
  std::deque<Waiter*> queue GUARDED_BY(queue_mu);
  // The version the cache is at (guarded by mu_).
  int64_t version = 0;
  // The last commit found other instances' commits ahead: the next batch is made only in
  // the writers' turn, on what the back end holds then, instead of first on the snapshot
  // and then again (see CommitLocked).
  bool others_writing = false;
  // EventsOf gathers the events that the functions of `applied` recorded in their last run,
  // stamped with the time now (the time of the change), their texts valid UTF-8 as the
  // dataset's read back.
  static std::vector<models::Event> EventsOf(std::span<Waiter* const> applied) {
    std::vector<models::AuditLog*> logs;
    for (Waiter* w : applied) logs.push_back(w->audit);
    return Stamped(logs);
  }

  static std::vector<models::Event> Stamped(std::span<models::AuditLog* const> logs) {
    std::vector<models::Event> out;
    std::string time;
    for (models::AuditLog* log : logs) {
      if (log == nullptr) continue;
      for (const models::Event& e : log->events()) {
        if (time.empty()) {
          time =
              base::LocalTimeRFC3339Millis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
        }
        models::Event& x = out.emplace_back(e);
        x.Time = time;
        RepairEventTexts(x);
      }
    }
    return out;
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

  static void SetVersionedLocked(Store& s, DataStore d, int64_t version) REQUIRES(s.mu_) {
    s.impl_->backend->Complete(d);
    s.impl_->version = version;
    SetCacheLocked(s, std::make_shared<const DataStore>(std::move(d)));
  }

  // OpenLocked opens the back end for `why`: the dataset it gives becomes the cache, unless
  // it serves this update alone.
  static Result<Snapshot> OpenLocked(Store& s, Backend::Purpose why) REQUIRES(s.mu_) {
    auto opened = s.impl_->backend->Open(why);
    if (!opened) return Fail(opened.error());
    if (!opened->keep) return std::make_shared<const DataStore>(std::move(opened->data));
    SetVersionedLocked(s, std::move(opened->data), opened->version);
    return s.cache_;
  }

  // LoadLocked gives the dataset an update starts from: the cache, or what the back end
  // gives for an update.
  static Result<Snapshot> LoadLocked(Store& s) REQUIRES(s.mu_) {
    if (s.cache_) return s.cache_;
    return OpenLocked(s, Backend::Purpose::kUpdate);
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
  // copy and has the back end store it once.
  static void CommitLocked(Store& s, std::vector<Waiter*>& batch) REQUIRES(s.mu_) {
    s.mu_.AssertHeld();
    auto base = LoadLocked(s);
    if (!base) {
      for (Waiter* w : batch) w->result = Fail(base.error());
      return;
    }
    CommitBatchLocked(s, batch, *base, true);
  }

  // CommitBatchLocked stores the batch's change. When another instance committed first,
  // the database catches the snapshot up inside its transaction and the functions run
  // again on it, so nothing they did is lost and ids taken from the counters stay unique.
  // While others are writing too (the last commit found theirs ahead), the functions run
  // only there, once: running them first on a snapshot that is about to be stale would
  // double the work that other writers wait for.
  //
  // `batch` is the front of the queue; with `may_grow`, when the functions run only in the
  // writers' turn, the updates queued while this one waited for that turn join it there
  // (the queue's next ones, in order), so that one commit carries all of them.
  static void CommitBatchLocked(Store& s, std::vector<Waiter*>& batch, Snapshot base, bool may_grow)
      REQUIRES(s.mu_) {
    Impl& m = *s.impl_;
    const DataStore& b = *base;
    std::vector<Waiter*> applied;
    std::optional<DataStore> work;
    std::vector<models::Event> events;  // stored with the change
    if (!m.others_writing) {
      work = ApplyBatch(b, batch, applied);
      if (applied.empty()) return;
      if (Unchanged(*work, b) && m.backend->SkipsUnchanged()) return;
      events = EventsOf(applied);
    }
    std::optional<DataStore> current;  // the dataset in the writers' turn, when made there
    DataStore rebased;
    bool writes = true;
    auto rebase = [&](const DataStore& now) -> DataStore* {
      if (!work && may_grow) {
        base::MutexLock g(m.queue_mu);
        batch.insert(batch.end(), m.queue.begin() + static_cast<ptrdiff_t>(batch.size()),
                     m.queue.end());
      }
      current = now;
      rebased = ApplyBatch(*current, batch, applied);
      writes = !applied.empty() && !Unchanged(rebased, *current);
      events = writes ? EventsOf(applied) : std::vector<models::Event>{};
      return writes ? &rebased : nullptr;
    };
    const int64_t from = m.version;
    auto committed = m.backend->Commit(b, work ? &*work : nullptr, from, rebase, events);
    if (!committed) {
      if (committed.error().code == models::ErrorCode::kInvalidArgument && applied.size() > 1) {
        // A text the database refuses (a NUL byte) came from one of the functions: commit
        // them one at a time, so that only its caller gets the refusal.
        for (Waiter* w : applied) {
          std::vector<Waiter*> one{w};
          CommitBatchLocked(s, one, s.cache_, false);
        }
        return;
      }
      // When the functions never ran (the transaction failed before its turn), every
      // caller gets the failure.
      if (!work && !current) applied.assign(batch.begin(), batch.end());
      for (Waiter* w : applied) w->result = Fail(committed.error());
      return;
    }
    m.others_writing = *committed > from + (writes ? 1 : 0);
    if (!writes) {
      SetVersionedLocked(s, std::move(*current), *committed);
      return;
    }
    SetVersionedLocked(s, current ? std::move(rebased) : std::move(*work), *committed);
  }
};

Store::Store(std::string_view data_dir, FileSystem& fs)
    : data_dir_(CleanPath(data_dir)),
      data_path_(JoinPath({data_dir_, "data.json"})),
      impl_(std::make_shared<Impl>(std::make_unique<DataFile>(data_dir_, data_path_, fs))) {}

Store::Store(std::string_view data_dir, std::shared_ptr<Database> db)
    : data_dir_(CleanPath(data_dir)),
      data_path_(JoinPath({data_dir_, "data.json"})),
      impl_(std::make_shared<Impl>(NewDatabaseBackend(std::move(db)))) {
  impl_->backend->Watch([this] { (void)Refresh(); });
}

Store::~Store() { impl_->backend->Unwatch(); }

Status Store::Refresh() {
  if (!impl_->backend->Shared()) return Ok();
  Snapshot base;
  int64_t version = 0;
  {
    base::WriterLock lock(mu_);
    if (!cache_) {
      // The first read, in the background as the instance starts or the database returns.
      auto loaded = Impl::OpenLocked(*this, Backend::Purpose::kServe);
      if (!loaded) return Fail(loaded.error());
      return Ok();
    }
    base = cache_;
    version = impl_->version;
  }
  // The database is read without the lock, so that updates (and the views that run one)
  // never wait for this round trip; what it read is kept only if no commit came first.
  DataStore d = *base;
  auto v = impl_->backend->CatchUp(d, version);
  if (!v) return Fail(v.error());
  if (*v == version) return Ok();
  base::WriterLock lock(mu_);
  if (impl_->version == version) Impl::SetVersionedLocked(*this, std::move(d), *v);
  return Ok();
}

Status Store::Claim() { return impl_->backend->Claim(); }

Result<Snapshot> Store::Load() {
  if (Snapshot snap = Impl::Cached(*this)) return snap;
  base::WriterLock lock(mu_);
  if (cache_) return cache_;
  return Impl::OpenLocked(*this, Backend::Purpose::kServe);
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

// The audit trail's methods load the dataset first: the file back end settles what a crash
// left of the trail against the data file as it reads it.
Status Store::Record(models::AuditLog& audit) {
  if (auto loaded = Load(); !loaded) return Fail(loaded.error());
  models::AuditLog* logs[] = {&audit};
  std::vector<models::Event> events = Impl::Stamped(logs);
  if (events.empty()) return Ok();
  return impl_->backend->AddEvents(events);
}

Result<EventPage> Store::Events(const EventFilter& f, int64_t start, int64_t count) {
  if (auto loaded = Load(); !loaded) return Fail(loaded.error());
  return impl_->backend->Events(f, start, count);
}

Result<size_t> Store::TrimEvents(int64_t before_ms) {
  if (auto loaded = Load(); !loaded) return Fail(loaded.error());
  return impl_->backend->TrimEvents(before_ms);
}

size_t QueuedUpdates(Store& s) {
  base::MutexLock g(s.impl_->queue_mu);
  return s.impl_->queue.size();
}

models::StorageDiag Store::Diag() { return impl_->backend->Diag(); }

InstallReport Store::Install() {
  base::WriterLock lock(mu_);
  InstallReport report;
  DataStore demo = portfolio::SeedData();
  auto version = impl_->backend->Install(demo, cache_ != nullptr, report);
  if (!version) return report;
  Impl::SetVersionedLocked(*this, std::move(demo), *version);
  models::StorageDiag diag = impl_->backend->Diag();
  report.ok = diag.OK;
  report.storage = std::move(diag);
  return report;
}

}  // namespace meritbook::storage
