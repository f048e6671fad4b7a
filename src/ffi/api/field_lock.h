// The two ways the host-API object takes its field locks: the recovering
// form uses a poisoned lock anyway after one warning naming the field, the
// failing form reports it as VelkorError::LockPoisoned. Thread-safe.
#pragma once

#include <expected>
#include <string_view>

#include "core/sync.h"
#include "ffi/api/velkor_error.h"

namespace velkor::ffi {

// One warning at target "velkor_bind" with the field `lock`.
void log_field_lock_recovery(core::PoisonedLockKind kind, std::string_view field);

template <typename T>
typename core::PoisonableMutex<T>::WriteGuard lock_or_recover(core::PoisonableMutex<T>& lock, std::string_view field) {
  auto guard = lock.lock_exclusive();
  if (lock.is_poisoned()) log_field_lock_recovery(core::PoisonedLockKind::Mutex, field);
  return guard;
}

template <typename T>
typename core::PoisonableRwLock<T>::ReadGuard read_or_recover(const core::PoisonableRwLock<T>& lock,
                                                              std::string_view field) {
  auto guard = lock.lock_shared();
  if (lock.is_poisoned()) log_field_lock_recovery(core::PoisonedLockKind::RwLock, field);
  return guard;
}

template <typename T>
typename core::PoisonableRwLock<T>::WriteGuard write_or_recover(core::PoisonableRwLock<T>& lock,
                                                                std::string_view field) {
  auto guard = lock.lock_exclusive();
  if (lock.is_poisoned()) log_field_lock_recovery(core::PoisonedLockKind::RwLock, field);
  return guard;
}

// Failing forms: a poisoned lock is released again before the error returns.
template <typename M, typename T>
std::expected<typename core::Poisonable<M, T>::WriteGuard, VelkorError> lock_or_fail(core::Poisonable<M, T>& lock,
                                                                                     std::string_view field) {
  auto guard = lock.lock();
  if (!guard) return std::unexpected(poisoned_field_error(field));
  return std::move(*guard);
}

template <typename T>
std::expected<typename core::PoisonableRwLock<T>::ReadGuard, VelkorError> read_or_fail(
    const core::PoisonableRwLock<T>& lock, std::string_view field) {
  auto guard = lock.read();
  if (!guard) return std::unexpected(poisoned_field_error(field));
  return std::move(*guard);
}

}  // namespace velkor::ffi
