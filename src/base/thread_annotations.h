// thread_annotations.h: which lock guards what, written so that clang checks it. The macros
// are clang's thread-safety attributes; other compilers see nothing. Mutex and SharedMutex
// are std::mutex and std::shared_mutex declared as capabilities, taken through the scoped
// locks below so that the analysis sees every acquisition and release.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void BumpLocked() REQUIRES(mu_) { ++count_; }
//   void Bump() {
//     base::MutexLock lock(mu_);
//     BumpLocked();
//   }
//
// A clang build with -Wthread-safety reports an access to count_, or a call of BumpLocked,
// without mu_ held. Where the analysis cannot follow (a lambda that a function holding the
// lock calls), mu_.AssertHeld() states the fact: checked at run time in builds without
// NDEBUG, taken on trust by the analysis.
//
// Thread-safety: as the standard mutexes they wrap.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#ifndef NDEBUG
#include <atomic>
#include <cassert>
#include <thread>
#endif

#if defined(__clang__)
#define MERITBOOK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MERITBOOK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) MERITBOOK_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY MERITBOOK_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the lock held (reads: held shared at least).
#define GUARDED_BY(x) MERITBOOK_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is guarded so.
#define PT_GUARDED_BY(x) MERITBOOK_THREAD_ANNOTATION(pt_guarded_by(x))
// Locks to be taken before (or after) this one, where two are held together.
#define ACQUIRED_BEFORE(...) MERITBOOK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MERITBOOK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function its caller calls with the locks held exclusively (or shared).
#define REQUIRES(...) MERITBOOK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MERITBOOK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes (or gives back) the locks; with no argument, the object's own.
#define ACQUIRE(...) MERITBOOK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MERITBOOK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MERITBOOK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MERITBOOK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MERITBOOK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MERITBOOK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function its caller calls without the locks held (it takes them itself).
#define EXCLUDES(...) MERITBOOK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns only when the lock is held (exclusively, or shared at least).
#define ASSERT_CAPABILITY(x) MERITBOOK_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) MERITBOOK_THREAD_ANNOTATION(assert_shared_capability(x))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(x) MERITBOOK_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis skips; say next to it why its accesses are safe.
#define NO_THREAD_SAFETY_ANALYSIS MERITBOOK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace meritbook::base {

// Mutex is a std::mutex that the analysis knows as a lock. Take it with MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    Own();
  }
  void Unlock() RELEASE() {
    Disown();
    mu_.unlock();
  }

  // AssertHeld states that the calling thread holds the lock; in builds without NDEBUG it
  // checks so.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

 private:
  friend class MutexLock;

  void Own() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void Disown() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }

  std::mutex mu_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

// MutexLock holds a Mutex from its construction to its destruction, except between an
// Unlock and the next Lock; it waits on a std::condition_variable with the mutex itself.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), lock_(mu.mu_) { mu_.Own(); }
  ~MutexLock() RELEASE() {
    if (lock_.owns_lock()) mu_.Disown();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() {
    lock_.lock();
    mu_.Own();
  }
  void Unlock() RELEASE() {
    mu_.Disown();
    lock_.unlock();
  }

  // Wait releases the mutex until `cv` is notified (or wakes spuriously) and takes it
  // again before it returns.
  void Wait(std::condition_variable& cv) {
    mu_.Disown();
    cv.wait(lock_);
    mu_.Own();
  }

 private:
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

// SharedMutex is a std::shared_mutex that the analysis knows as a lock: held exclusively
// through WriterLock, shared through ReaderLock.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
#ifndef NDEBUG
    writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void Unlock() RELEASE() {
#ifndef NDEBUG
    writer_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    mu_.unlock();
  }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

  // AssertHeld states that the calling thread holds the lock exclusively; in builds without
  // NDEBUG it checks so.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(writer_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }
  // AssertReaderHeld states that the calling thread holds the lock, shared at least. Not
  // checked: readers are not recorded.
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
#ifndef NDEBUG
  std::atomic<std::thread::id> writer_{};
#endif
};

// WriterLock holds a SharedMutex exclusively for its lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// ReaderLock holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace meritbook::base
