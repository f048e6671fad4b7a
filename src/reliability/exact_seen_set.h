// ExactSeenSet: the exact-mode store of seen ids, a hash map keyed by the
// id's 16 bytes with two ordered indexes so that eviction (by origin, then
// last seen) and pruning (by first seen) never walk the whole map. Ties go
// to the smaller id (byte order, which is also the order of the id texts).
// Not internally locked.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/codec/uuid.h"
#include "platform/codec/uuid_hash.h"
#include "reliability/seen_entry.h"

namespace velkor::reliability {

class ExactSeenSet {
 public:
  using Id = platform::codec::Uuid;

  ExactSeenSet() = default;
  ExactSeenSet(ExactSeenSet&&) noexcept = default;
  ExactSeenSet& operator=(ExactSeenSet&&) noexcept = default;
  // Copies the entries; the spare nodes are not shared.
  ExactSeenSet(const ExactSeenSet& other)
      : entries_(other.entries_), by_eviction_(other.by_eviction_), by_first_seen_(other.by_first_seen_) {}

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const Id& id) const { return entries_.contains(id); }
  const SeenEntry* find(const Id& id) const;

  // REQUIRES: the id is absent.
  void insert(const Id& id, SeenEntry entry);
  bool erase(const Id& id);
  // Renews last_seen of a present id; false when absent.
  bool touch(const Id& id, std::int64_t now);

  // Removes the entry with the smallest (origin, last_seen, id); none when empty.
  void evict_one();
  // Removes every entry whose first_seen is at or before `cutoff`.
  std::uint64_t erase_first_seen_through(std::int64_t cutoff);
  // Entries whose first_seen is later than `after`.
  std::uint64_t count_first_seen_after(std::int64_t after) const;

  // Calls f(id, entry) in descending first_seen, equal times by ascending id.
  void for_each_newest_first(const std::function<void(const Id&, const SeenEntry&)>& f) const;
  // Calls f(id, entry) in no particular order.
  void for_each(const std::function<void(const Id&, const SeenEntry&)>& f) const;

 private:
  using EvictionKey = std::tuple<SeenOrigin, std::int64_t, Id>;
  using RetentionKey = std::pair<std::int64_t, Id>;

  using Map = std::unordered_map<Id, SeenEntry, platform::codec::UuidHash>;

  void erase_entry(Map::iterator it);

  Map entries_;
  std::set<EvictionKey> by_eviction_;
  std::set<RetentionKey> by_first_seen_;
  // The nodes of the last erased entry, reused by the next insert: a full
  // set evicts one entry for every new one.
  Map::node_type spare_entry_;
  std::set<EvictionKey>::node_type spare_eviction_;
  std::set<RetentionKey>::node_type spare_retention_;
};

}  // namespace velkor::reliability
