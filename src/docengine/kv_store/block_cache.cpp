/*
 * Keeps recently used blocks in a list ordered by use, with a hash index of iterators into it and
 * a running weight, all three changed together under one mutex.
 */
#include "docengine/kv_store/block_cache.h"

#include <algorithm>

namespace velkor::docengine {

BlockCache::BlockCache() {
  index_.reserve(kExpectedEntries);
}

// An empty block still weighs 1, so the capacity also bounds the entry count.
std::size_t BlockCache::weight_of(const Block& block) { return std::max<std::size_t>(block.data().len(), 1); }

BlockPtr BlockCache::get(std::size_t index) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(index);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void BlockCache::insert(std::size_t index, BlockPtr block) {
  const std::size_t w = weight_of(*block);
  if (w > kWeightCapacity) return;
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(index); it != index_.end()) {
    weight_ -= weight_of(*it->second->second);
    lru_.erase(it->second);
    index_.erase(it);
  }
  // Ends at the latest with an empty list and weight 0, since w fits the capacity by itself.
  while (weight_ + w > kWeightCapacity) {
    weight_ -= weight_of(*lru_.back().second);
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(index, std::move(block));
  index_.emplace(index, lru_.begin());
  weight_ += w;
}

std::size_t BlockCache::len() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

std::size_t BlockCache::weight() const {
  std::lock_guard lock(mutex_);
  return weight_;
}

}  // namespace velkor::docengine
