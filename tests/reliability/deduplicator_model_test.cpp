// Seeded random operations on the exact-mode deduplicator against a plain
// ordered map that follows the documented rules step by step, over the ids
// of two senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "reliability/deduplicator.h"

namespace velkor::reliability {
namespace {

using testing::id_n;
using testing::manual_clock;

constexpr std::int64_t kSec = 1'000'000'000;

// The id text and the sender hash text: ordered as the export orders ties.
using Key = std::pair<std::string, std::string>;

class ReferenceDedup {
 public:
  ReferenceDedup(std::uint64_t max, std::int64_t retention) : max_(max), retention_(retention) {}

  bool record(const Key& id, SeenOrigin origin, std::int64_t now) {
    if (map_.contains(id)) return false;
    if (map_.size() >= max_) {
      prune(now);
      if (map_.size() >= max_ && !map_.empty()) {
        auto victim = map_.begin();
        for (auto it = map_.begin(); it != map_.end(); ++it) {
          const auto key = std::pair(it->second.origin, it->second.last_seen);
          if (key < std::pair(victim->second.origin, victim->second.last_seen)) victim = it;
        }
        map_.erase(victim);
      }
    }
    map_[id] = SeenEntry{now, now, origin};
    return true;
  }
  bool refresh(const Key& id, std::int64_t now) {
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    it->second.last_seen = now;
    return true;
  }
  bool forget(const Key& id) { return map_.erase(id) > 0; }
  std::uint64_t prune(std::int64_t now) {
    return std::erase_if(map_, [&](const auto& item) { return item.second.first_seen <= now - retention_; });
  }
  bool contains(const Key& id) const { return map_.contains(id); }
  std::uint64_t recent(std::int64_t now) const {
    return std::count_if(map_.begin(), map_.end(),
                         [&](const auto& item) { return item.second.first_seen > now - 60 * kSec; });
  }
  std::vector<SeenId> export_seen(std::size_t max) const {
    std::vector<SeenId> out;
    for (const auto& [id, e] : map_) {
      if (e.origin == SeenOrigin::Inbound) out.push_back({id.first, id.second, e.first_seen / 1'000'000});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SeenId& a, const SeenId& b) { return a.seen_at_ms > b.seen_at_ms; });
    if (out.size() > max) out.resize(max);
    return out;
  }
  const std::map<Key, SeenEntry>& map() const { return map_; }

 private:
  std::map<Key, SeenEntry> map_;
  std::uint64_t max_;
  std::int64_t retention_;
};

// A small set where eviction and expiry take turns, and a larger one where
// the index grows and long runs of ids are erased from its middle.
struct ModelCase {
  std::uint64_t capacity;
  std::uint64_t ids;
  int steps;
};
constexpr ModelCase kModelCases[] = {{25, 80, 6000}, {200, 700, 8000}};

TEST(DeduplicatorModel, RandomOperationsMatchTheReference) {
  for (const ModelCase& model_case : kModelCases) {
    for (std::uint32_t seed : {1U, 2U, 3U}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << model_case.capacity << ", seed " << seed);
      std::mt19937 rng(seed);
      auto clock = manual_clock();
      protocol::DedupConfig config;
      config.max_tracked_messages = model_case.capacity;
      config.retention_time_secs = 60;
      Deduplicator dedup(config, clock);
      ReferenceDedup model(model_case.capacity, 60 * kSec);

      for (int step = 0; step < model_case.steps; ++step) {
        const std::uint64_t n = rng() % model_case.ids;
        const SeenKey key = SeenKey::of(id_n(n), rng() % 2 == 0 ? "alice" : "carol");
        const Key id{key.id.to_string(), key.sender.to_hex()};
        const std::int64_t now = clock->now_unix_nanos();
        switch (rng() % 10) {
          case 0:
          case 1:
            ASSERT_EQ(dedup.record_outbound(key), model.record(id, SeenOrigin::Outbound, now));
            break;
          case 2:
          case 3:
            ASSERT_EQ(dedup.record_inbound(key), model.record(id, SeenOrigin::Inbound, now));
            break;
          case 4:
            ASSERT_EQ(dedup.refresh(key), model.refresh(id, now));
            break;
          case 5:
            ASSERT_EQ(dedup.forget(key), model.forget(id));
            break;
          case 6:
            ASSERT_EQ(dedup.prune_expired(), model.prune(now));
            break;
          case 7:
            ASSERT_EQ(dedup.contains(key), model.contains(id));
            break;
          case 8: {
            const DeduplicatorStats stats = dedup.stats();
            ASSERT_EQ(stats.tracked, model.map().size());
            ASSERT_EQ(stats.recent, model.recent(now));
            ASSERT_EQ(dedup.export_seen(8), model.export_seen(8));
            break;
          }
          default:
            // Often no time at all, so equal times and their tie-breaks come
            // up; now and then the wall clock is set back, so later entries
            // can be older than earlier ones.
            if (rng() % 8 == 0) {
              clock->set_unix_nanos(now - static_cast<std::int64_t>(rng() % 20'000) * 1'000'000);
            } else {
              clock->advance_millis((rng() % 3 == 0) ? 0 : rng() % 4000);
            }
            break;
        }
      }
      for (const auto& [id, entry] : model.map()) {
        const SeenKey key{.id = *platform::codec::Uuid::parse(id.first),
                          .sender = *core::SenderHash::from_hex(id.second)};
        ASSERT_EQ(dedup.entry(key), entry) << id.first;
      }
      ASSERT_EQ(dedup.stats().tracked, model.map().size());
    }
  }
}

}  // namespace
}  // namespace velkor::reliability
