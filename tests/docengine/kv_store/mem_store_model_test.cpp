/*
 * Drives a MemKvStore and a model made of plain maps with the same random operations and compares
 * what they answer. Writes go to both sides, while reads, scans and exports are checked against
 * the model's result. An export that writes something folds the store's layers into one table, and
 * the model has to be folded at the same point or later reads would rest on different layers. The
 * whole run is repeated for three settings of block size and compression.
 */
#include <gtest/gtest.h>

#include <random>

#include "docengine/kv_store/mem_store.h"
#include "table_helpers.h"

namespace velkor::docengine {
namespace {

using namespace test;

// The store's rules on plain maps: pending writes (empty = removed) over
// tables, newest table last.
struct Model {
  // An empty string hides the key in the tables below. random_value returns at least one
  // character, so a written value cannot be taken for a removal.
  std::map<std::string, std::string> pending;
  std::vector<std::map<std::string, std::string>> tables;

  // A pending entry decides alone, even when it is a removal; only without one are the tables
  // asked, newest first. If two tables hold "k1" the later one answers, and a pending removal of
  // "k1" hides both.
  std::optional<std::string> get(const std::string& key) const {
    if (auto it = pending.find(key); it != pending.end()) {
      return it->second.empty() ? std::nullopt : std::optional(it->second);
    }
    for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
      if (auto it = t->find(key); it != t->end()) return it->second;
    }
    return std::nullopt;
  }

  // Works in the opposite direction to get(): oldest table first, so that newer values overwrite
  // older ones, and pending last, where a removal erases the key.
  std::map<std::string, std::string> live() const {
    std::map<std::string, std::string> out;
    for (const auto& t : tables) {
      for (const auto& [k, v] : t) out[k] = v;
    }
    for (const auto& [k, v] : pending) {
      if (v.empty()) {
        out.erase(k);
      } else {
        out[k] = v;
      }
    }
    return out;
  }
};

std::map<std::string, std::string> store_live(const KvStore& store) {
  std::map<std::string, std::string> out;
  auto it = store.scan(KeyBound::unbounded(), KeyBound::unbounded());
  while (auto e = it->next()) out[to_string(e->first)] = to_string(e->second);
  return out;
}

struct Config {
  std::size_t block_size;
  CompressionType compression;
};

class MemKvStoreModel : public ::testing::TestWithParam<Config> {};

TEST_P(MemKvStoreModel, RandomOperationsMatchTheModel) {
  const Config config = GetParam();
  // The seed is derived from the settings, so each configuration has its own sequence and repeats
  // it on every run.
  std::mt19937 rng(static_cast<std::uint32_t>(config.block_size) * 31 + static_cast<std::uint32_t>(config.compression));
  auto random_key = [&] {
    // Small key space with keys that are prefixes of others.
    return "k" + std::to_string(rng() % 3 == 0 ? rng() % 12 : rng() % 150);
  };
  auto random_value = [&] {
    // One value in twenty or so has 5000 bytes, more than the largest block size used here, so
    // large blocks turn up among normal ones.
    const std::size_t len = rng() % 20 == 0 ? 5000 : 1 + rng() % 120;
    std::string v(len, 'a');
    for (auto& c : v) c = static_cast<char>('a' + rng() % 4);
    return v;
  };

  // With the last argument false an export drops removed keys, which is what the model's single
  // table of live entries relies on.
  MemKvStore store(config.block_size, config.compression, false);
  Model model;
  for (int op = 0; op < 1500; ++op) {
    // Out of 100: 50 set, 20 remove, 5 import, 4 export, 11 get and 10 scan.
    const int kind = static_cast<int>(rng() % 100);
    if (kind < 50) {
      const std::string k = random_key();
      const std::string v = random_value();
      store.set(as_bytes(k), concat_slice(as_bytes(v)));
      model.pending[k] = v;
    } else if (kind < 70) {
      const std::string k = random_key();
      const auto before = store.remove(as_bytes(k));
      // remove() returns the value from before, so the model is asked before its own removal is
      // entered below.
      EXPECT_EQ(before ? std::optional(to_string(*before)) : std::nullopt, model.get(k));
      model.pending[k] = "";
    } else if (kind < 75) {
      MemKvStore other(config.block_size, config.compression, false);
      // Gathered in a map first, so a key drawn twice reaches the other store and the model with
      // the same last value.
      std::map<std::string, std::string> content;
      for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) content[random_key()] = random_value();
      for (const auto& [k, v] : content) other.set(as_bytes(k), concat_slice(as_bytes(v)));
      const BytesSlice bytes = other.export_all();
      ASSERT_TRUE(store.import_all(bytes).has_value());
      // An empty store exports no bytes, and importing those adds no table, so the model gets none
      // either.
      if (!content.empty()) model.tables.push_back(content);
    } else if (kind < 79) {
      const auto expected = model.live();
      const BytesSlice bytes = store.export_all();
      ASSERT_EQ(bytes.empty(), expected.empty());
      // With nothing live the store writes nothing and keeps its removals and tables, so the model
      // must stay as it is too.
      if (!expected.empty()) {
        model.pending.clear();
        model.tables = {expected};
        EXPECT_EQ(store.export_all(), bytes);  // again: identical bytes
        // A store that starts empty shows that the bytes alone carry the whole content.
        MemKvStore fresh(config.block_size, config.compression, false);
        ASSERT_TRUE(fresh.import_all(bytes).has_value());
        EXPECT_EQ(store_live(fresh), expected);
      }
    } else if (kind < 90) {
      const std::string k = random_key();
      const auto expected = model.get(k);
      const auto got = store.get(as_bytes(k));
      EXPECT_EQ(got ? std::optional(to_string(*got)) : std::nullopt, expected) << k;
      EXPECT_EQ(store.contains_key(as_bytes(k)), expected.has_value()) << k;
    } else {
      // A scan over random bounds, its two ends driven in random turns.
      std::string a = random_key();
      std::string b = random_key();
      if (b < a) std::swap(a, b);
      auto bound = [&](const std::string& key) {
        switch (rng() % 3) {
          case 0: return KeyBound::unbounded();
          case 1: return KeyBound::included(as_bytes(key));
          default: return KeyBound::excluded(as_bytes(key));
        }
      };
      KeyBound start = bound(a);
      KeyBound end = bound(b);
      // The same key excluded at both ends is kept out of the test. Including the end still gives
      // an empty range, as no key is both above a and at most a.
      if (a == b && start.kind() == KeyBound::Kind::Excluded && end.kind() == KeyBound::Kind::Excluded) {
        end = KeyBound::included(as_bytes(b));
      }
      std::vector<std::string> expected;
      // The map is walked in key order, so dropping what lies outside the bounds leaves the
      // expected list sorted.
      for (const auto& [k, v] : model.live()) {
        if (start.kind() == KeyBound::Kind::Included && k < a) continue;
        if (start.kind() == KeyBound::Kind::Excluded && k <= a) continue;
        if (end.kind() == KeyBound::Kind::Included && k > b) continue;
        if (end.kind() == KeyBound::Kind::Excluded && k >= b) continue;
        expected.push_back(k + "=" + v);
      }
      auto it = store.scan(start, end);
      std::vector<std::string> front, back;
      for (;;) {
        const bool from_front = rng() % 2 == 0;
        auto e = from_front ? it->next() : it->next_back();
        if (!e) break;
        (from_front ? front : back).push_back(to_string(e->first) + "=" + to_string(e->second));
      }
      EXPECT_FALSE(it->next().has_value());
      EXPECT_FALSE(it->next_back().has_value());
      front.insert(front.end(), back.rbegin(), back.rend());
      ASSERT_EQ(front, expected) << "op " << op;
    }
    // len() has to count a key once however many layers hold it, and a removed key not at all.
    if (op % 100 == 0) {
      EXPECT_EQ(store.len(), model.live().size());
    }
  }
  EXPECT_EQ(store_live(store), model.live());
}

INSTANTIATE_TEST_SUITE_P(Settings, MemKvStoreModel,
                         ::testing::Values(Config{4096, CompressionType::LZ4}, Config{256, CompressionType::None},
                                           Config{700, CompressionType::LZ4}),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           // Gives names such as Block4096LZ4. Test names must be unique and may
                           // not hold spaces or punctuation, so the parts are joined directly.
                           return "Block" + std::to_string(info.param.block_size) +
                                  compression_type_name(info.param.compression);
                         });

}  // namespace
}  // namespace velkor::docengine
