// OldestFirstTable: a map of at most `capacity` entries kept in the order
// they last became the newest, for tables that forget their oldest entry to
// make room for a new one. The entries lie side by side in one array, linked
// oldest to newest, with an open-addressed index of slot and hash beside
// them. A table of a thousand entries touched once a message is mostly cold
// in the caches: looking up a key it does not hold reads only the index,
// and forgetting the oldest entry reads only that entry and the index, where
// a node-based map walks nodes and keys that went cold long ago.
// Key needs == and Hash; Key and Value must be default-constructible and
// movable. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velkor {

template <typename Key, typename Value, typename Hash>
class OldestFirstTable {
 public:
  // REQUIRES: 0 < capacity < 2^31.
  explicit OldestFirstTable(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }

  Value* find(const Key& key) {
    const std::uint32_t slot = slot_of(key);
    return slot == kNone ? nullptr : &slots_[slot].value;
  }
  const Value* find(const Key& key) const {
    const std::uint32_t slot = slot_of(key);
    return slot == kNone ? nullptr : &slots_[slot].value;
  }

  // Puts `value` under `key` as the newest entry.
  // REQUIRES: `key` is absent and the table is not full.
  Value& insert_newest(Key key, Value value) {
    if (2 * (size_ + 1) > index_.size()) grow_index();
    const std::uint32_t hash = hash_of(key);
    std::uint32_t slot = free_;
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      free_ = slots_[slot].newer;
    }
    Slot& placed = slots_[slot];
    placed.key = std::move(key);
    placed.value = std::move(value);
    placed.hash = hash;
    link_newest(slot);
    index_[free_bucket(hash)] = Bucket{slot, hash};
    ++size_;
    return placed.value;
  }

  // Makes the entry under `key` the newest; false when there is none.
  bool make_newest(const Key& key) {
    const std::uint32_t slot = slot_of(key);
    if (slot == kNone) return false;
    unlink(slot);
    link_newest(slot);
    return true;
  }

  // REQUIRES: not empty.
  const Key& oldest_key() const { return slots_[oldest_].key; }
  const Value& oldest_value() const { return slots_[oldest_].value; }

  // Forgets the oldest entry. REQUIRES: not empty.
  void pop_oldest() {
    const std::uint32_t slot = oldest_;
    erase_bucket(bucket_of(slot));
    unlink(slot);
    // Its key and value give back what they hold now, not when the slot is
    // reused.
    slots_[slot].key = Key{};
    slots_[slot].value = Value{};
    slots_[slot].newer = free_;
    free_ = slot;
    --size_;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kFirstIndexSize = 16;

  struct Slot {
    Key key{};
    Value value{};
    std::uint32_t hash = 0;
    std::uint32_t older = kNone;
    std::uint32_t newer = kNone;  // or the next free slot
  };
  // The slot an index position names (kNone when free) and its key's hash,
  // which places it and spares most key comparisons.
  struct Bucket {
    std::uint32_t slot = kNone;
    std::uint32_t hash = 0;
  };

  static std::uint32_t hash_of(const Key& key) {
    const std::uint64_t h = Hash{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  std::size_t mask() const { return index_.size() - 1; }

  std::uint32_t slot_of(const Key& key) const {
    if (index_.empty()) return kNone;
    const std::uint32_t hash = hash_of(key);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Bucket& bucket = index_[at];
      if (bucket.slot == kNone) return kNone;
      if (bucket.hash == hash && slots_[bucket.slot].key == key) return bucket.slot;
    }
  }

  std::size_t free_bucket(std::uint32_t hash) const {
    std::size_t at = hash & mask();
    while (index_[at].slot != kNone) at = (at + 1) & mask();
    return at;
  }

  std::size_t bucket_of(std::uint32_t slot) const {
    std::size_t at = slots_[slot].hash & mask();
    while (index_[at].slot != slot) at = (at + 1) & mask();
    return at;
  }

  // Twice the entries, so that the index stays at most half full.
  void grow_index() {
    const std::vector<Bucket> old = std::exchange(index_, {});
    std::size_t size = kFirstIndexSize;
    while (size < 2 * (size_ + 1)) size *= 2;
    index_.assign(size, Bucket{});
    for (const Bucket& bucket : old) {
      if (bucket.slot != kNone) index_[free_bucket(bucket.hash)] = bucket;
    }
  }

  // Later buckets of the same run move back into the hole, so that every
  // probe still meets its key before a free bucket.
  void erase_bucket(std::size_t hole) {
    for (std::size_t at = (hole + 1) & mask(); index_[at].slot != kNone; at = (at + 1) & mask()) {
      const std::size_t home = index_[at].hash & mask();
      if (((at - home) & mask()) >= ((at - hole) & mask())) {
        index_[hole] = index_[at];
        hole = at;
      }
    }
    index_[hole].slot = kNone;
  }

  void link_newest(std::uint32_t slot) {
    slots_[slot].older = newest_;
    slots_[slot].newer = kNone;
    if (newest_ != kNone) slots_[newest_].newer = slot;
    newest_ = slot;
    if (oldest_ == kNone) oldest_ = slot;
  }

  void unlink(std::uint32_t slot) {
    const Slot& leaving = slots_[slot];
    if (leaving.older != kNone) {
      slots_[leaving.older].newer = leaving.newer;
    } else {
      oldest_ = leaving.newer;
    }
    if (leaving.newer != kNone) {
      slots_[leaving.newer].older = leaving.older;
    } else {
      newest_ = leaving.older;
    }
  }

  std::size_t capacity_;
  std::size_t size_ = 0;
  std::vector<Slot> slots_;
  std::vector<Bucket> index_;  // a power of two in size, at most half full
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
  std::uint32_t free_ = kNone;  // freed slots, linked through `newer`
};

}  // namespace velkor
