#pragma once

// Lock contracts the compiler checks. clang's -Wthread-safety reads these attributes: a field
// marked GUARDED_BY(mu_) read or written without mu_ held, or a function marked REQUIRES(mu_)
// called without it, is a warning (an error under -Werror). Other compilers see no-ops.
//
// The analysis knows only annotated types, so a guarded field is locked through common::Mutex
// and common::MutexLock below, not std::mutex and std::lock_guard; a wait goes through
// common::CondVar, whose Wait is declared to need the mutex held. A lambda is analysed as a
// function of its own that holds nothing, so a wait loop is written out (`while (!ready_)
// cv_.Wait(mu_);`) rather than given a predicate that reads guarded fields.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KOVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KOVRA_THREAD_ANNOTATION(x)
#endif

/// A type that is a lock (a mutex).
#define CAPABILITY(x) KOVRA_THREAD_ANNOTATION(capability(x))
/// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY KOVRA_THREAD_ANNOTATION(scoped_lockable)
/// The field is read and written only with the lock held.
#define GUARDED_BY(x) KOVRA_THREAD_ANNOTATION(guarded_by(x))
/// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) KOVRA_THREAD_ANNOTATION(pt_guarded_by(x))
/// This lock is taken before the listed ones.
#define ACQUIRED_BEFORE(...) KOVRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
/// This lock is taken after the listed ones.
#define ACQUIRED_AFTER(...) KOVRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
/// The caller holds the lock (exclusively) when it calls, and still holds it afterwards.
#define REQUIRES(...) KOVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// The caller holds the lock at least shared.
#define REQUIRES_SHARED(...) KOVRA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
/// The function takes the lock and returns with it held.
#define ACQUIRE(...) KOVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KOVRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
/// The function releases a lock the caller held.
#define RELEASE(...) KOVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KOVRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
/// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) KOVRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) KOVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// Tells the analysis the lock is held here (checked at run time, if at all, by the function).
#define ASSERT_CAPABILITY(x) KOVRA_THREAD_ANNOTATION(assert_capability(x))
/// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) KOVRA_THREAD_ANNOTATION(lock_returned(x))
/// Leaves the function out of the analysis: for locking the analysis cannot follow. Say why.
#define NO_THREAD_SAFETY_ANALYSIS KOVRA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace common {

class CondVar;

/// std::mutex with the annotations the analysis needs. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  /// For code the analysis cannot follow (a lock taken by a caller it cannot see).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // BasicLockable/Lockable spelling, for std::scoped_lock over several mutexes.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

/// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

/// Holds a Mutex from construction until Release() or destruction, whichever comes first: for
/// a lock given up before a call that must not run under it.
class SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu_->Lock(); }
  ~ReleasableMutexLock() RELEASE() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  void Release() RELEASE() {
    mu_->Unlock();
    mu_ = nullptr;
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

 private:
  Mutex* mu_;
};

/// std::condition_variable for a common::Mutex. Every wait needs the mutex held, gives it up
/// while it sleeps and holds it again when it returns; it may wake spuriously, so it is called
/// in a loop that tests the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  /// False when `deadline` passed (the caller tests its condition once more either way).
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  /// False when `timeout` passed.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace common
