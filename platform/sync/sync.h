// A mutex whose guarded state the compiler knows. Under clang with
// -Wthread-safety (the QUINDLE_THREAD_SAFETY build) a field marked
// GUARDED_BY(mu_) may only be touched with mu_ held, a function marked
// REQUIRES(mu_) only called so, and a lock must be released on every path
// that took it. Under GCC the annotations are empty and the types are
// std::mutex and std::condition_variable by other names.
//
//   sync::Mutex mu_;
//   int64_t total_ GUARDED_BY(mu_) = 0;
//   void Add(int64_t n) EXCLUDES(mu_) { sync::MutexLock lock(mu_); total_ += n; }
//
// The analysis sees only what a function body does itself: a lambda body
// is a function of its own that holds nothing, so a wait's condition is
// written as a loop around CondVar::Wait rather than as a predicate. It
// skips catch handlers altogether: a handler that locks calls a function
// that does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUINDLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUINDLE_THREAD_ANNOTATION(x)
#endif

// On a type: its objects are locks.
#define CAPABILITY(x) QUINDLE_THREAD_ANNOTATION(capability(x))
// On a type: an object that holds a lock from its construction to its end.
#define SCOPED_CAPABILITY QUINDLE_THREAD_ANNOTATION(scoped_lockable)
// On a field or global: read or written only with the lock held.
#define GUARDED_BY(x) QUINDLE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: what it points to is read or written only with the lock held.
#define PT_GUARDED_BY(x) QUINDLE_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: called with the locks held, which it leaves held.
#define REQUIRES(...) QUINDLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: takes the locks (none named: the object itself).
#define ACQUIRE(...) QUINDLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: releases the locks (none named: the object itself).
#define RELEASE(...) QUINDLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: never called with the locks held (it takes them itself).
#define EXCLUDES(...) QUINDLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: left out of the analysis. Say beside it why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS QUINDLE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quindle::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from its construction to its end; Unlock and Lock let go of it
// and take it again in between, the way std::unique_lock does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for Mutex. Each wait lets go of mu while it sleeps
// and holds it again when it returns, and may return without a notification:
// callers wait in a loop on the condition they need.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held: the caller's lock owns it
  }
  // False when it returns because deadline has passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace quindle::sync
