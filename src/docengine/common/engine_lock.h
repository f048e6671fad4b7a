// Poison-aware engine locks (SorvMutex, plain mutex, reader-writer lock): a lock
// left by a failing thread throws "poisoned <kind>" forever after. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <shared_mutex>
#include <type_traits>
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

// A mutex and its poison flag in one word: taking a free lock is one
// compare-exchange, a contended one waits on the word.
class LockWord {
 public:
  // Takes the lock; returns whether it is poisoned.
  bool acquire() {
    std::uint32_t free = 0;
    if (word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return false;
    return acquire_contended();
  }
  // Takes the lock when it is free and not poisoned.
  bool try_acquire() {
    std::uint32_t free = 0;
    return word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release(bool poison) {
    const std::uint32_t was = poison ? word_.exchange(kPoisoned, std::memory_order_release)
                                     : word_.fetch_and(kPoisoned, std::memory_order_release);
    if ((was & kWaited) != 0) wake_one();
  }
  bool poisoned() const { return (word_.load(std::memory_order_acquire) & kPoisoned) != 0; }

 private:
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kWaited = 2;  // someone may wait: a release wakes one
  static constexpr std::uint32_t kPoisoned = 4;

  // Out of line: the uncontended release stays small enough to inline.
  [[gnu::cold, gnu::noinline]] void wake_one() { word_.notify_one(); }

  bool acquire_contended() {
    // A thread that waited takes the lock marked waited, as others may
    // still wait behind it.
    std::uint32_t waited = 0;
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
      if ((seen & kHeld) == 0) {
        if (word_.compare_exchange_weak(seen, seen | kHeld | waited, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return (seen & kPoisoned) != 0;
        }
        continue;
      }
      if ((seen & kWaited) == 0 &&
          !word_.compare_exchange_weak(seen, seen | kWaited, std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      word_.wait(seen | kWaited, std::memory_order_relaxed);
      waited = kWaited;
      seen = word_.load(std::memory_order_relaxed);
    }
  }

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace lock_detail

// Poisoned when released while its thread unwinds from a failure that began
// after the lock was taken (a guard), or when a failure leaves the scope of
// `with`. Not re-entrant: a thread never takes a lock it already holds.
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
    const bool poisoned = word_.acquire();
    Guard guard(this, lock_detail::thread_failing());
    if (poisoned) fail_poisoned(std::move(guard));
    return guard;
  }

  // Runs f(T&) holding the lock and returns what it returns; a failure
  // leaving `f` poisons the lock. Throws InternalFault, without running
  // `f`, when the lock is poisoned.
  template <typename F>
  decltype(auto) with(F&& f) {
    if (word_.acquire()) {
      word_.release(false);
      throw InternalFault(lock_detail::poisoned_text<K>());
    }
    Held held{word_};
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(value_);
      held.failed = false;
    } else {
      decltype(auto) result = std::forward<F>(f)(value_);
      held.failed = false;
      return result;
    }
  }

  // The busy probe: true when held by someone, or free but poisoned. Never
  // waits and never leaves the lock held.
  bool try_lock() requires(K == LockKind::SorvMutex) {
    if (!word_.try_acquire()) return true;
    word_.release(false);
    return false;
  }

  bool is_poisoned() const { return word_.poisoned(); }

 private:
  // Releases the lock of `with`, poisoning it unless `f` returned.
  struct Held {
    lock_detail::LockWord& word;
    bool failed = true;
    ~Held() { word.release(failed); }
  };

  [[noreturn]] static void fail_poisoned(Guard guard) {
    { Guard released = std::move(guard); }
    throw InternalFault(lock_detail::poisoned_text<K>());
  }

  void release(bool was_failing) { word_.release(!was_failing && lock_detail::thread_failing()); }

  lock_detail::LockWord word_;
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
