// ExactSeenSet: the exact-mode store of seen ids in flat arrays: the entries
// side by side, a SlotIndex over a keyed hash of their 16 id bytes, and beside
// them two heaps that keep the eviction order (origin, then last seen) and
// the expiry order (first seen), so that neither eviction nor pruning walks
// the set and no id costs an allocation of its own. Ties go to the smaller
// id (byte order, which is also the order of the id texts).
// Not internally locked.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/base/slot_index.h"
#include "platform/codec/uuid.h"
#include "reliability/seen_entry.h"

namespace velkor::reliability {

class ExactSeenSet {
 public:
  using Id = platform::codec::Uuid;

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  bool contains(const Id& id) const { return find(id) != nullptr; }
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
  // One entry with its places in the two orders.
  struct Slot {
    Id id;
    SeenEntry entry;
    std::uint32_t eviction_at = 0;
    std::uint32_t expiry_at = 0;
  };
  std::uint32_t hash(const Id& id) const;
  // The slot holding the id, SlotIndex::kNone when none does.
  std::uint32_t slot_of(const Id& id) const;
  void erase_slot(std::uint32_t slot);

  std::vector<Slot> slots_;
  SlotIndex index_;
  std::vector<std::uint32_t> by_eviction_;    // slots, a min-heap on (origin, last_seen, id)
  std::vector<std::uint32_t> by_first_seen_;  // slots, a min-heap on (first_seen, id)
};

}  // namespace velkor::reliability
