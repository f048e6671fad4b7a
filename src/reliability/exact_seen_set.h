// ExactSeenSet: the exact-mode store of seen messages in flat arrays: the
// entries side by side, a SlotIndex over a keyed hash of their 32 key bytes
// (id and sender), and beside them two heaps that keep the eviction order
// (origin, then last seen) and the expiry order (first seen), so that
// neither eviction nor pruning walks the set and no entry costs an
// allocation of its own. Ties go to the smaller key (id, then sender, in
// byte order, which is also the order of their texts). A key also matches
// its id's any-sender entry, which only ids restored from before senders
// were kept have; a count of those spares the second probe once they are
// gone. Not internally locked.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/base/slot_index.h"
#include "reliability/seen_entry.h"
#include "reliability/seen_key.h"

namespace velkor::reliability {

class ExactSeenSet {
 public:
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // Lookups take the entry the key matches: its own, else its id's
  // any-sender entry.
  bool contains(const SeenKey& key) const { return find(key) != nullptr; }
  const SeenEntry* find(const SeenKey& key) const;

  // REQUIRES: no entry under the key itself.
  void insert(const SeenKey& key, SeenEntry entry);
  // Removes the entry the key matches; false when none does.
  bool erase(const SeenKey& key);
  // Renews last_seen of the entry the key matches; false when none does.
  bool touch(const SeenKey& key, std::int64_t now);

  // Removes the entry with the smallest (origin, last_seen, key); none when empty.
  void evict_one();
  // Removes every entry whose first_seen is at or before `cutoff`.
  std::uint64_t erase_first_seen_through(std::int64_t cutoff);
  // Entries whose first_seen is later than `after`.
  std::uint64_t count_first_seen_after(std::int64_t after) const;

  // Calls f(key, entry) in descending first_seen, equal times by ascending key.
  void for_each_newest_first(const std::function<void(const SeenKey&, const SeenEntry&)>& f) const;
  // Calls f(key, entry) in no particular order.
  void for_each(const std::function<void(const SeenKey&, const SeenEntry&)>& f) const;

 private:
  // One entry with its places in the two orders.
  struct Slot {
    SeenKey key;
    SeenEntry entry;
    std::uint32_t eviction_at = 0;
    std::uint32_t expiry_at = 0;
  };
  std::uint32_t hash(const SeenKey& key) const;
  // The slot holding the key itself, SlotIndex::kNone when none does.
  std::uint32_t slot_of(const SeenKey& key) const;
  // The slot of the entry the key matches, SlotIndex::kNone when none does.
  std::uint32_t slot_matching(const SeenKey& key) const;
  void erase_slot(std::uint32_t slot);

  std::vector<Slot> slots_;
  SlotIndex index_;
  std::vector<std::uint32_t> by_eviction_;    // slots, a min-heap on (origin, last_seen, key)
  std::vector<std::uint32_t> by_first_seen_;  // slots, a min-heap on (first_seen, key)
  std::size_t any_sender_entries_ = 0;
};

}  // namespace velkor::reliability
