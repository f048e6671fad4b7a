// ExactSeenSet: the exact-mode store of seen ids, a hash map with two
// ordered indexes so that eviction (by origin, then last seen) and pruning
// (by first seen) never walk the whole map. Ties go to the smaller id text.
// Not internally locked.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "reliability/seen_entry.h"

namespace velkor::reliability {

class ExactSeenSet {
 public:
  ExactSeenSet() = default;
  // The indexes point into the map's keys, so the set is not copied.
  ExactSeenSet(const ExactSeenSet&) = delete;
  ExactSeenSet& operator=(const ExactSeenSet&) = delete;
  ExactSeenSet(ExactSeenSet&&) noexcept = default;
  ExactSeenSet& operator=(ExactSeenSet&&) noexcept = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view id) const { return entries_.contains(id); }
  const SeenEntry* find(std::string_view id) const;

  // REQUIRES: the id is absent.
  void insert(std::string id, SeenEntry entry);
  bool erase(std::string_view id);
  // Renews last_seen of a present id; false when absent.
  bool touch(std::string_view id, std::int64_t now);

  // Removes the entry with the smallest (origin, last_seen, id); none when empty.
  void evict_one();
  // Removes every entry whose first_seen is at or before `cutoff`.
  std::uint64_t erase_first_seen_through(std::int64_t cutoff);
  // Entries whose first_seen is later than `after`.
  std::uint64_t count_first_seen_after(std::int64_t after) const;

  // Calls f(id, entry) in descending first_seen, equal times by ascending id.
  void for_each_newest_first(const std::function<void(std::string_view, const SeenEntry&)>& f) const;
  // Calls f(id, entry) in no particular order.
  void for_each(const std::function<void(std::string_view, const SeenEntry&)>& f) const;

 private:
  using EvictionKey = std::tuple<SeenOrigin, std::int64_t, std::string_view>;
  using RetentionKey = std::pair<std::int64_t, std::string_view>;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Map = std::unordered_map<std::string, SeenEntry, TextHash, std::equal_to<>>;

  void erase_entry(Map::iterator it);

  Map entries_;
  std::set<EvictionKey> by_eviction_;
  std::set<RetentionKey> by_first_seen_;
};

}  // namespace velkor::reliability
