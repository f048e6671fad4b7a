// KeptFragments: what BLE assemblies held when they expired or were evicted,
// kept for as long as their sender may still resend the message, so that an
// identical resend (the same id text and count) completes with it rather
// than having to arrive whole. A send whose bytes differ carries another id
// text, so nothing kept is ever joined with it. Bounded in entries and
// bytes; what got its last fragment longest ago goes first. Not thread-safe:
// the link guards it with its assemblies lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/time/clock.h"

namespace velkor::transport::ble {

// Payloads by fragment index.
using FragmentPayloads = std::map<std::uint16_t, Bytes>;

inline constexpr std::size_t MAX_KEPT_ASSEMBLIES = 64;
inline constexpr std::uint64_t MAX_KEPT_BYTES = 1'048'576;

// How long after its last fragment what an assembly held is kept: the span
// of one message's resends under the default retry schedule, from its first
// send to its last (each attempt's acknowledgement wait and the delay before
// the next; 911 s). Resends a sender makes later (a recipient parked as
// unreachable, an outbox flush when the peer is seen again) must arrive whole.
std::uint64_t kept_fragments_horizon_nanos();

class KeptFragments {
 public:
  struct Kept {
    std::uint16_t count = 0;
    FragmentPayloads fragments;
    std::uint64_t total_bytes = 0;
    platform::time::Instant last_fragment_at;
  };

  // Keeps `kept` under `id` in place of what was kept under it, dropping
  // the oldest entries to make room.
  void keep(std::string id, Kept kept);
  // Takes what is kept under `id` for a message of `count` fragments.
  std::optional<Kept> take(std::string_view id, std::uint16_t count);
  void forget(std::string_view id);
  // Drops what got its last fragment more than the horizon before `now`.
  void drop_stale(platform::time::Instant now);
  void clear();

  std::size_t size() const { return kept_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  using Table = std::map<std::string, Kept, std::less<>>;
  void erase(Table::iterator it);

  Table kept_;
  std::uint64_t bytes_ = 0;
};

}  // namespace velkor::transport::ble
