// Locks the compiler can check, and data reachable only through its lock.
//
// Mutex and SharedMutex are the standard locks with thread-safety
// annotations (thread_annotations.h); MutexLock, ReadLock and WriteLock
// hold them for a scope. Data a lock guards is either declared beside it
// with GUARDED_BY(lock), which the clang build checks at every access, or
// kept inside a Guarded<T> / SharedGuarded<T>, whose only way to the data is
// a holder that has the lock for as long as it lives:
//
//   Guarded<Table> Entries;                 // the lock is inside
//   { auto held = Entries.lock(); held->insert(...); }
//
// No lock here is recursive.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // For a condition variable's wait, which must see the standard type.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriteLock() RELEASE() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReadLock() RELEASE() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A T reachable only while its lock is held: lock() returns a holder that
// owns the lock and gives access to the T until it goes out of scope.
template <typename T>
class Guarded {
 public:
  class Holder {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    // The holder exists only with the lock taken; access through it is
    // therefore safe, which the analysis cannot see across the return.
    explicit Holder(Guarded& g) NO_THREAD_SAFETY_ANALYSIS : lock_(g.mu_.native()), value_(&g.value_) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Holder lock() { return Holder(*this); }

 private:
  Mutex mu_;
  T value_ GUARDED_BY(mu_);
};

// As Guarded, with many readers at once: read_lock() gives const access,
// write_lock() exclusive access.
template <typename T>
class SharedGuarded {
 public:
  class ReadHolder {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class SharedGuarded;
    explicit ReadHolder(SharedGuarded& g) NO_THREAD_SAFETY_ANALYSIS : mu_(&g.mu_), value_(&g.value_) {
      mu_->lock_shared();
    }

   public:
    ~ReadHolder() NO_THREAD_SAFETY_ANALYSIS { mu_->unlock_shared(); }
    ReadHolder(const ReadHolder&) = delete;
    ReadHolder& operator=(const ReadHolder&) = delete;

   private:
    SharedMutex* mu_;
    const T* value_;
  };
  class WriteHolder {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    ~WriteHolder() NO_THREAD_SAFETY_ANALYSIS { mu_->unlock(); }
    WriteHolder(const WriteHolder&) = delete;
    WriteHolder& operator=(const WriteHolder&) = delete;

   private:
    friend class SharedGuarded;
    explicit WriteHolder(SharedGuarded& g) NO_THREAD_SAFETY_ANALYSIS : mu_(&g.mu_), value_(&g.value_) { mu_->lock(); }
    SharedMutex* mu_;
    T* value_;
  };

  template <typename... Args>
  explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  [[nodiscard]] ReadHolder read_lock() { return ReadHolder(*this); }
  [[nodiscard]] WriteHolder write_lock() { return WriteHolder(*this); }

 private:
  SharedMutex mu_;
  T value_ GUARDED_BY(mu_);
};
