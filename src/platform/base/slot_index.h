// SlotIndex: an open-addressed index from a 32-bit hash to the numbers of
// slots kept side by side in an array beside it, for tables whose entries
// live in such an array. Linear probing, at most half full; an erased
// position takes back the later ones of its run, so that every probe still
// meets its slot before a free position. The hash places a slot and spares
// most comparisons of its key; the caller hashes keys a peer chooses under
// a key of its own. Value type, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velkor {

class SlotIndex {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // The 32 bits of a 64-bit hash the index places a slot by.
  static std::uint32_t fold(std::uint64_t hash) { return static_cast<std::uint32_t>(hash ^ (hash >> 32)); }

  bool empty() const { return buckets_.empty(); }
  // Positions, a power of two (0 before the first reserve).
  std::size_t positions() const { return buckets_.size(); }
  std::uint64_t heap_bytes() const { return buckets_.capacity() * sizeof(Bucket); }

  // The positions `entries` need at most half full.
  static std::size_t positions_for(std::size_t entries) {
    std::size_t size = kFirstSize;
    while (size < 2 * entries) size *= 2;
    return size;
  }
  // The heap bytes the index for `entries` takes.
  static std::uint64_t heap_bytes_for(std::size_t entries);
  // Room for `entries` at most half full; grows (placing every slot again)
  // when it has less.
  void reserve(std::size_t entries) {
    // A power of two of at least kFirstSize once made: the one test below
    // is all most calls cost.
    if (!buckets_.empty() && buckets_.size() >= 2 * entries) return;
    const std::vector<Bucket> old = std::exchange(buckets_, std::vector<Bucket>(positions_for(entries)));
    for (const Bucket& bucket : old) {
      if (bucket.slot != kNone) buckets_[free_position(bucket.hash)] = bucket;
    }
  }

  // The position of the slot hashed to `hash` for which `is(slot)` holds,
  // or the free position that ends its run. REQUIRES: not empty.
  template <typename Is>
  std::size_t probe(std::uint32_t hash, Is is) const {
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Bucket& bucket = buckets_[at];
      if (bucket.slot == kNone || (bucket.hash == hash && is(bucket.slot))) return at;
    }
  }
  // The free position that ends the run of `hash`, where a slot not yet
  // indexed goes. REQUIRES: not empty.
  std::size_t free_position(std::uint32_t hash) const {
    std::size_t at = hash & mask();
    while (buckets_[at].slot != kNone) at = (at + 1) & mask();
    return at;
  }
  // The slot at `at`, kNone when the position is free.
  std::uint32_t slot_at(std::size_t at) const { return buckets_[at].slot; }
  // The position naming `slot`, which is hashed to `hash`. REQUIRES: it is
  // indexed.
  std::size_t position_of(std::uint32_t slot, std::uint32_t hash) const {
    return probe(hash, [slot](std::uint32_t other) { return other == slot; });
  }
  // Names `slot`, hashed to `hash`, at `at`: a free position a probe ended
  // at, or one that names another slot of the same hash in its place.
  void put(std::size_t at, std::uint32_t slot, std::uint32_t hash) { buckets_[at] = Bucket{slot, hash}; }
  // Frees `at`; later positions of its run move back into it.
  void erase(std::size_t hole) {
    for (std::size_t at = (hole + 1) & mask(); buckets_[at].slot != kNone; at = (at + 1) & mask()) {
      const std::size_t home = buckets_[at].hash & mask();
      // The slot at `at` may fill the hole unless its home lies after the
      // hole, up to `at`.
      if (((at - home) & mask()) >= ((at - hole) & mask())) {
        buckets_[hole] = buckets_[at];
        hole = at;
      }
    }
    buckets_[hole].slot = kNone;
  }
  void clear() { buckets_.clear(); }

 private:
  static constexpr std::size_t kFirstSize = 16;

  struct Bucket {
    std::uint32_t slot = kNone;
    std::uint32_t hash = 0;
  };

  std::size_t mask() const { return buckets_.size() - 1; }

  std::vector<Bucket> buckets_;
};

inline std::uint64_t SlotIndex::heap_bytes_for(std::size_t entries) {
  return std::uint64_t{positions_for(entries)} * sizeof(Bucket);
}

}  // namespace velkor
