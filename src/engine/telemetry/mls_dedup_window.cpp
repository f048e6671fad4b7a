/*
 * Counts the records of each key in a window that starts with the key's first record: the eleventh
 * within 1000 ms is refused, and one arriving 1000 ms or more after the start opens a new window.
 */
#include "engine/telemetry/mls_dedup_window.h"

#include "platform/base/arith.h"

namespace velkor::engine {

bool MlsDedupWindow::admit(std::string_view key, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  const std::string text(key);
  if (entries_.size() >= kCapacity && !entries_.contains(text)) {
    std::erase_if(entries_, [now_ms](const auto& entry) {
      return saturating_sub(now_ms, entry.second.first_seen_ms) > kWindowMs;
    });
    // Nothing had aged out, so all counts are forgotten to keep memory bounded.
    if (entries_.size() >= kCapacity) entries_.clear();
  }
  auto [found, inserted] = entries_.try_emplace(text, Entry{now_ms, 0});
  Entry& entry = found->second;
  if (!inserted && saturating_sub(now_ms, entry.first_seen_ms) >= kWindowMs) entry = Entry{now_ms, 0};
  if (entry.count >= kMaxPerWindow) return false;
  ++entry.count;
  return true;
}

}  // namespace velkor::engine
