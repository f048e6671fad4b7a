// RelaySeenSet: the frames this device took on for relaying in the last ten
// minutes, by sender and id, so that a frame of anyone else under a
// message's id never stops the message itself; bounded (oldest mark leaves
// first) and aged on the monotonic clock so wall-clock changes neither
// expire nor revive marks. Not internally locked.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "platform/time/clock.h"
#include "reliability/seen_key.h"

namespace velkor::reliability {

inline constexpr std::uint64_t kRelaySeenCapacity = 8192;
inline constexpr std::uint64_t kRelaySeenTtlSecs = 600;

class RelaySeenSet {
 public:
  // A capacity of 0 acts as 1.
  RelaySeenSet(std::uint64_t capacity, std::uint64_t ttl_secs, std::shared_ptr<const platform::time::Clock> clock);

  // Prunes, then: true (a duplicate, counted) when the key is present; else
  // makes room by dropping the oldest marks (counted as evictions), marks
  // the key now and answers false. A present key's instant is not renewed.
  bool check_and_mark_seen(const SeenKey& key);
  // Present and younger than the time-to-live; changes nothing.
  bool seen_recently(const SeenKey& key) const;
  // Removes the key so that a later copy is accepted again.
  void forget_seen(const SeenKey& key);
  // Drops expired marks from the oldest end, stopping at the first live one.
  void prune_seen(platform::time::Instant now);

  std::uint64_t duplicates() const { return duplicates_; }
  std::uint64_t evictions() const { return evictions_; }
  std::size_t size() const { return entries_.size(); }
  std::uint64_t capacity() const { return capacity_; }

 private:
  using Map = std::unordered_map<SeenKey, platform::time::Instant, SeenKeyHash>;
  // One mark in marking order; every key in the map has exactly one, with
  // the same instant, so the oldest end can be aged without a lookup.
  struct Mark {
    SeenKey key;
    platform::time::Instant at;
  };

  bool is_live(platform::time::Instant marked, platform::time::Instant now) const;
  void drop_oldest();

  Map entries_;
  std::deque<Mark> order_;  // oldest mark at the front
  // The node of the last dropped mark, reused by the next one: a full set
  // drops one mark for every new one.
  Map::node_type spare_entry_;
  std::uint64_t capacity_;
  std::uint64_t ttl_nanos_;
  std::uint64_t duplicates_ = 0;
  std::uint64_t evictions_ = 0;
  std::shared_ptr<const platform::time::Clock> clock_;
};

}  // namespace velkor::reliability
