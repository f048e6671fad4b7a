/*
 * Keeps the entries in one dense vector and refers to them by slot number from the hash index and
 * from the two heaps. A lookup hashes the key, probes the index and compares whole keys; insert
 * appends a slot and registers it in all three structures. Removals by key, by eviction and by
 * expiry all end in erase_slot, which takes the slot out of the three and moves the last slot into
 * the gap. Slot numbers and pointers from find are therefore good only until the next insert or
 * removal.
 */
#include "reliability/exact_seen_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <tuple>

#include "platform/crypto/random.h"

namespace velkor::reliability {

namespace {

// Ids and senders come from peers: the index hashes them under a key of this
// process's own, so that no peer can choose keys that crowd into one run of
// the index.
std::uint64_t index_key() {
  // Drawn once, on the first call; a key that changed later would make entries already in the
  // index impossible to find.
  static const std::uint64_t key = [] {
    std::array<std::uint8_t, 8> raw{};
    platform::crypto::random_bytes(raw);
    std::uint64_t value = 0;
    std::memcpy(&value, raw.data(), raw.size());
    return value;
  }();
  return key;
}

// Each step can be undone (a xor with the high half, a multiplication by an odd number), so
// different inputs give different results. The last shift brings high bits down into the low 32
// that hash() keeps.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

// Compares field by field: a smaller origin leaves first however recently it was seen, and
// last_seen decides only between equal origins.
struct EvictsFirst {
  bool operator()(const auto& a, const auto& b) const {
    return std::tie(a.entry.origin, a.entry.last_seen, a.key) < std::tie(b.entry.origin, b.entry.last_seen, b.key);
  }
};

struct ExpiresFirst {
  bool operator()(const auto& a, const auto& b) const {
    return std::tie(a.entry.first_seen, a.key) < std::tie(b.entry.first_seen, b.key);
  }
};

// A binary min-heap of slot numbers under `Before` in which every slot keeps
// its own position in its member `At`, so that any slot can leave or move.
template <auto At, typename Before>
struct SlotHeap {
  // Writes the heap cell and the slot's note of its position together; a cell changed without it
  // would make a later remove or settle start at the wrong place.
  template <typename Slots>
  static void put(std::vector<std::uint32_t>& heap, Slots& slots, std::size_t at, std::uint32_t slot) {
    heap[at] = slot;
    slots[slot].*At = static_cast<std::uint32_t>(at);
  }

  // Moves the slot at `at` up or down to its place.
  template <typename Slots>
  static void settle(std::vector<std::uint32_t>& heap, Slots& slots, std::size_t at) {
    // The moving slot is held aside while others shift into the hole it leaves, and is written
    // once at the end. At most one of the two loops moves anything: a slot that rose is already
    // smaller than all below it.
    const std::uint32_t moving = heap[at];
    const Before before;
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (!before(slots[moving], slots[heap[parent]])) break;
      put(heap, slots, at, heap[parent]);
      at = parent;
    }
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= heap.size()) break;
      // Takes the smaller child, since it becomes the parent of the other one.
      if (child + 1 < heap.size() && before(slots[heap[child + 1]], slots[heap[child]])) ++child;
      if (!before(slots[heap[child]], slots[moving])) break;
      put(heap, slots, at, heap[child]);
      at = child;
    }
    // Needed even when nothing moved: this is what gives a newly pushed slot its position.
    put(heap, slots, at, moving);
  }

  template <typename Slots>
  static void push(std::vector<std::uint32_t>& heap, Slots& slots, std::uint32_t slot) {
    heap.push_back(slot);
    settle(heap, slots, heap.size() - 1);
  }

  template <typename Slots>
  static void remove(std::vector<std::uint32_t>& heap, Slots& slots, std::size_t at) {
    const std::uint32_t last = heap.back();
    heap.pop_back();
    // The removed slot was itself the last cell, so there is no gap to fill.
    if (at == heap.size()) return;
    heap[at] = last;
    // The filler comes from another part of the heap, so it may have to go up as well as down.
    settle(heap, slots, at);
  }
};

template <typename Slot>
using EvictionHeap = SlotHeap<&Slot::eviction_at, EvictsFirst>;
template <typename Slot>
using ExpiryHeap = SlotHeap<&Slot::expiry_at, ExpiresFirst>;

}  // namespace

// The key's bytes must fit into the 32 of `words`. Each word is mixed into the result so far, so
// swapping two words changes the hash. Two keys with the same 32-bit result cost only an extra
// comparison, as the probes compare the keys themselves.
std::uint32_t ExactSeenSet::hash(const SeenKey& key) const {
  std::array<std::uint64_t, 4> words{};
  std::memcpy(words.data(), &key, sizeof key);
  std::uint64_t h = index_key();
  for (const std::uint64_t word : words) h = mix(h ^ word);
  return static_cast<std::uint32_t>(h);
}

std::uint32_t ExactSeenSet::slot_of(const SeenKey& key) const {
  if (index_.empty()) return SlotIndex::kNone;
  return index_.slot_at(index_.probe(hash(key), [&](std::uint32_t slot) { return slots_[slot].key == key; }));
}

// The key's own entry wins over the any-sender one. When both exist, erase removes only the own
// entry, and the key then still matches the other.
std::uint32_t ExactSeenSet::slot_matching(const SeenKey& key) const {
  const std::uint32_t own = slot_of(key);
  if (own != SlotIndex::kNone || any_sender_entries_ == 0) return own;
  return slot_of(key.any_sender());
}

// The heaps and the index go first, because they need the slot's key, times and positions, which
// the move below overwrites.
void ExactSeenSet::erase_slot(std::uint32_t slot) {
  EvictionHeap<Slot>::remove(by_eviction_, slots_, slots_[slot].eviction_at);
  ExpiryHeap<Slot>::remove(by_first_seen_, slots_, slots_[slot].expiry_at);
  index_.erase(index_.position_of(slot, hash(slots_[slot].key)));
  if (slots_[slot].key.sender.is_any()) --any_sender_entries_;
  const auto last = static_cast<std::uint32_t>(slots_.size() - 1);
  if (slot != last) {
    // The last slot fills the gap, so the slots stay side by side.
    const std::uint32_t last_hash = hash(slots_[last].key);
    index_.put(index_.position_of(last, last_hash), slot, last_hash);
    // The copy brings its heap positions along, so the two cells that named `last` can be found
    // and renamed. With slots 0 to 4, erasing 1 copies slot 4 into 1 and turns both 4s into 1s.
    // The heap order rests on the contents, not the numbers, so nothing has to settle again.
    slots_[slot] = slots_[last];
    by_eviction_[slots_[slot].eviction_at] = slot;
    by_first_seen_[slots_[slot].expiry_at] = slot;
  }
  slots_.pop_back();
}

const SeenEntry* ExactSeenSet::find(const SeenKey& key) const {
  const std::uint32_t slot = slot_matching(key);
  return slot == SlotIndex::kNone ? nullptr : &slots_[slot].entry;
}

void ExactSeenSet::insert(const SeenKey& key, SeenEntry entry) {
  // Room is made before the probe, so that the position it finds still holds when put uses it.
  index_.reserve(slots_.size() + 1);
  const std::uint32_t key_hash = hash(key);
  const std::size_t at = index_.probe(key_hash, [&](std::uint32_t slot) { return slots_[slot].key == key; });
  // A key already present keeps its stored entry unchanged; an any-sender entry of the same id
  // does not count as present.
  if (index_.slot_at(at) != SlotIndex::kNone) return;
  const auto slot = static_cast<std::uint32_t>(slots_.size());
  // The slot must be in the vector before the heap pushes, which compare it with others there.
  slots_.push_back(Slot{.key = key, .entry = entry});
  index_.put(at, slot, key_hash);
  if (key.sender.is_any()) ++any_sender_entries_;
  EvictionHeap<Slot>::push(by_eviction_, slots_, slot);
  ExpiryHeap<Slot>::push(by_first_seen_, slots_, slot);
}

bool ExactSeenSet::erase(const SeenKey& key) {
  const std::uint32_t slot = slot_matching(key);
  if (slot == SlotIndex::kNone) return false;
  erase_slot(slot);
  return true;
}

bool ExactSeenSet::touch(const SeenKey& key, std::int64_t now) {
  const std::uint32_t slot = slot_matching(key);
  if (slot == SlotIndex::kNone) return false;
  SeenEntry& entry = slots_[slot].entry;
  if (entry.last_seen == now) return true;
  entry.last_seen = now;
  // Only the eviction order depends on last_seen. first_seen stays, so a touch does not postpone
  // expiry.
  EvictionHeap<Slot>::settle(by_eviction_, slots_, slots_[slot].eviction_at);
  return true;
}

void ExactSeenSet::evict_one() {
  if (!by_eviction_.empty()) erase_slot(by_eviction_.front());
}

std::uint64_t ExactSeenSet::erase_first_seen_through(std::int64_t cutoff) {
  std::uint64_t removed = 0;
  // The front has the smallest first_seen, so the loop can stop at the first later one. With times
  // 3, 10 and 12 and a cutoff of 10, two entries go.
  while (!by_first_seen_.empty() && slots_[by_first_seen_.front()].entry.first_seen <= cutoff) {
    erase_slot(by_first_seen_.front());
    ++removed;
  }
  return removed;
}

// Walks all slots. For the same instant it counts just the entries that erase_first_seen_through
// would leave.
std::uint64_t ExactSeenSet::count_first_seen_after(std::int64_t after) const {
  return static_cast<std::uint64_t>(
      std::count_if(slots_.begin(), slots_.end(), [after](const Slot& slot) { return slot.entry.first_seen > after; }));
}

void ExactSeenSet::for_each_newest_first(const std::function<void(const SeenKey&, const SeenEntry&)>& f) const {
  // Slot numbers are sorted instead of the slots, whose places the index and heaps rely on. `f`
  // must not insert or erase, as the numbers would go stale.
  std::vector<std::uint32_t> order(slots_.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    return x.entry.first_seen != y.entry.first_seen ? x.entry.first_seen > y.entry.first_seen : x.key < y.key;
  });
  for (const std::uint32_t slot : order) f(slots_[slot].key, slots_[slot].entry);
}

void ExactSeenSet::for_each(const std::function<void(const SeenKey&, const SeenEntry&)>& f) const {
  // `f` must not change the set: an insert or erase would invalidate this iteration.
  for (const Slot& slot : slots_) f(slot.key, slot.entry);
}

}  // namespace velkor::reliability
