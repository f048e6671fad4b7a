/*
 * Keeps a map for lookup and a deque in marking order for ageing, which must change together.
 * Marking prunes first, then looks the key up, then evicts if full. Dropped map nodes are parked
 * in spare_entry_ for the next mark.
 */
#include "reliability/relay_seen_set.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::reliability {

RelaySeenSet::RelaySeenSet(std::uint64_t capacity, std::uint64_t ttl_secs,
                           std::shared_ptr<const platform::time::Clock> clock)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      ttl_nanos_(saturating_mul(ttl_secs, std::uint64_t{1'000'000'000})),
      clock_(std::move(clock)) {
  // Reserves for at most 1024 marks up front; a larger capacity is reached by growth.
  entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, 1024)));
}

bool RelaySeenSet::is_live(platform::time::Instant marked, platform::time::Instant now) const {
  return now.nanos_since(marked) < ttl_nanos_;
}

void RelaySeenSet::drop_oldest() {
  spare_entry_ = entries_.extract(order_.front().key);
  order_.pop_front();
}

bool RelaySeenSet::check_and_mark_seen(const SeenKey& key) {
  const platform::time::Instant now = clock_->now_monotonic();
  // Pruning first means that a key found below is still live, so no age check is needed.
  prune_seen(now);
  if (entries_.contains(key)) {
    duplicates_ = saturating_add(duplicates_, std::uint64_t{1});
    return true;
  }
  while (entries_.size() >= capacity_ && !order_.empty()) {
    drop_oldest();
    evictions_ = saturating_add(evictions_, std::uint64_t{1});
  }
  if (spare_entry_.empty()) {
    entries_.emplace(key, now);
  } else {
    // The key is known to be absent, so the insert succeeds and leaves spare_entry_ empty.
    spare_entry_.key() = key;
    spare_entry_.mapped() = now;
    entries_.insert(std::move(spare_entry_));
  }
  order_.push_back(Mark{.key = key, .at = now});
  return false;
}

bool RelaySeenSet::seen_recently(const SeenKey& key) const {
  auto it = entries_.find(key);
  return it != entries_.end() && is_live(it->second, clock_->now_monotonic());
}

void RelaySeenSet::forget_seen(const SeenKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  spare_entry_ = entries_.extract(it);
  // A mark left behind would later drop the key too early if it had been marked again.
  std::erase_if(order_, [&](const Mark& mark) { return mark.key == key; });
}

void RelaySeenSet::prune_seen(platform::time::Instant now) {
  while (!order_.empty() && !is_live(order_.front().at, now)) drop_oldest();
}

}  // namespace velkor::reliability
