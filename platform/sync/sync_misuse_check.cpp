// Code that clang's lock analysis must refuse, one misuse per value of
// QUINDLE_MISUSE; without it, the same code used rightly, which must compile.
// Not part of any program: platform/sync/CMakeLists.txt compiles it with
// the QUINDLE_THREAD_SAFETY build's flags and expects each misuse to fail
// with the analysis's own error, so that annotations gone empty (a macro
// that no longer sees clang) fail a test instead of passing every build.
#include "platform/sync/sync.h"

namespace quindle::sync {

class Counter {
 public:
  void Add(int n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    addLocked(n);
#if QUINDLE_MISUSE == 3
    lock.Unlock();
    count_ += n;  // the lock was let go
    lock.Lock();
#endif
  }

  int Count() EXCLUDES(mu_) {
#if QUINDLE_MISUSE == 1
    return count_;  // read without the lock
#else
    MutexLock lock(mu_);
    return count_;
#endif
  }

  void Reset() EXCLUDES(mu_) {
#if QUINDLE_MISUSE == 2
    addLocked(-1);  // a function that needs the lock, called without it
#else
    MutexLock lock(mu_);
    count_ = 0;
#endif
  }

  void AwaitPositive() EXCLUDES(mu_) {
#if QUINDLE_MISUSE == 4
    cv_.Wait(mu_);  // a wait without the lock it lets go of
#else
    MutexLock lock(mu_);
    while (count_ <= 0) cv_.Wait(mu_);
#endif
  }

 private:
  void addLocked(int n) REQUIRES(mu_) {
    count_ += n;
    cv_.NotifyAll();
  }

  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace quindle::sync
