// The protocol lock: one mutex that serialises every host call into the
// engine, with poisoning, the record of who holds it (thread, call site,
// since when) that lock diagnostics report without waiting for it, and the
// refusal of a thread that asks for it again from inside a host callback.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "core/sync.h"
#include "ffi/api/velkor_error.h"
#include "platform/time/clock.h"

namespace velkor::ffi {

// What protocol_lock_diagnostics reports; all empty while nobody holds it.
struct LockDiagnostics {
  bool held = false;
  std::string location;  // "file:line" of the holder's call site
  std::string holder;    // thread name, or "unnamed-ThreadId(N)"
  std::uint64_t held_ms = 0;
  friend bool operator==(const LockDiagnostics&, const LockDiagnostics&) = default;
};

// The detail of the InvalidState error a call made from inside one of the
// engine's own callbacks gets: the lock is held for the callback's caller,
// so waiting for it would never end.
inline constexpr std::string_view kCalledFromCallbackText =
    "the engine was called from inside one of its own callbacks (event callback, transport notifier or storage "
    "provider); schedule the call to run after the callback has returned";

struct LockHolder {
  std::shared_ptr<const std::string> holder;
  std::source_location location;
  platform::time::Instant acquired_at;
};

// The calling thread's holder text, computed once per thread: its name, or
// "main" for an unrenamed main thread, or "unnamed-ThreadId(N)" with a
// process-wide thread number.
std::shared_ptr<const std::string> current_thread_holder();

class ProtocolLock {
 public:
  explicit ProtocolLock(std::shared_ptr<const platform::time::Clock> clock) : clock_(std::move(clock)) {}
  ProtocolLock(const ProtocolLock&) = delete;
  ProtocolLock& operator=(const ProtocolLock&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), unwinding_at_lock_(other.unwinding_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    // Clears the holder record, poisons the lock when a failure began while
    // it was held, and unlocks. Idempotent. Called from a catch handler it
    // releases the lock healthy: the caught failure is no longer unwinding.
    void release();

   private:
    friend class ProtocolLock;
    explicit Guard(ProtocolLock& owner) : owner_(&owner), unwinding_at_lock_(std::uncaught_exceptions()) {}
    ProtocolLock* owner_;
    int unwinding_at_lock_;
  };

  // Failing form: a poisoned lock fails with LockPoisoned "inner: ..." and
  // records no holder.
  std::expected<Guard, VelkorError> lock(const std::source_location& site = std::source_location::current());
  // Recovering form: a poisoned lock is used after one warning.
  Guard lock_recovering(const std::source_location& site = std::source_location::current());
  // Asked by the thread that already holds the lock, both forms raise the
  // InvalidState error of kCalledFromCallbackText (a RaisedError) rather
  // than wait for ever.

  // Whether the calling thread holds the lock.
  bool held_by_current_thread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // Whether the calling thread holds the protocol lock of any engine: host
  // code it runs now is inside one of that engine's callbacks.
  static bool any_held_by_current_thread();

  // Never waits for the protocol lock itself.
  LockDiagnostics diagnostics() const;

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  Guard acquire();
  void record_holder(const std::source_location& site);
  void clear_holder();

  std::mutex inner_;
  // Only the holder writes its own id here, so a thread reading its own id
  // is the holder whatever the ordering.
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> poisoned_{false};
  mutable core::PoisonableMutex<std::optional<LockHolder>> lock_telemetry_;
  std::shared_ptr<const platform::time::Clock> clock_;
};

}  // namespace velkor::ffi
