#include "reliability/relay_seen_set.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::reliability {

RelaySeenSet::RelaySeenSet(std::uint64_t capacity, std::uint64_t ttl_secs,
                           std::shared_ptr<const platform::time::Clock> clock)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      ttl_nanos_(saturating_mul(ttl_secs, std::uint64_t{1'000'000'000})),
      clock_(std::move(clock)) {
  entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, 1024)));
}

bool RelaySeenSet::is_live(platform::time::Instant marked, platform::time::Instant now) const {
  return now.nanos_since(marked) < ttl_nanos_;
}

bool RelaySeenSet::check_and_mark_seen(std::string_view id) {
  const platform::time::Instant now = clock_->now_monotonic();
  prune_seen(now);
  if (entries_.find(id) != entries_.end()) {
    duplicates_ = saturating_add(duplicates_, std::uint64_t{1});
    return true;
  }
  while (entries_.size() >= capacity_ && !order_.empty()) {
    if (auto it = entries_.find(order_.front()); it != entries_.end()) entries_.erase(it);
    order_.pop_front();
    evictions_ = saturating_add(evictions_, std::uint64_t{1});
  }
  entries_.emplace(std::string(id), now);
  order_.emplace_back(id);
  return false;
}

bool RelaySeenSet::seen_recently(std::string_view id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && is_live(it->second, clock_->now_monotonic());
}

void RelaySeenSet::forget_seen(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  entries_.erase(it);
  std::erase(order_, id);
}

void RelaySeenSet::prune_seen(platform::time::Instant now) {
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it != entries_.end() && is_live(it->second, now)) return;
    if (it != entries_.end()) entries_.erase(it);
    order_.pop_front();
  }
}

}  // namespace velkor::reliability
