#include "reliability/exact_seen_set.h"

#include <iterator>
#include <limits>

namespace velkor::reliability {

const SeenEntry* ExactSeenSet::find(const Id& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void ExactSeenSet::insert(const Id& id, SeenEntry entry) {
  // One look-up: the map refuses an id it holds, and nothing else changes.
  if (spare_entry_.empty()) {
    if (!entries_.try_emplace(id, entry).second) return;
  } else {
    spare_entry_.key() = id;
    spare_entry_.mapped() = entry;
    auto placed = entries_.insert(std::move(spare_entry_));
    if (!placed.inserted) {
      spare_entry_ = std::move(placed.node);
      return;
    }
  }
  if (spare_eviction_.empty()) {
    by_eviction_.emplace(entry.origin, entry.last_seen, id);
  } else {
    spare_eviction_.value() = EvictionKey{entry.origin, entry.last_seen, id};
    by_eviction_.insert(std::move(spare_eviction_));
  }
  if (spare_retention_.empty()) {
    by_first_seen_.emplace(entry.first_seen, id);
  } else {
    spare_retention_.value() = RetentionKey{entry.first_seen, id};
    by_first_seen_.insert(std::move(spare_retention_));
  }
}

void ExactSeenSet::erase_entry(Map::iterator it) {
  const Id& id = it->first;
  spare_eviction_ = by_eviction_.extract(EvictionKey{it->second.origin, it->second.last_seen, id});
  spare_retention_ = by_first_seen_.extract(RetentionKey{it->second.first_seen, id});
  spare_entry_ = entries_.extract(it);
}

bool ExactSeenSet::erase(const Id& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  erase_entry(it);
  return true;
}

bool ExactSeenSet::touch(const Id& id, std::int64_t now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.last_seen == now) return true;
  auto node = by_eviction_.extract(EvictionKey{it->second.origin, it->second.last_seen, id});
  it->second.last_seen = now;
  std::get<1>(node.value()) = now;
  by_eviction_.insert(std::move(node));
  return true;
}

void ExactSeenSet::evict_one() {
  if (by_eviction_.empty()) return;
  erase_entry(entries_.find(std::get<2>(*by_eviction_.begin())));
}

std::uint64_t ExactSeenSet::erase_first_seen_through(std::int64_t cutoff) {
  std::uint64_t removed = 0;
  while (!by_first_seen_.empty() && by_first_seen_.begin()->first <= cutoff) {
    erase_entry(entries_.find(by_first_seen_.begin()->second));
    ++removed;
  }
  return removed;
}

std::uint64_t ExactSeenSet::count_first_seen_after(std::int64_t after) const {
  if (after == std::numeric_limits<std::int64_t>::max()) return 0;
  auto first = by_first_seen_.lower_bound(RetentionKey{after + 1, Id::nil()});
  return static_cast<std::uint64_t>(std::distance(first, by_first_seen_.end()));
}

void ExactSeenSet::for_each_newest_first(const std::function<void(const Id&, const SeenEntry&)>& f) const {
  auto it = by_first_seen_.end();
  while (it != by_first_seen_.begin()) {
    // One run of equal first_seen times, walked forwards for ascending ids.
    auto run_end = it;
    const std::int64_t t = std::prev(it)->first;
    auto run_begin = std::prev(it);
    while (run_begin != by_first_seen_.begin() && std::prev(run_begin)->first == t) --run_begin;
    for (auto r = run_begin; r != run_end; ++r) f(r->second, entries_.find(r->second)->second);
    it = run_begin;
  }
}

void ExactSeenSet::for_each(const std::function<void(const Id&, const SeenEntry&)>& f) const {
  for (const auto& [id, entry] : entries_) f(id, entry);
}

}  // namespace velkor::reliability
