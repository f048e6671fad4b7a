// Generic length finder: descends by one cached length metric (strict or tie-left).
// A plain value; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "docengine/btree/btree_types.h"

namespace velkor::docengine {

// Metric of caches that are a single integer length.
struct CacheAsLen {
  template <class Cache>
  std::int64_t operator()(const Cache& cache) const {
    return static_cast<std::int64_t>(cache);
  }
};

// Finds an unsigned target in Metric(cache). Strict: a target at the end of an
// entry moves on to the next entry with 0 left; tie-left: it stays in the entry.
// Past the last entry the last one is taken, the target stays relative to its
// start and the result is not found. Inside the element: offset = the remaining
// target, found when it is below the element's length in the metric.
template <class Traits, class Metric = CacheAsLen, bool kTieLeft = false>
struct LengthFinder {
  using Cache = typename Traits::Cache;

  explicit LengthFinder(std::uint64_t target) : left(target) {}

  std::uint64_t left;                 // the remaining target
  std::optional<GenIndex> parent;     // the leaf's parent; none when it hangs under the root
  std::size_t slot = 0;               // the leaf's position in its parent

  void enter_node(std::optional<GenIndex> node) { parent = node; }

  FindResult find_node(std::span<const Child<Cache>> children) {
    // The scan counts down a local: the member would be stored at every entry.
    std::uint64_t rest = left;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const std::uint64_t m = len(children[i].cache);
      if (kTieLeft ? rest <= m : rest < m) {
        left = rest;
        slot = i;
        return {i, true};
      }
      rest -= m;
    }
    if (children.empty()) {
      slot = 0;
      return {slot, false};
    }
    slot = children.size() - 1;
    left = rest + len(children.back().cache);
    return {slot, false};
  }

  template <class Elem>
  FindResult confirm_elem(const Elem& elem) const {
    return confirm_cache(Traits::leaf_cache(elem));
  }
  // The same from the leaf's cache, which the search reads from the parent's entry.
  FindResult confirm_cache(const Cache& cache) const {
    return {static_cast<std::size_t>(left), left < len(cache)};
  }

 private:
  // Signed caches are widened to 64 bits and compared as unsigned numbers.
  static std::uint64_t len(const Cache& cache) { return static_cast<std::uint64_t>(Metric{}(cache)); }
};

}  // namespace velkor::docengine
