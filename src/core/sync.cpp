/*
 * Writes the warning for the recovering lock helpers, which call it while they already hold the
 * lock, so the time spent here lengthens the critical section.
 */
#include "core/sync.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace velkor::core {

void log_poisoned_lock_recovery(PoisonedLockKind kind, const std::source_location& location) {
  namespace log = platform::log;
  // Leaves before any text is formatted.
  if (!log::enabled()) return;
  std::string message = kind == PoisonedLockKind::Mutex ? "Mutex poisoned \u2014 recovering with inner value"
                                                        : "RwLock poisoned \u2014 recovering with inner value";
  log::warn("velkor_core::sync", std::move(message),
            {{"location", fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column())}});
}

}  // namespace velkor::core
