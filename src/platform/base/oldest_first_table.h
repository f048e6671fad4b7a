// OldestFirstTable: a map of at most `capacity` entries kept in the order
// they last became the newest, for tables that forget their oldest entry to
// make room for a new one. The entries lie side by side in one array, linked
// oldest to newest, with a SlotIndex beside them. A table of a thousand
// entries touched once a message is mostly cold in the caches: looking up a
// key it does not hold reads only the index, and forgetting the oldest entry
// reads only that entry and the index, where a node-based map walks nodes
// and keys that went cold long ago.
// Key needs == and Hash; Key and Value must be default-constructible and
// movable. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/base/slot_index.h"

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
    index_.reserve(size_ + 1);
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
    index_.put(index_.free_position(hash), slot, hash);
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
    index_.erase(index_.position_of(slot, slots_[slot].hash));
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
  static constexpr std::uint32_t kNone = SlotIndex::kNone;

  struct Slot {
    Key key{};
    Value value{};
    std::uint32_t hash = 0;
    std::uint32_t older = kNone;
    std::uint32_t newer = kNone;  // or the next free slot
  };

  static std::uint32_t hash_of(const Key& key) { return SlotIndex::fold(Hash{}(key)); }

  std::uint32_t slot_of(const Key& key) const {
    if (index_.empty()) return kNone;
    return index_.slot_at(index_.probe(hash_of(key), [&](std::uint32_t slot) { return slots_[slot].key == key; }));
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
  SlotIndex index_;
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
  std::uint32_t free_ = kNone;  // freed slots, linked through `newer`
};

}  // namespace velkor
