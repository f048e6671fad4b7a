/*
 * Logs the warning for the recovering lock helpers, which call it with the field's guard already
 * held, on every acquisition that finds the lock poisoned.
 */
#include "ffi/api/field_lock.h"

#include <string>

#include "platform/log/log.h"

namespace velkor::ffi {

void log_field_lock_recovery(core::PoisonedLockKind kind, std::string_view field) {
  platform::log::warn("velkor_bind",
                      kind == core::PoisonedLockKind::Mutex ? "Mutex poisoned — recovering with inner value"
                                                            : "RwLock poisoned — recovering with inner value",
                      {{"lock", std::string(field)}});
}

}  // namespace velkor::ffi
