// KeptFragments: what BLE assemblies held when they ended, kept for as long
// as their sender may still resend the message. The link keeps two: what
// unfinished ones held (expired or evicted), so that an identical resend
// (the same id text and count) completes with it rather than having to
// arrive whole; and what completed ones held, so that a resend of a message
// already received (its sender missed the acknowledgement) is recognised
// from any one of its fragments. A send whose bytes or frame size differ
// carries another id text, so nothing kept is ever taken for it. Bounded in
// entries and bytes; what got its last fragment longest ago goes first. Not
// thread-safe: the link guards it with its assemblies lock.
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

struct KeptLimits {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;        // payload bytes of all entries together
  std::uint64_t entry_bytes = 0;  // payload bytes of one entry
};

inline constexpr std::size_t MAX_KEPT_ASSEMBLIES = 64;
inline constexpr std::uint64_t MAX_KEPT_BYTES = 1'048'576;
inline constexpr KeptLimits UNFINISHED_KEPT_LIMITS{
    .entries = MAX_KEPT_ASSEMBLIES, .bytes = MAX_KEPT_BYTES, .entry_bytes = MAX_KEPT_BYTES};

// Completed messages have a budget of their own, so that they never push
// out what a resend still needs to complete. A device in a busy
// neighbourhood completes a hundred messages or more within a minute, and
// any of them may be resent while its sender's retries last: the entries
// allow for that, and the bytes (some 500 short sealed texts) bound the
// memory. One is kept up to a quarter of them: more than the largest
// message a BLE sender cuts (512 frames of 466 payload bytes), so that the
// messages whose resends cost most are kept, while a stranger's oversized
// one cannot wipe out the others at once.
inline constexpr std::size_t MAX_KEPT_COMPLETED = 1024;
inline constexpr std::uint64_t MAX_KEPT_COMPLETED_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_KEPT_COMPLETED_MESSAGE_BYTES = 262'144;
inline constexpr KeptLimits COMPLETED_KEPT_LIMITS{.entries = MAX_KEPT_COMPLETED,
                                                  .bytes = MAX_KEPT_COMPLETED_BYTES,
                                                  .entry_bytes = MAX_KEPT_COMPLETED_MESSAGE_BYTES};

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

  explicit KeptFragments(KeptLimits limits) : limits_(limits) {}

  // Keeps `kept` under `id` in place of what was kept under it, dropping
  // the oldest entries to make room; one over the entry limit is not kept.
  void keep(std::string id, Kept kept);
  // Takes what is kept under `id` for a message of `count` fragments.
  std::optional<Kept> take(std::string_view id, std::uint16_t count);
  // What is kept under `id`, left in place.
  const Kept* find(std::string_view id) const;
  // The id text of what is kept for another send of the message `id` names
  // (the same message id under another mark, or none), the one that got a
  // fragment last; none when nothing is.
  std::optional<std::string> find_other_send(std::string_view id) const;
  // Marks what is kept under `id` as having got a fragment `at`.
  void refresh(std::string_view id, platform::time::Instant at);
  void forget(std::string_view id);
  // Drops what got its last fragment more than the horizon before `now`.
  void drop_stale(platform::time::Instant now);
  void clear();

  std::size_t size() const { return kept_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  using Table = std::map<std::string, Kept, std::less<>>;
  void erase(Table::iterator it);

  KeptLimits limits_;
  Table kept_;
  std::uint64_t bytes_ = 0;
};

}  // namespace velkor::transport::ble
