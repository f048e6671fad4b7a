// The table of entries kept under their id text, against a map of id text
// to entry and time: whatever is kept, touched, taken, forgotten or
// dropped as stale in whatever order, each id text finds what was kept
// under it last, the oldest goes first when room is made, and the sends of
// one message (its id text, and that text with a mark) are found together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transport/ble/kept_table.h"

namespace velkor::transport::ble {
namespace {

using platform::time::Instant;

struct Entry {
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  Instant last_fragment_at;

  std::uint64_t heap_bytes() const { return size; }
};

struct Modelled {
  std::uint64_t value = 0;
  std::uint64_t cost = 0;
  Instant at;
  std::uint64_t order = 0;  // ties in time go by keeping order
};

// Id texts of a few messages, each plain or under one of a few marks.
std::string id_text(std::mt19937& random, int messages) {
  const int message = std::uniform_int_distribution<int>(0, messages - 1)(random);
  std::string id = "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + message);
  const int mark = std::uniform_int_distribution<int>(0, 3)(random);
  if (mark > 0) id += "~0000000" + std::to_string(mark);
  return id;
}

TEST(KeptTable, FindsWhatWasKeptLastAndDropsTheOldestFirst) {
  for (const std::uint32_t seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const KeptLimits limits{.entries = 24, .bytes = 40'000, .entry_bytes = 4'000};
    KeptTable<Entry> table(limits);
    const std::uint64_t room = KeptTable<Entry>::room_bytes_for(limits);
    std::map<std::string, Modelled> model;
    std::uint64_t now = 1'000'000;
    std::uint64_t order = 0;
    const auto oldest = [&] {
      return std::ranges::min_element(model, {}, [](const auto& kv) {
        return std::pair(kv.second.at.nanos, kv.second.order);
      });
    };
    const auto model_bytes = [&] {
      std::uint64_t bytes = 0;
      for (const auto& [id, m] : model) bytes += m.cost;
      return bytes;
    };
    for (int step = 0; step < 20'000; ++step) {
      now += std::uniform_int_distribution<std::uint64_t>(0, 3)(random);
      const std::string id = id_text(random, seed % 2 == 0 ? 12 : 60);
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
        case 1:
        case 2: {  // keep, sometimes with a time from the past
          const std::uint64_t at = now - std::uniform_int_distribution<std::uint64_t>(0, 40)(random);
          const std::uint64_t size = std::uniform_int_distribution<std::uint64_t>(0, 4'500)(random);
          table.keep(id, Entry{.value = static_cast<std::uint64_t>(step), .size = size, .last_fragment_at = {at}});
          model.erase(id);
          const std::uint64_t cost = KeptTable<Entry>::cost_of(size, id.size());
          if (cost <= limits.entry_bytes) {
            while (!model.empty() && (model.size() + 1 > limits.entries || room + model_bytes() + cost > limits.bytes)) {
              model.erase(oldest());
            }
            model[id] = Modelled{.value = static_cast<std::uint64_t>(step), .cost = cost, .at = {at}, .order = order++};
          }
          break;
        }
        case 3:
          table.forget(id);
          model.erase(id);
          break;
        case 4: {
          const auto taken = table.take(id);
          const auto it = model.find(id);
          ASSERT_EQ(taken.has_value(), it != model.end()) << step;
          if (taken) {
            EXPECT_EQ(taken->value, it->second.value);
            model.erase(it);
          }
          break;
        }
        case 5:
          table.touch(id, {now});
          if (auto it = model.find(id); it != model.end()) {
            it->second.at = {now};
            it->second.order = order++;
          }
          break;
        case 6: {
          const std::uint64_t horizon = 30;
          table.drop_stale({now}, horizon);
          std::erase_if(model, [&](const auto& kv) { return now - kv.second.at.nanos > horizon; });
          break;
        }
        default: {  // the sends of one message
          std::set<std::string> found;
          table.visit_sends(id, [&](std::string_view kept, const Entry&) { found.emplace(kept); });
          std::set<std::string> expected;
          const std::string_view message = unmarked_id(id);
          for (const auto& [kept, m] : model) {
            if (unmarked_id(kept) == message) expected.insert(kept);
          }
          ASSERT_EQ(found, expected) << step;
        }
      }
      ASSERT_EQ(table.size(), model.size()) << step;
      const Entry* found = table.find(id);
      const auto it = model.find(id);
      ASSERT_EQ(found != nullptr, it != model.end()) << step << " " << id;
      if (found != nullptr) {
        ASSERT_EQ(found->value, it->second.value) << step;
      }
    }
    for (const auto& [id, m] : model) {
      const Entry* found = table.find(id);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(found->value, m.value);
    }
    EXPECT_EQ(table.bytes(), room + model_bytes());
  }
}

// However many id texts a peer makes for one message, the table keeps the
// first MAX_KEPT_SENDS of them and no more; one of them gone, another fits,
// and other messages are kept as ever.
TEST(KeptTable, KeepsAHandfulOfSendsOfOneMessage) {
  KeptTable<Entry> table(KeptLimits{.entries = 64, .bytes = 1'000'000, .entry_bytes = 4'000});
  const std::string message = "00000000-0000-4000-8000-000000000001";
  const auto entry = [](std::uint64_t value) { return Entry{.value = value, .size = 0, .last_fragment_at = {1}}; };
  const auto send = [&](std::size_t n) { return n == 0 ? message : message + "~" + std::string(8, 'a' + n); };
  for (std::size_t n = 0; n <= MAX_KEPT_SENDS; ++n) table.keep(send(n), entry(n));
  const auto kept_sends = [&] {
    std::set<std::string> found;
    table.visit_sends(message, [&](std::string_view kept, const Entry&) { found.emplace(kept); });
    return found;
  };
  EXPECT_EQ(kept_sends().size(), MAX_KEPT_SENDS);
  EXPECT_NE(table.find(send(MAX_KEPT_SENDS - 1)), nullptr);
  EXPECT_EQ(table.find(send(MAX_KEPT_SENDS)), nullptr);
  // Kept again under an id text it holds, a send takes no further place.
  table.keep(send(0), entry(100));
  ASSERT_NE(table.find(send(0)), nullptr);
  EXPECT_EQ(table.find(send(0))->value, 100U);
  table.forget(send(3));
  table.keep(send(MAX_KEPT_SENDS), entry(200));
  EXPECT_NE(table.find(send(MAX_KEPT_SENDS)), nullptr);
  EXPECT_EQ(kept_sends().size(), MAX_KEPT_SENDS);
  table.keep("00000000-0000-4000-8000-000000000002", entry(300));
  EXPECT_NE(table.find("00000000-0000-4000-8000-000000000002"), nullptr);
}

}  // namespace
}  // namespace velkor::transport::ble
