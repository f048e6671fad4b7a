// Lock poisoning for C++: a guarded value behind a mutex or reader-writer
// lock, marked poisoned when a writer leaves its critical section by an
// exception. Strict acquisition reports the mark; the *_or_recover helpers
// log a warning naming the call site and hand out the value anyway.
// Thread-safe: any number of threads may use one Poisonable.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <utility>

namespace velkor::core {

// The error of strict acquisition of a poisoned lock.
struct PoisonError {
  std::string display() const { return "poisoned lock: another task failed inside"; }
};

enum class PoisonedLockKind { Mutex, RwLock };

// Logs the warning of a recovering acquisition (target "velkor_core::sync",
// field `location` = "file:line:column").
void log_poisoned_lock_recovery(PoisonedLockKind kind, const std::source_location& location);

// `M` is std::mutex or std::shared_mutex.
template <typename M, typename T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Exclusive access. Releasing it while an exception is unwinding that began
  // after the lock was taken sets the poison mark, which is never cleared.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), unwinding_at_lock_(other.unwinding_at_lock_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ == nullptr) return;
      // A newer unwind than the one (if any) in progress at lock time means
      // the critical section itself was left by an exception.
      if (std::uncaught_exceptions() > unwinding_at_lock_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit WriteGuard(Poisonable& owner) : owner_(&owner), unwinding_at_lock_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    int unwinding_at_lock_;
  };

  // Shared access; never poisons.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (owner_ != nullptr) owner_->mutex_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit ReadGuard(const Poisonable& owner) : owner_(&owner) {}
    const Poisonable* owner_;
  };

  // Blocks until the lock is held; recovering form, no mark check.
  WriteGuard lock_exclusive() {
    mutex_.lock();
    return WriteGuard(*this);
  }
  ReadGuard lock_shared() const requires requires(M& m) { m.lock_shared(); }
  {
    mutex_.lock_shared();
    return ReadGuard(*this);
  }

  // Strict forms: a poisoned lock is released at once and reported.
  std::expected<WriteGuard, PoisonError> lock() {
    WriteGuard guard = lock_exclusive();
    if (is_poisoned()) return std::unexpected(PoisonError{});
    return guard;
  }
  std::expected<ReadGuard, PoisonError> read() const requires requires(M& m) { m.lock_shared(); }
  {
    ReadGuard guard = lock_shared();
    if (is_poisoned()) return std::unexpected(PoisonError{});
    return guard;
  }

 private:
  mutable M mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <typename T>
using PoisonableMutex = Poisonable<std::mutex, T>;
template <typename T>
using PoisonableRwLock = Poisonable<std::shared_mutex, T>;

template <typename T>
typename PoisonableMutex<T>::WriteGuard lock_or_recover(
    PoisonableMutex<T>& lock, const std::source_location& location = std::source_location::current()) {
  auto guard = lock.lock_exclusive();
  if (lock.is_poisoned()) log_poisoned_lock_recovery(PoisonedLockKind::Mutex, location);
  return guard;
}

template <typename T>
typename PoisonableRwLock<T>::ReadGuard read_or_recover(
    const PoisonableRwLock<T>& lock, const std::source_location& location = std::source_location::current()) {
  auto guard = lock.lock_shared();
  if (lock.is_poisoned()) log_poisoned_lock_recovery(PoisonedLockKind::RwLock, location);
  return guard;
}

template <typename T>
typename PoisonableRwLock<T>::WriteGuard write_or_recover(
    PoisonableRwLock<T>& lock, const std::source_location& location = std::source_location::current()) {
  auto guard = lock.lock_exclusive();
  if (lock.is_poisoned()) log_poisoned_lock_recovery(PoisonedLockKind::RwLock, location);
  return guard;
}

}  // namespace velkor::core
