// KeptTable: entries kept under their id text for a while after their last
// fragment, bounded in entries and in the heap bytes they take; what got a
// fragment longest ago goes first. An index ordered by that time makes
// every operation cost the logarithm of the table, the expiry sweep
// included. Not thread-safe: the BLE link guards it with its assemblies
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/time/clock.h"

namespace velkor::transport::ble {

struct KeptLimits {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;        // heap bytes of all entries together, bookkeeping included
  std::uint64_t entry_bytes = 0;  // heap bytes of one entry, bookkeeping included
};

// Entry: a value type with `last_fragment_at` (an Instant) and
// `heap_bytes()`, what it takes besides its id text, bookkeeping included,
// fixed once kept.
template <typename Entry>
class KeptTable {
 public:
  explicit KeptTable(KeptLimits limits) : limits_(limits) {}

  std::size_t size() const { return by_id_.size(); }
  std::uint64_t bytes() const { return bytes_; }

  Entry* find(std::string_view id) {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second.entry;
  }
  const Entry* find(std::string_view id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second.entry;
  }

  // Calls `visit` (id text, entry) on the entries from the first whose id
  // text is not less than `from`, in id text order, until it returns true
  // or `limit` were visited.
  template <typename Visit>
  void visit_from(std::string_view from, std::size_t limit, Visit visit) {
    for (auto it = by_id_.lower_bound(from); it != by_id_.end() && limit > 0; ++it, --limit) {
      if (visit(std::string_view(it->first), it->second.entry)) return;
    }
  }

  // Keeps `entry` under `id` in place of what was kept under it, dropping
  // what got its last fragment longest ago until it fits with `reserved`
  // bytes held elsewhere within the budget. One over the entry limit is
  // not kept.
  void keep(std::string id, Entry entry, std::uint64_t reserved = 0) {
    forget(id);
    const std::uint64_t cost = entry.heap_bytes() + id.size();
    if (cost > limits_.entry_bytes || cost > limits_.bytes) return;
    make_room(cost + reserved, 1);
    if (by_id_.size() >= limits_.entries || bytes_ + cost + reserved > limits_.bytes) return;
    const platform::time::Instant at = entry.last_fragment_at;
    const auto it = by_id_.emplace(std::move(id), Slot{.entry = std::move(entry), .cost = cost, .when = {}}).first;
    it->second.when = by_time_.emplace(at, it->first);
    bytes_ += cost;
  }

  // Drops what got its last fragment longest ago until `bytes` more and
  // `entries` more fit.
  void make_room(std::uint64_t bytes, std::size_t entries = 0) {
    while (!by_time_.empty() &&
           (by_id_.size() + entries > limits_.entries || bytes_ + bytes > limits_.bytes)) {
      forget(by_time_.begin()->second);
    }
  }

  std::optional<Entry> take(std::string_view id) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    Entry entry = std::move(it->second.entry);
    erase(it);
    return entry;
  }

  void forget(std::string_view id) {
    if (const auto it = by_id_.find(id); it != by_id_.end()) erase(it);
  }

  // Marks the entry under `id` as having got a fragment `at`.
  void touch(std::string_view id, platform::time::Instant at) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    it->second.entry.last_fragment_at = at;
    by_time_.erase(it->second.when);
    it->second.when = by_time_.emplace(at, it->first);
  }

  // Drops what got its last fragment more than `horizon_nanos` before `now`.
  void drop_stale(platform::time::Instant now, std::uint64_t horizon_nanos) {
    while (!by_time_.empty() && now.nanos_since(by_time_.begin()->first) > horizon_nanos) {
      forget(by_time_.begin()->second);
    }
  }

  void clear() {
    by_time_.clear();
    by_id_.clear();
    bytes_ = 0;
  }

 private:
  // Keys are views of the id texts in by_id_, whose nodes never move.
  using TimeIndex = std::multimap<platform::time::Instant, std::string_view>;
  struct Slot {
    Entry entry;
    std::uint64_t cost = 0;
    typename TimeIndex::iterator when;
  };
  using Table = std::map<std::string, Slot, std::less<>>;

  void erase(typename Table::iterator it) {
    bytes_ -= it->second.cost;
    by_time_.erase(it->second.when);
    by_id_.erase(it);
  }

  KeptLimits limits_;
  Table by_id_;
  TimeIndex by_time_;
  std::uint64_t bytes_ = 0;
};

}  // namespace velkor::transport::ble
