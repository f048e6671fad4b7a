// Slot store with generations under every B-tree: an index names its value until removed.
// Not thread-safe: used by one owner at a time, under the owner's lock.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

// Generation after `g`; never 0, so 4294967295 is followed by 1.
constexpr std::uint32_t next_generation(std::uint32_t g) {
  return g == std::numeric_limits<std::uint32_t>::max() ? 1 : g + 1;
}

struct GenIndex {
  std::uint32_t slot = 0;
  std::uint32_t generation = 1;

  friend bool operator==(GenIndex, GenIndex) = default;
};

// Debug form: Index { slot: 3, generation: Generation(1) }.
inline std::string debug_string(GenIndex index) {
  return "Index { slot: " + std::to_string(index.slot) + ", generation: Generation(" +
         std::to_string(index.generation) + ") }";
}

// Grants tests access to the free list and counters (specialised in tests).
template <class T>
struct GenArenaProbe;

template <class T>
class GenArena {
 public:
  GenArena() = default;

  // Stores `value` in the most recently freed slot (LIFO) or a new one.
  GenIndex insert(T value) {
    if (len_ == std::numeric_limits<std::uint32_t>::max()) {
      throw InternalFault("Cannot insert more than u32::MAX elements into Arena");
    }
    ++len_;
    if (first_free_ != 0) {
      const std::uint32_t slot = first_free_ - 1;
      if (slot >= storage_.size()) {
        throw InternalFault(
            "internal error: entered unreachable code: first_free pointed past the end of the "
            "arena's storage");
      }
      Entry& entry = storage_[slot];
      if (entry.value.has_value()) {
        throw InternalFault(
            "internal error: entered unreachable code: first_free pointed to an occupied entry");
      }
      first_free_ = entry.next_free;
      entry.next_free = 0;
      entry.generation = next_generation(entry.generation);
      entry.value.emplace(std::move(value));
      return {slot, entry.generation};
    }
    if (storage_.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw InternalFault("Arena storage exceeded what can be represented by a u32");
    }
    const auto slot = static_cast<std::uint32_t>(storage_.size());
    storage_.push_back(Entry{1, 0, std::move(value)});
    return {slot, 1};
  }

  // The stored value, or none (nothing changes) for a stale index.
  std::optional<T> remove(GenIndex index) {
    if (!contains(index)) return std::nullopt;
    if (index.slot == std::numeric_limits<std::uint32_t>::max()) {
      throw InternalFault("u32 overflowed calculating free pointer from u32");
    }
    Entry& entry = storage_[index.slot];
    std::optional<T> out = std::move(entry.value);
    entry.value.reset();
    entry.next_free = first_free_;
    first_free_ = index.slot + 1;
    --len_;
    return out;
  }

  bool contains(GenIndex index) const {
    return index.slot < storage_.size() && storage_[index.slot].value.has_value() &&
           storage_[index.slot].generation == index.generation;
  }

  const T* get(GenIndex index) const { return contains(index) ? &*storage_[index.slot].value : nullptr; }
  T* get_mut(GenIndex index) { return contains(index) ? &*storage_[index.slot].value : nullptr; }

  // Two values open for change at once; identical indices are a fault.
  std::pair<T*, T*> get2_mut(GenIndex first, GenIndex second) {
    if (first == second) throw InternalFault("Arena::get2_mut is called with two identical indices");
    if (first.slot == second.slot) {
      if (first.slot >= storage_.size()) return {nullptr, nullptr};
      if (contains(first)) return {get_mut(first), nullptr};
      return {nullptr, get_mut(second)};
    }
    return {get_mut(first), get_mut(second)};
  }

  std::uint32_t len() const { return len_; }
  // Slots ever created, occupied or free.
  std::size_t storage_len() const { return storage_.size(); }

 private:
  friend struct GenArenaProbe<T>;

  struct Entry {
    std::uint32_t generation;
    std::uint32_t next_free;  // slot + 1 of the next free entry; 0 ends the list
    std::optional<T> value;   // empty for a free entry
  };

  std::vector<Entry> storage_;
  std::uint32_t len_ = 0;
  std::uint32_t first_free_ = 0;  // slot + 1 of the free-list head; 0 when empty
};

}  // namespace velkor::docengine
