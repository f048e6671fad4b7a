/*
 * Matches set-up starts with their ends by key and keeps the elapsed times, holding both the open
 * starts and the latencies to fixed limits.
 */
#include "telemetry/session_pairer.h"

#include <algorithm>
#include <limits>

namespace velkor::telemetry {

void SessionPairer::expire(std::int64_t now_ms) {
  // Near the smallest 64-bit value the subtraction would overflow, so the cutoff stops at that
  // minimum and nothing expires.
  const std::int64_t cutoff =
      now_ms < std::numeric_limits<std::int64_t>::min() + kExpiryMs ? std::numeric_limits<std::int64_t>::min()
                                                                     : now_ms - kExpiryMs;
  std::erase_if(open_starts_, [cutoff](const auto& entry) { return entry.second < cutoff; });
}

bool SessionPairer::apply(const PairingOp& op, std::int64_t now_ms) {
  if (std::holds_alternative<CountEncryption>(op)) return true;
  if (std::holds_alternative<NoPairing>(op)) return false;
  expire(now_ms);
  if (const auto* start = std::get_if<PairingStart>(&op)) {
    // A repeated start does not move the first one's time, so the latency covers the whole wait.
    if (open_starts_.contains(start->key)) return false;
    if (open_starts_.size() >= kMaxOpenStarts) {
      auto oldest = std::min_element(open_starts_.begin(), open_starts_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      open_starts_.erase(oldest);
    }
    open_starts_.emplace(start->key, start->at_ms);
    return false;
  }
  const auto& end = std::get<PairingEnd>(op);
  auto found = open_starts_.find(end.key);
  if (found == open_starts_.end()) return false;
  const std::int64_t started = found->second;
  open_starts_.erase(found);
  if (latencies_.size() >= kMaxLatencies) latencies_.pop_front();
  // A start at 1,000 and an end at 1,250 give 250; an end at 900 gives 0 instead of -100.
  latencies_.push_back(end.at_ms > started ? end.at_ms - started : 0);
  return false;
}

}  // namespace velkor::telemetry
