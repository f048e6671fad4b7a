/*
 * Times interned strings, text hashing and the compact and JSON forms of a nested value. The three
 * interning benchmarks differ in what the loop meets: a text kept alive by another handle, a
 * five-character one, and 1,024 texts to which nothing else here holds a handle. The value
 * benchmarks share sample_value(), so their times refer to the same data.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_value.h"

namespace velkor::docengine {
namespace {

void BM_InternExisting(benchmark::State& state) {
  const std::string text = "a map key of some length";
  // Must outlive the loop: it keeps the text interned, so each pass finds it instead of adding it.
  InternalString held(text);
  for (auto _ : state) benchmark::DoNotOptimize(InternalString(text));
}
BENCHMARK(BM_InternExisting);

void BM_InternInline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(InternalString("title"));
}
BENCHMARK(BM_InternInline);

void BM_InternAndRelease(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1024; ++i) texts.push_back("distinct pooled key " + std::to_string(i));
  std::size_t i = 0;
  // The mask wraps the index because 1,024 is a power of two. Each handle dies before the next is
  // made.
  for (auto _ : state) benchmark::DoNotOptimize(InternalString(texts[i++ & 1023]));
}
BENCHMARK(BM_InternAndRelease);

void BM_TextHash(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(text_hash(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TextHash)->Arg(8)->Arg(64)->Arg(1024);

SorvValue sample_value() {
  std::vector<SorvValue> items;
  // Item 3, for example, has id 3, name "item 3" and score 1.5.
  for (int i = 0; i < 100; ++i) {
    items.push_back(SorvValue::map({{"id", SorvValue::i64(i)},
                                    {"name", SorvValue::string("item " + std::to_string(i))},
                                    {"score", SorvValue::f64(i * 0.5)}}));
  }
  return SorvValue::list(std::move(items));
}

void BM_ValueCompactRoundTrip(benchmark::State& state) {
  const SorvValue value = sample_value();
  Bytes bytes;
  // Written once beforehand only to learn the size; a round trip counts these bytes once, though
  // it both writes and reads them.
  value.write_compact(bytes);
  for (auto _ : state) {
    Bytes out;
    value.write_compact(out);
    ByteView input = out;
    benchmark::DoNotOptimize(SorvValue::read_compact(input));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ValueCompactRoundTrip);

void BM_ValueJson(benchmark::State& state) {
  const SorvValue value = sample_value();
  for (auto _ : state) benchmark::DoNotOptimize(value.to_json());
}
BENCHMARK(BM_ValueJson);

}  // namespace
}  // namespace velkor::docengine
