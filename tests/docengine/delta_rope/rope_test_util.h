// Helpers shared by the delta rope tests: items in order, debug forms, seeded choices.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "docengine/delta_rope/delta_rope.h"

namespace velkor::docengine::delta_rope_test {

template <class Rope>
std::vector<typename Rope::Item> items_of(const Rope& rope) {
  std::vector<typename Rope::Item> out;
  BTreeIter it = rope.tree().iter();
  while (const auto* item = rope.tree().iter_next(it)) out.push_back(*item);
  return out;
}

template <class Rope>
std::vector<std::string> debug_items(const Rope& rope) {
  std::vector<std::string> out;
  for (const auto& item : items_of(rope)) out.push_back(item.debug_string());
  return out;
}

// The rope's caches agree with its items, and its lengths with their sums.
template <class Rope>
void expect_consistent(const Rope& rope) {
  rope.tree().check_invariants();
  std::uint64_t data = 0;
  std::uint64_t full = 0;
  for (const auto& item : items_of(rope)) {
    data += item.data_len();
    full += item.delta_len();
  }
  if (data != rope.len() || full != rope.full_len()) {
    throw std::runtime_error("rope lengths " + std::to_string(rope.len()) + "/" + std::to_string(rope.full_len()) +
                             " differ from its items " + std::to_string(data) + "/" + std::to_string(full));
  }
}

inline std::uint64_t pick(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
}

}  // namespace velkor::docengine::delta_rope_test
