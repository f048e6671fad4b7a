/*
 * Both ways of taking the lock go through acquire(), which refuses re-entry, locks the mutex and
 * marks the calling thread as owner. They differ only in how they treat a poisoned lock, and then
 * record the holder under a separate telemetry mutex. Guard::release() undoes all of this and
 * unlocks last. Because the count of held locks is per thread, a guard must be released on the
 * thread that took it. diagnostics() reads only the telemetry record, so it can answer while
 * another thread is inside the engine.
 */
#include "ffi/api/protocol_lock.h"

#include <errno.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "ffi/api/field_lock.h"
#include "ffi/boundary/declared_error.h"

namespace velkor::ffi {

namespace {

constexpr std::string_view kInnerField = "inner";
constexpr std::string_view kTelemetryField = "lock_telemetry";

// How many engines' protocol locks the thread holds.
thread_local int protocol_locks_held_here = 0;

// Relaxed order is enough, since the numbers only have to differ.
std::uint64_t next_thread_number() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// The name a thread carries when nobody named it: Linux gives new threads
// the process's name, at most 15 bytes of it.
std::string_view inherited_thread_name() {
  // The cut must match the kernel's, or the comparison in holder_text would fail for long names:
  // "velkor-host-daemon" is compared as "velkor-host-dae".
  std::string_view program(program_invocation_short_name);
  return program.substr(0, 15);
}

std::string holder_text() {
  // Drawn before the name is looked at, so named threads use up numbers too: if the first caller
  // is named, an unnamed second one becomes "unnamed-ThreadId(2)".
  const std::uint64_t number = next_thread_number();
  char name[64] = {};
  const bool has_name = pthread_getname_np(pthread_self(), name, sizeof name) == 0;
  const std::string_view text = has_name ? std::string_view(name, std::strlen(name)) : std::string_view();
  if (!text.empty() && text != inherited_thread_name()) return std::string(text);
  if (getpid() == gettid()) return "main";
  return fmt::format("unnamed-ThreadId({})", number);
}

}  // namespace

std::shared_ptr<const std::string> current_thread_holder() {
  // A thread renamed after its first call keeps its earlier text.
  thread_local const std::shared_ptr<const std::string> cached = std::make_shared<const std::string>(holder_text());
  return cached;
}

void ProtocolLock::Guard::release() {
  // Emptying owner_ first makes a second call, or the destructor after an explicit release, return
  // at once.
  ProtocolLock* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  // Record, owner id and poison flag are all settled before the unlock; done later, they could
  // overwrite what the next holder has written. An exception that starts under the lock raises the
  // count from 0 to 1 and poisons it, while a guard taken during an unwind sees 1 both times and
  // does not.
  owner->clear_holder();
  owner->owner_.store(std::thread::id{}, std::memory_order_relaxed);
  --protocol_locks_held_here;
  // A newer unwind than the one in progress at lock time left the body.
  if (std::uncaught_exceptions() > unwinding_at_lock_) owner->poisoned_.store(true, std::memory_order_release);
  owner->inner_.unlock();
}

ProtocolLock::Guard ProtocolLock::acquire() {
  // Checked before locking, because locking a std::mutex again on the thread that owns it is
  // undefined behaviour. Only this lock counts: a thread holding another engine's lock gets
  // through.
  if (held_by_current_thread()) throw RaisedError(VelkorError::invalid_state(std::string(kCalledFromCallbackText)));
  inner_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++protocol_locks_held_here;
  return Guard(*this);
}

bool ProtocolLock::any_held_by_current_thread() { return protocol_locks_held_here > 0; }

std::expected<ProtocolLock::Guard, VelkorError> ProtocolLock::lock(const std::source_location& site) {
  Guard guard = acquire();
  // Poison is tested after the wait, since the previous holder may have set it just before
  // unlocking. On failure the local guard unlocks again, and the flag stays set for later callers.
  if (is_poisoned()) return std::unexpected(poisoned_field_error(kInnerField));
  record_holder(site);
  return guard;
}

ProtocolLock::Guard ProtocolLock::lock_recovering(const std::source_location& site) {
  Guard guard = acquire();
  if (is_poisoned()) log_field_lock_recovery(core::PoisonedLockKind::Mutex, kInnerField);
  record_holder(site);
  return guard;
}

void ProtocolLock::record_holder(const std::source_location& site) {
  // The record is built before the telemetry mutex is taken, which keeps that mutex held only for
  // the assignment.
  LockHolder record{current_thread_holder(), site, clock_->now_monotonic()};
  auto slot = lock_or_recover(lock_telemetry_, kTelemetryField);
  *slot = std::move(record);
}

void ProtocolLock::clear_holder() {
  auto slot = lock_or_recover(lock_telemetry_, kTelemetryField);
  slot->reset();
}

LockDiagnostics ProtocolLock::diagnostics() const {
  auto slot = lock_or_recover(lock_telemetry_, kTelemetryField);
  // With no record the defaults are returned, so held is false and both texts are empty.
  if (!slot->has_value()) return {};
  const LockHolder& record = **slot;
  return LockDiagnostics{
      .held = true,
      .location = fmt::format("{}:{}", record.location.file_name(), record.location.line()),
      .holder = *record.holder,
      .held_ms = clock_->now_monotonic().millis_since(record.acquired_at),
  };
}

}  // namespace velkor::ffi
