// The decoded-block cache of one sorted table: bounded by entry weight
// (the block's data length), least recently used blocks leave first.
// Thread-safe; handed-out blocks stay valid after eviction.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "docengine/kv_store/block.h"

namespace velkor::docengine {

class BlockCache {
 public:
  static constexpr std::size_t kExpectedEntries = 1024;
  static constexpr std::size_t kWeightCapacity = 4 * 1024 * 1024;

  BlockCache();

  // The cached block, or null; a hit counts as a use.
  BlockPtr get(std::size_t index);
  // Caches `block`, evicting the least recently used blocks as needed. A
  // block heavier than the whole capacity is not kept.
  void insert(std::size_t index, BlockPtr block);

  std::size_t len() const;
  std::size_t weight() const;

 private:
  using Lru = std::list<std::pair<std::size_t, BlockPtr>>;
  static std::size_t weight_of(const Block& block);

  mutable std::mutex mutex_;
  std::size_t weight_ = 0;
  Lru lru_;  // most recently used first
  std::unordered_map<std::size_t, Lru::iterator> index_;
};

}  // namespace velkor::docengine
