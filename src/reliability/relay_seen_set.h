// RelaySeenSet: the ids of frames this device took on for relaying in the
// last ten minutes, bounded (oldest mark leaves first) and aged on the
// monotonic clock so wall-clock changes neither expire nor revive marks.
// Not internally locked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/time/clock.h"

namespace velkor::reliability {

inline constexpr std::uint64_t kRelaySeenCapacity = 8192;
inline constexpr std::uint64_t kRelaySeenTtlSecs = 600;

class RelaySeenSet {
 public:
  // A capacity of 0 acts as 1.
  RelaySeenSet(std::uint64_t capacity, std::uint64_t ttl_secs, std::shared_ptr<const platform::time::Clock> clock);

  // Prunes, then: true (a duplicate, counted) when the id is present; else
  // makes room by dropping the oldest marks (counted as evictions), marks
  // the id now and answers false. A present id's instant is not renewed.
  bool check_and_mark_seen(std::string_view id);
  // Present and younger than the time-to-live; changes nothing.
  bool seen_recently(std::string_view id) const;
  // Removes the id so that a later copy is accepted again.
  void forget_seen(std::string_view id);
  // Drops expired marks from the oldest end, stopping at the first live one.
  void prune_seen(platform::time::Instant now);

  std::uint64_t duplicates() const { return duplicates_; }
  std::uint64_t evictions() const { return evictions_; }
  std::size_t size() const { return entries_.size(); }
  std::uint64_t capacity() const { return capacity_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  bool is_live(platform::time::Instant marked, platform::time::Instant now) const;

  std::unordered_map<std::string, platform::time::Instant, TextHash, std::equal_to<>> entries_;
  std::deque<std::string> order_;  // oldest mark at the front
  std::uint64_t capacity_;
  std::uint64_t ttl_nanos_;
  std::uint64_t duplicates_ = 0;
  std::uint64_t evictions_ = 0;
  std::shared_ptr<const platform::time::Clock> clock_;
};

}  // namespace velkor::reliability
