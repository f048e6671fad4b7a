// KeptFragments: what BLE assemblies held when they ended unfinished
// (expired or evicted), kept for as long as their sender may still resend
// the message, so that an identical resend (the same id text and count)
// completes with it rather than having to arrive whole. The tallies go with
// the payloads, so that frames counted while it was assembled still count
// once it is taken up again. A send whose bytes or frame size differ
// carries another id text, so nothing kept is ever taken for it. Bounded in
// entries and in the heap bytes they take, bookkeeping included; what got
// its last fragment longest ago goes first. Not thread-safe: the link
// guards it with its assemblies lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/clock.h"
#include "transport/ble/fragment_slots.h"
#include "transport/ble/kept_table.h"

namespace velkor::transport::ble {

inline constexpr std::size_t MAX_KEPT_ASSEMBLIES = 64;
inline constexpr std::uint64_t MAX_KEPT_BYTES = 1'048'576;
inline constexpr KeptLimits UNFINISHED_KEPT_LIMITS{
    .entries = MAX_KEPT_ASSEMBLIES, .bytes = MAX_KEPT_BYTES, .entry_bytes = MAX_KEPT_BYTES};

// How long after its last fragment what an assembly held is kept: the span
// of one message's resends under the default retry schedule, from its first
// send to its last (each attempt's acknowledgement wait and the delay before
// the next; 911 s). Resends a sender makes later (a recipient parked as
// unreachable, an outbox flush when the peer is seen again) must arrive whole.
std::uint64_t kept_fragments_horizon_nanos();

class KeptFragments {
 public:
  // What an unfinished assembly held.
  struct Kept {
    FragmentSlots fragments;
    platform::time::Instant last_fragment_at;

    std::uint64_t heap_bytes() const { return fragments.heap_bytes(); }
  };

  KeptFragments() = default;

  // Keeps `kept` under `id` in place of what was kept under it, dropping
  // the oldest entries to make room; one over the entry limit is not kept.
  void keep(std::string id, Kept kept);
  // Takes what is kept under `id` for a message of `count` fragments.
  std::optional<Kept> take(std::string_view id, std::uint16_t count);
  void forget(std::string_view id) { table_.forget(id); }
  // Drops what got its last fragment more than the horizon before `now`.
  void drop_stale(platform::time::Instant now);
  void clear() { table_.clear(); }

  std::size_t size() const { return table_.size(); }
  // Heap bytes of what is kept, bookkeeping included.
  std::uint64_t bytes() const { return table_.bytes(); }

 private:
  KeptTable<Kept> table_{UNFINISHED_KEPT_LIMITS};
};

}  // namespace velkor::transport::ble
