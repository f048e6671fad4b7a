#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "docengine/delta_rope/list_delta_rope.h"
#include "docengine/delta_rope/text_delta_rope.h"

namespace velkor::docengine {
namespace {

struct Xorshift {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

TextMeta attrs(std::uint64_t i) {
  TextMeta m;
  m.map.emplace("k", SorvValue::i64(static_cast<std::int64_t>(i % 3)));
  return m;
}

// Typing: one character at a time from one buffer; each push joins the last item.
void BM_TextTypingPush(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  SharedByteBuffer buffer;
  buffer.append(as_bytes(std::string(n, 'a')));
  for (auto _ : state) {
    TextDeltaRope rope;
    for (std::uint32_t i = 0; i < n; ++i) rope.push_insert(DeltaText::shared(buffer.slice(i, i + 1)));
    benchmark::DoNotOptimize(rope.len());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TextTypingPush)->Arg(10'000);

// Small edits (insert one character, delete one) composed into a text delta
// of many items with differing attributes.
void BM_TextComposeEdit(benchmark::State& state) {
  const auto items = static_cast<std::uint64_t>(state.range(0));
  TextDeltaRope rope;
  for (std::uint64_t i = 0; i < items; ++i) rope.push_insert(DeltaText::owned("abcd"), attrs(i));
  Xorshift rng;
  for (auto _ : state) {
    TextDeltaRope edit;
    edit.push_retain(rng.next() % rope.len()).push_insert(DeltaText::owned("x")).push_delete(1);
    rope.compose(edit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextComposeEdit)->Arg(10'000);

// Two list deltas of many items each: copy one and compose the other into it.
void BM_ListComposeLarge(benchmark::State& state) {
  const auto items = static_cast<std::uint64_t>(state.range(0));
  ListDeltaRope base;
  ListDeltaRope other;
  for (std::uint64_t i = 0; i < items; ++i) {
    ArrayVec values;
    values.push_back(ValueOrHandler(SorvValue::i64(static_cast<std::int64_t>(i))));
    base.push_insert(values, ListDeltaMeta{i % 2 == 0});
    other.push_retain(3, ListDeltaMeta{i % 3 == 0}).push_delete(1);
  }
  for (auto _ : state) {
    ListDeltaRope rope = base.clone();
    rope.compose(other);
    benchmark::DoNotOptimize(rope.len());
  }
  state.SetItemsProcessed(state.iterations() * items * 2);
}
BENCHMARK(BM_ListComposeLarge)->Arg(2'000);

}  // namespace
}  // namespace velkor::docengine
