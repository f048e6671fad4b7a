// Poison-aware engine locks (SorvMutex, plain mutex, reader-writer lock): a lock
// left by a failing thread throws "poisoned <kind>" forever after. Thread-safe.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

enum class LockKind { SorvMutex, Mutex, RwLock };

namespace lock_detail {

inline bool thread_failing() { return std::uncaught_exceptions() > 0; }

template <LockKind K>
constexpr const char* poisoned_text() {
  if constexpr (K == LockKind::SorvMutex) {
    return "poisoned SorvMutex";
  } else if constexpr (K == LockKind::Mutex) {
    return "poisoned mutex";
  } else {
    return "poisoned rwlock";
  }
}

}  // namespace lock_detail

// Poisoned when released while its thread unwinds from a failure that began
// after the lock was taken. Not re-entrant: a thread never takes a lock it
// already holds.
template <typename T, LockKind K>
class BasicEngineMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), was_failing_(other.was_failing_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release(was_failing_);
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class BasicEngineMutex;
    Guard(BasicEngineMutex* lock, bool was_failing) : lock_(lock), was_failing_(was_failing) {}
    BasicEngineMutex* lock_;
    bool was_failing_;
  };

  BasicEngineMutex() = default;
  explicit BasicEngineMutex(T value) : value_(std::move(value)) {}

  // Blocks until free. Throws InternalFault when the lock is poisoned (the
  // lock is released again first).
  Guard lock() {
    mutex_.lock();
    Guard guard(this, lock_detail::thread_failing());
    if (poisoned_.load(std::memory_order_acquire)) fail_poisoned(std::move(guard));
    return guard;
  }

  // The busy probe: true when held by someone, or free but poisoned. Never
  // waits and never leaves the lock held.
  bool try_lock() requires(K == LockKind::SorvMutex) {
    if (!mutex_.try_lock()) return true;
    const bool poisoned = poisoned_.load(std::memory_order_acquire);
    mutex_.unlock();
    return poisoned;
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  [[noreturn]] static void fail_poisoned(Guard guard) {
    { Guard released = std::move(guard); }
    throw InternalFault(lock_detail::poisoned_text<K>());
  }

  void release(bool was_failing) {
    if (!was_failing && lock_detail::thread_failing()) poisoned_.store(true, std::memory_order_release);
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <typename T>
using SorvMutex = BasicEngineMutex<T, LockKind::SorvMutex>;
template <typename T>
using EngineMutex = BasicEngineMutex<T, LockKind::Mutex>;

// Readers share the lock and never poison it; a writer that fails poisons it.
template <typename T>
class EngineRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_ != nullptr) lock_->mutex_.unlock_shared();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class EngineRwLock;
    explicit ReadGuard(EngineRwLock* lock) : lock_(lock) {}
    EngineRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), was_failing_(other.was_failing_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_ == nullptr) return;
      if (!was_failing_ && lock_detail::thread_failing()) lock_->poisoned_.store(true, std::memory_order_release);
      lock_->mutex_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class EngineRwLock;
    WriteGuard(EngineRwLock* lock, bool was_failing) : lock_(lock), was_failing_(was_failing) {}
    EngineRwLock* lock_;
    bool was_failing_;
  };

  EngineRwLock() = default;
  explicit EngineRwLock(T value) : value_(std::move(value)) {}

  ReadGuard read() {
    mutex_.lock_shared();
    ReadGuard guard(this);
    if (is_poisoned()) {
      { ReadGuard released = std::move(guard); }
      throw InternalFault(lock_detail::poisoned_text<LockKind::RwLock>());
    }
    return guard;
  }

  WriteGuard write() {
    mutex_.lock();
    WriteGuard guard(this, lock_detail::thread_failing());
    if (is_poisoned()) {
      { WriteGuard released = std::move(guard); }
      throw InternalFault(lock_detail::poisoned_text<LockKind::RwLock>());
    }
    return guard;
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace velkor::docengine
