/*
 * Times a B-tree of a million integers under random insertion and random position lookup.
 * CountTraits gives each element length 1, so a node's cache is the number of elements beneath it
 * and LengthFinder can turn a position into a leaf. The insert benchmark builds a new tree per
 * pass; the query benchmark fills one tree first and then searches it.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>

#include "docengine/btree/btree.h"
#include "docengine/btree/len_finder.h"

namespace velkor::docengine {
namespace {

// A list-like tree type: one value per leaf, the cache counts elements.
struct CountTraits {
  using Elem = std::uint64_t;
  using Cache = std::int64_t;
  using CacheDiff = std::int64_t;
  static constexpr bool uses_diff = true;

  static Cache leaf_cache(const Elem&) { return 1; }
  static Cache sum_children(std::span<const Child<Cache>> children) {
    Cache sum = 0;
    for (const Child<Cache>& c : children) sum += c.cache;
    return sum;
  }
  // Signed, because a count can shrink: going from 5 to 3 gives -2, and apply_diff adds that to 5
  // to reach 3 without summing the children again.
  static CacheDiff cache_diff(const Cache& fresh, const Cache& old) { return fresh - old; }
  static void apply_diff(Cache& cache, const CacheDiff& diff) { cache += diff; }
  static void merge_diff(CacheDiff& into, const CacheDiff& diff) { into += diff; }
  static CacheDiff cache_to_diff(const Cache& cache) { return cache; }
  static std::size_t rle_len(const Elem&) { return 1; }
  static Elem split_at(Elem&, std::size_t) { return 0; }  // never called: length 1
  static bool is_empty(const Elem&) { return false; }
};

using Tree = BTree<CountTraits>;
using Finder = LengthFinder<CountTraits>;
constexpr std::uint64_t kCount = 1'000'000;

struct Xorshift {
  // Must not be zero, since shifts and xors of zero stay zero. The fixed seed repeats the same
  // positions in every run.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

void BM_RandomInsert(benchmark::State& state) {
  for (auto _ : state) {
    Tree tree;
    Xorshift rng;
    // A tree of i elements has i + 1 insertion points, 0 to i, where i appends. The first insert
    // can only go to 0.
    for (std::uint64_t i = 0; i < kCount; ++i) tree.insert(Finder(rng.next() % (i + 1)), i);
    benchmark::DoNotOptimize(tree.root_cache());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_RandomInsert)->Unit(benchmark::kMillisecond);

void BM_RandomQuery(benchmark::State& state) {
  Tree tree;
  for (std::uint64_t i = 0; i < kCount; ++i) tree.push(i);
  Xorshift rng;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kCount; ++i) {
      Finder finder(rng.next() % kCount);
      benchmark::DoNotOptimize(tree.query(finder));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_RandomQuery)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
