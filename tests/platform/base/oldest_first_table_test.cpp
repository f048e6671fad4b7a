#include "platform/base/oldest_first_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <utility>

namespace velkor {
namespace {

// Hashes that crowd keys into few index runs, down to one, so that probes
// and the moves of an erase cross other keys' buckets.
struct SameHash {
  std::size_t operator()(int) const { return 7; }
};
struct FourHashes {
  std::size_t operator()(int key) const { return static_cast<std::size_t>(key % 4) << 32; }
};
struct SpreadHash {
  std::size_t operator()(int key) const { return std::hash<int>{}(key) * 0x9E3779B97F4A7C15ULL; }
};

// Oldest first, as the table should hold them.
using Model = std::deque<std::pair<int, std::string>>;

template <typename Table>
void expect_same(Table& table, const Model& model, int key_range) {
  ASSERT_EQ(table.size(), model.size());
  if (!model.empty()) {
    EXPECT_EQ(table.oldest_key(), model.front().first);
    EXPECT_EQ(table.oldest_value(), model.front().second);
  }
  for (int key = 0; key < key_range; ++key) {
    const auto held = std::ranges::find(model, key, &Model::value_type::first);
    const std::string* found = table.find(key);
    ASSERT_EQ(found != nullptr, held != model.end()) << "key " << key;
    if (found != nullptr) {
      EXPECT_EQ(*found, held->second) << "key " << key;
    }
  }
}

// Random puts, renewals, replacements and forgetting of the oldest against
// a plain model, over hashes from all-colliding to spread, at capacities
// from 1 up to past the index's first growths.
template <typename Hash>
void run_against_model(std::size_t capacity, std::uint32_t seed) {
  OldestFirstTable<int, std::string, Hash> table(capacity);
  Model model;
  std::mt19937 random(seed);
  const int key_range = static_cast<int>(3 * capacity + 3);
  for (int step = 0; step < 3000; ++step) {
    const int key = static_cast<int>(random() % static_cast<std::uint32_t>(key_range));
    const auto held = std::ranges::find(model, key, &Model::value_type::first);
    switch (random() % 4) {
      case 0:
      case 1:
        if (held != model.end()) {
          *table.find(key) = "renamed " + std::to_string(step);
          held->second = "renamed " + std::to_string(step);
          break;
        }
        if (table.full()) {
          table.pop_oldest();
          model.pop_front();
        }
        EXPECT_EQ(table.insert_newest(key, "value " + std::to_string(step)), "value " + std::to_string(step));
        model.emplace_back(key, "value " + std::to_string(step));
        break;
      case 2: {
        EXPECT_EQ(table.make_newest(key), held != model.end());
        if (held != model.end()) {
          auto entry = *held;
          model.erase(held);
          model.push_back(std::move(entry));
        }
        break;
      }
      default:
        if (!model.empty()) {
          table.pop_oldest();
          model.pop_front();
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(table, model, key_range)) << "step " << step;
  }
}

TEST(OldestFirstTable, MatchesAModelUnderEveryHash) {
  for (std::size_t capacity : {1U, 2U, 7U, 8U, 9U, 40U}) {
    SCOPED_TRACE(capacity);
    run_against_model<SameHash>(capacity, 1);
    run_against_model<FourHashes>(capacity, 2);
    run_against_model<SpreadHash>(capacity, 3);
  }
}

// The boundary of a full table: one under holds every key, at capacity it
// is full, and making room forgets exactly the entry that became newest
// longest ago.
TEST(OldestFirstTable, AFullTableForgetsWhatBecameNewestLongestAgo) {
  OldestFirstTable<int, std::string, SpreadHash> table(3);
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.make_newest(1));
  table.insert_newest(1, "a");
  table.insert_newest(2, "b");
  EXPECT_FALSE(table.full());
  table.insert_newest(3, "c");
  EXPECT_TRUE(table.full());
  EXPECT_TRUE(table.make_newest(1));
  EXPECT_TRUE(table.make_newest(3));
  EXPECT_EQ(table.oldest_key(), 2);
  table.pop_oldest();
  EXPECT_FALSE(table.full());
  EXPECT_EQ(table.find(2), nullptr);
  table.insert_newest(4, "d");
  EXPECT_EQ(table.oldest_key(), 1);
  table.pop_oldest();
  EXPECT_EQ(table.oldest_key(), 3);
  EXPECT_EQ(*table.find(4), "d");
}

}  // namespace
}  // namespace velkor
