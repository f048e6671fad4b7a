// KeptTable: entries kept under their id text for a while after their last
// fragment, bounded in entries and in the heap bytes they take; what got a
// fragment longest ago goes first. The entries lie side by side with a
// SlotIndex over a keyed hash of their message's id (the id text
// without a send's mark), so that a look-up of an id text with no entry,
// which every frame of a new message makes, reads one line of the index
// whatever the table holds, and peers cannot choose ids that crowd into one
// run of it; the sends of one message are chained together, and the time
// order is a list through the entries. The room for every entry and the
// index are taken at the first keep and counted in the bytes, so that what
// the budget counts is what the heap holds. Not thread-safe: the BLE link
// guards it with its assemblies lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/slot_index.h"
#include "platform/time/clock.h"
#include "transport/ble/send_marks.h"

namespace velkor::transport::ble {

// Heap bytes counted for each kept entry besides what it holds: what the
// allocator adds to each of its blocks.
inline constexpr std::uint64_t KEPT_ENTRY_OVERHEAD = 64;

struct KeptLimits {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;        // heap bytes of all entries together, bookkeeping included
  std::uint64_t entry_bytes = 0;  // heap bytes of one entry, bookkeeping included
};

// A handful of sends of one message (its id text, and that text under
// another send's mark) is all a sender makes; a further one is not kept, so
// that however many id texts a peer makes for one message, a look-up under
// it compares no more than these.
inline constexpr std::size_t MAX_KEPT_SENDS = 8;

// What the index hashes an id text by: its message's id, under a key of
// this process's own.
std::uint32_t kept_id_hash(std::string_view id);

// Entry: a value type with `last_fragment_at` (an Instant) and
// `heap_bytes()`, what it holds on the heap, fixed once kept.
template <typename Entry>
class KeptTable {
 public:
  explicit KeptTable(KeptLimits limits) : limits_(limits) {}

  std::size_t size() const { return count_; }
  // Heap bytes of the entries, their id texts and the table's own room.
  std::uint64_t bytes() const { return bytes_ + fixed_bytes(); }
  // The room for every entry and the index, which the first keep takes.
  static std::uint64_t room_bytes_for(KeptLimits limits) {
    return std::uint64_t{limits.entries} * (sizeof(Slot) + sizeof(std::uint32_t)) +
           SlotIndex::heap_bytes_for(limits.entries);
  }
  // What one entry with `heap_bytes` of its own under an id text of
  // `id_size` bytes is counted: those, its id text, and what the allocator
  // adds to each block.
  static std::uint64_t cost_of(std::uint64_t heap_bytes, std::size_t id_size) {
    return heap_bytes + id_size + KEPT_ENTRY_OVERHEAD;
  }

  Entry* find(std::string_view id) {
    const std::uint32_t slot = slot_of(id);
    return slot == kNone ? nullptr : &slots_[slot].entry;
  }
  const Entry* find(std::string_view id) const {
    const std::uint32_t slot = slot_of(id);
    return slot == kNone ? nullptr : &slots_[slot].entry;
  }

  // Calls `visit` (id text, entry) on the entries of the message `id`'s id
  // text names (that text, or another send's of the same message id).
  template <typename Visit>
  void visit_sends(std::string_view id, Visit visit) {
    for (std::uint32_t slot = first_send_of(id); slot != kNone;) {
      Slot& s = slots_[slot];
      const std::uint32_t next = s.next_send;
      visit(std::string_view(s.id), s.entry);
      slot = next;
    }
  }

  // Keeps `entry` under `id` in place of what was kept under it, dropping
  // what got its last fragment longest ago until it fits with `reserved`
  // bytes held elsewhere within the budget. One over the entry limit is
  // not kept.
  void keep(std::string id, Entry entry, std::uint64_t reserved = 0) {
    forget(id);
    const std::uint64_t cost = cost_of(entry.heap_bytes(), id.size());
    if (cost > limits_.entry_bytes || cost + room_bytes() > limits_.bytes) return;
    if (sends_of(id) >= MAX_KEPT_SENDS) return;
    make_room(cost + reserved, 1);
    if (count_ >= limits_.entries || bytes_ + room_bytes() + cost + reserved > limits_.bytes) return;
    if (index_.empty()) {
      index_.reserve(limits_.entries);
      slots_.reserve(limits_.entries);
      free_.reserve(limits_.entries);
    }
    std::uint32_t slot = kNone;
    if (free_.empty()) {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    Slot& s = slots_[slot];
    s.id = std::move(id);
    s.entry = std::move(entry);
    s.cost = cost;
    s.hash = kept_id_hash(s.id);
    const std::size_t at = position_of_message(s.id, s.hash);
    s.next_send = index_.slot_at(at);
    index_.put(at, slot, s.hash);
    link_by_time(slot);
    bytes_ += cost;
    ++count_;
  }

  // Drops what got its last fragment longest ago until `bytes` more and
  // `entries` more fit.
  void make_room(std::uint64_t bytes, std::size_t entries = 0) {
    while (oldest_ != kNone &&
           (count_ + entries > limits_.entries || bytes_ + room_bytes() + bytes > limits_.bytes)) {
      erase(oldest_);
    }
  }

  std::optional<Entry> take(std::string_view id) {
    const std::uint32_t slot = slot_of(id);
    if (slot == kNone) return std::nullopt;
    Entry entry = std::move(slots_[slot].entry);
    erase(slot);
    return entry;
  }

  void forget(std::string_view id) {
    if (const std::uint32_t slot = slot_of(id); slot != kNone) erase(slot);
  }

  // Marks the entry under `id` as having got a fragment `at`.
  void touch(std::string_view id, platform::time::Instant at) {
    const std::uint32_t slot = slot_of(id);
    if (slot == kNone) return;
    unlink_by_time(slot);
    slots_[slot].entry.last_fragment_at = at;
    link_by_time(slot);
  }

  // Drops what got its last fragment more than `horizon_nanos` before `now`.
  void drop_stale(platform::time::Instant now, std::uint64_t horizon_nanos) {
    while (oldest_ != kNone && now.nanos_since(slots_[oldest_].entry.last_fragment_at) > horizon_nanos) {
      erase(oldest_);
    }
  }

  void clear() {
    slots_.clear();
    free_.clear();
    index_.clear();
    oldest_ = newest_ = kNone;
    count_ = 0;
    bytes_ = 0;
  }

 private:
  static constexpr std::uint32_t kNone = SlotIndex::kNone;

  struct Slot {
    std::string id;
    Entry entry{};
    std::uint64_t cost = 0;
    std::uint32_t hash = 0;
    std::uint32_t older = kNone;
    std::uint32_t newer = kNone;
    std::uint32_t next_send = kNone;  // another send of the same message
  };
  std::uint64_t room_bytes() const { return room_bytes_for(limits_); }
  std::uint64_t fixed_bytes() const { return index_.empty() ? 0 : room_bytes(); }

  // The id text without a send's mark: the message's id.
  static std::string_view message_of(std::string_view id) { return unmarked_id(id); }

  // The index position of the message of id text `id`, hashed to `hash`:
  // the one naming the first of its sends, or the free one ending its run.
  // REQUIRES: the index exists.
  std::size_t position_of_message(std::string_view id, std::uint32_t hash) const {
    const std::string_view message = message_of(id);
    return index_.probe(hash, [&](std::uint32_t slot) { return message_of(slots_[slot].id) == message; });
  }
  // The first kept send of the message of id text `id`, kNone when none.
  std::uint32_t first_send_of(std::string_view id) const {
    return index_.empty() ? kNone : index_.slot_at(position_of_message(id, kept_id_hash(id)));
  }

  std::size_t sends_of(std::string_view id) const {
    std::size_t sends = 0;
    for (std::uint32_t slot = first_send_of(id); slot != kNone; slot = slots_[slot].next_send) ++sends;
    return sends;
  }

  std::uint32_t slot_of(std::string_view id) const {
    for (std::uint32_t slot = first_send_of(id); slot != kNone; slot = slots_[slot].next_send) {
      if (slots_[slot].id == id) return slot;
    }
    return kNone;
  }

  // Into the time order, after every entry that got a fragment no later.
  void link_by_time(std::uint32_t slot) {
    Slot& s = slots_[slot];
    std::uint32_t before = newest_;
    while (before != kNone && s.entry.last_fragment_at < slots_[before].entry.last_fragment_at) {
      before = slots_[before].older;
    }
    s.older = before;
    s.newer = before == kNone ? oldest_ : slots_[before].newer;
    (s.older == kNone ? oldest_ : slots_[s.older].newer) = slot;
    (s.newer == kNone ? newest_ : slots_[s.newer].older) = slot;
  }

  void unlink_by_time(std::uint32_t slot) {
    const Slot& s = slots_[slot];
    (s.older == kNone ? oldest_ : slots_[s.older].newer) = s.newer;
    (s.newer == kNone ? newest_ : slots_[s.newer].older) = s.older;
  }

  void erase(std::uint32_t slot) {
    Slot& s = slots_[slot];
    unlink_by_time(slot);
    const std::size_t at = position_of_message(s.id, s.hash);
    if (index_.slot_at(at) == slot) {
      if (s.next_send != kNone) {
        index_.put(at, s.next_send, s.hash);
      } else {
        index_.erase(at);
      }
    } else {
      std::uint32_t before = index_.slot_at(at);
      while (slots_[before].next_send != slot) before = slots_[before].next_send;
      slots_[before].next_send = s.next_send;
    }
    bytes_ -= s.cost;
    --count_;
    s = Slot{};
    free_.push_back(slot);
  }

  KeptLimits limits_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  SlotIndex index_;
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace velkor::transport::ble
