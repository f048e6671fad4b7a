// Slot store with generations under every B-tree: an index names its value until removed.
// Not thread-safe: used by one owner at a time, under the owner's lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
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

// Grants tests access to the free list and counters (defined by the tests).
template <class T>
struct GenArenaProbe;

// `kHeaderLast` puts each entry's generation and occupancy flag behind the
// value instead of in front of it.
template <class T, bool kHeaderLast = false>
class GenArena {
 public:
  GenArena() = default;
  GenArena(GenArena&&) noexcept = default;
  GenArena& operator=(GenArena&&) noexcept = default;
  // Slot for slot: generations and the free list come along.
  GenArena(const GenArena& other) : storage_len_(other.storage_len_), len_(other.len_), first_free_(other.first_free_) {
    chunks_.reserve(other.chunks_.size());
    for (std::size_t c = 0; c < other.chunks_.size(); ++c) {
      chunks_.push_back(make_chunk(chunk_size(c)));
      const std::size_t used = std::min(chunk_size(c), storage_len_ - chunk_base(c));
      for (std::size_t i = 0; i < used; ++i) chunks_[c][i].copy_from(other.chunks_[c][i]);
    }
  }
  GenArena& operator=(const GenArena&) = delete;

  // Stores `value` in the most recently freed slot (LIFO) or a new one.
  GenIndex insert(T value) {
    if (len_ == std::numeric_limits<std::uint32_t>::max()) {
      throw InternalFault("Cannot insert more than u32::MAX elements into Arena");
    }
    ++len_;
    if (first_free_ != 0) {
      const std::uint32_t slot = first_free_ - 1;
      if (slot >= storage_len_) {
        throw InternalFault(
            "internal error: entered unreachable code: first_free pointed past the end of the "
            "arena's storage");
      }
      Entry& entry = at(slot);
      if (entry.occupied) {
        throw InternalFault(
            "internal error: entered unreachable code: first_free pointed to an occupied entry");
      }
      first_free_ = entry.next_free;
      entry.next_free = 0;
      entry.generation = next_generation(entry.generation);
      entry.fill(std::move(value));
      return {slot, entry.generation};
    }
    if (storage_len_ > std::numeric_limits<std::uint32_t>::max()) {
      throw InternalFault("Arena storage exceeded what can be represented by a u32");
    }
    const auto slot = static_cast<std::uint32_t>(storage_len_);
    if (storage_len_ == chunk_base(chunks_.size())) {
      chunks_.push_back(make_chunk(chunk_size(chunks_.size())));
    }
    at(slot).fill(std::move(value));
    ++storage_len_;
    return {slot, 1};
  }

  // The stored value, or none (nothing changes) for a stale index.
  std::optional<T> remove(GenIndex index) {
    if (!contains(index)) return std::nullopt;
    if (index.slot == std::numeric_limits<std::uint32_t>::max()) {
      throw InternalFault("u32 overflowed calculating free pointer from u32");
    }
    Entry& entry = at(index.slot);
    std::optional<T> out(std::move(entry.value()));
    entry.vacate();
    entry.next_free = first_free_;
    first_free_ = index.slot + 1;
    --len_;
    return out;
  }

  bool contains(GenIndex index) const {
    if (index.slot >= storage_len_) return false;
    const Entry& entry = at(index.slot);
    return entry.occupied && entry.generation == index.generation;
  }

  // One slot lookup for the check and the value.
  const T* get(GenIndex index) const {
    if (index.slot >= storage_len_) return nullptr;
    const Entry& entry = at(index.slot);
    return entry.occupied && entry.generation == index.generation ? &entry.value() : nullptr;
  }
  T* get_mut(GenIndex index) {
    if (index.slot >= storage_len_) return nullptr;
    Entry& entry = at(index.slot);
    return entry.occupied && entry.generation == index.generation ? &entry.value() : nullptr;
  }

  // Two values open for change at once; identical indices are a fault.
  std::pair<T*, T*> get2_mut(GenIndex first, GenIndex second) {
    if (first == second) throw InternalFault("Arena::get2_mut is called with two identical indices");
    if (first.slot == second.slot) {
      if (first.slot >= storage_len_) return {nullptr, nullptr};
      if (contains(first)) return {get_mut(first), nullptr};
      return {nullptr, get_mut(second)};
    }
    return {get_mut(first), get_mut(second)};
  }

  // Asks the processor to fetch the entry of `index` ahead of its use, every
  // line it spans; reads nothing.
  void prefetch(GenIndex index) const {
    if (index.slot >= storage_len_) return;
    const auto first = reinterpret_cast<std::uintptr_t>(&at(index.slot));
    for (std::uintptr_t line = first & ~(kLine - 1); line < first + sizeof(Entry); line += kLine) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }

  std::uint32_t len() const { return len_; }
  // Slots ever created, occupied or free.
  std::size_t storage_len() const { return storage_len_; }

 private:
  friend struct GenArenaProbe<T>;

  // Storage grows in chunks, so growing never moves stored values. The first
  // chunks double from 8 slots up to the full size, so the many small trees
  // (one per tracker fragment, say) do not each take a full chunk.
  static constexpr std::size_t kChunkBits = 8;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kFirstChunkBits = 3;
  // Chunks 0 .. kSmallChunks - 1 together hold the first kChunk slots.
  static constexpr std::size_t kSmallChunks = kChunkBits - kFirstChunkBits + 1;

  static constexpr std::size_t chunk_size(std::size_t c) {
    if (c == 0) return std::size_t{1} << kFirstChunkBits;
    return c < kSmallChunks ? std::size_t{1} << (kFirstChunkBits + c - 1) : kChunk;
  }
  // The first slot of chunk `c` (the slot count of the chunks before it).
  static constexpr std::size_t chunk_base(std::size_t c) {
    if (c == 0) return 0;
    return c < kSmallChunks ? std::size_t{1} << (kFirstChunkBits + c - 1) : (c - kSmallChunks + 1) * kChunk;
  }

  // The occupancy flag sits beside the generation, so a lookup reads one
  // cache line before it reaches the value. Behind the value they share the
  // line of a value's last field (a tree leaf's parent link: relinking the
  // leaves of a split node then touches one line per leaf).
  struct HeaderFirst {
    std::uint32_t generation = 1;
    std::uint32_t next_free = 0;  // slot + 1 of the next free entry; 0 ends the list
    bool occupied = false;
    alignas(T) std::byte bytes[sizeof(T)];
  };
  struct HeaderLast {
    alignas(T) std::byte bytes[sizeof(T)];
    std::uint32_t generation = 1;
    std::uint32_t next_free = 0;  // slot + 1 of the next free entry; 0 ends the list
    bool occupied = false;
  };
  struct Entry : std::conditional_t<kHeaderLast, HeaderLast, HeaderFirst> {
    Entry() {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { vacate(); }

    T& value() { return *std::launder(reinterpret_cast<T*>(this->bytes)); }
    const T& value() const { return *std::launder(reinterpret_cast<const T*>(this->bytes)); }
    void fill(T v) {
      ::new (static_cast<void*>(this->bytes)) T(std::move(v));
      this->occupied = true;
    }
    void vacate() {
      if (this->occupied) value().~T();
      this->occupied = false;
    }
    void copy_from(const Entry& other) {
      this->generation = other.generation;
      this->next_free = other.next_free;
      if (other.occupied) fill(other.value());
    }
  };

  // Chunks start on a cache line: an entry then spans as few lines as its size
  // allows (a 96-byte entry two, where an unaligned start makes every other
  // one span three), and a lookup reads no more lines than that. The line in
  // front of a chunk holds its size, so that a chunk handle stays one pointer.
  static constexpr std::size_t kLine = 64;
  struct ChunkFree {
    void operator()(Entry* entries) const {
      std::byte* block = reinterpret_cast<std::byte*>(entries) - kLine;
      std::destroy_n(entries, *std::launder(static_cast<std::size_t*>(static_cast<void*>(block))));
      ::operator delete(block, std::align_val_t{kLine});
    }
  };
  using Chunk = std::unique_ptr<Entry[], ChunkFree>;

  static Chunk make_chunk(std::size_t size) {
    auto* block = static_cast<std::byte*>(::operator new(kLine + size * sizeof(Entry), std::align_val_t{kLine}));
    *::new (static_cast<void*>(block)) std::size_t = size;
    auto* entries = static_cast<Entry*>(static_cast<void*>(block + kLine));
    std::uninitialized_default_construct_n(entries, size);  // Entry() cannot throw
    return Chunk(entries);
  }

  static std::pair<std::size_t, std::size_t> locate(std::size_t slot) {
    if (slot >= kChunk) return {(slot >> kChunkBits) + kSmallChunks - 1, slot & (kChunk - 1)};
    if (slot < chunk_size(0)) return {0, slot};
    const std::size_t c = static_cast<std::size_t>(std::bit_width(slot)) - kFirstChunkBits;
    return {c, slot - chunk_base(c)};
  }
  Entry& at(std::size_t slot) {
    const auto [c, i] = locate(slot);
    return chunks_[c][i];
  }
  const Entry& at(std::size_t slot) const {
    const auto [c, i] = locate(slot);
    return chunks_[c][i];
  }

  std::vector<Chunk> chunks_;
  std::size_t storage_len_ = 0;
  std::uint32_t len_ = 0;
  std::uint32_t first_free_ = 0;  // slot + 1 of the free-list head; 0 when empty
};

}  // namespace velkor::docengine
