#include <benchmark/benchmark.h>

#include <random>

#include "docengine/kv_store/mem_store.h"
#include "docengine/kv_store/shared_bytes.h"
#include "docengine/kv_store/sstable_builder.h"
#include "docengine/kv_store/sstable_iter.h"

namespace velkor::docengine {
namespace {

constexpr std::size_t kEntries = 1'000'000;

// 12-byte keys shaped like change ids (big-endian peer, counter) and
// 16-byte values.
Bytes key_of(std::size_t i) {
  Bytes k(12);
  const std::uint64_t peer = 0x1234'5678'9abc'0000ULL + (i >> 12);
  const std::uint32_t counter = static_cast<std::uint32_t>(i & 0xFFF) * 16;
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(peer >> (56 - 8 * b));
  for (int b = 0; b < 4; ++b) k[8 + b] = static_cast<std::uint8_t>(counter >> (24 - 8 * b));
  return k;
}

Bytes value_of(std::size_t i) {
  Bytes v(16);
  for (std::size_t b = 0; b < v.size(); ++b) v[b] = static_cast<std::uint8_t>((i * 31 + b * 7) % 61);
  return v;
}

SsTable build(CompressionType compression) {
  SsTableBuilder builder(4096, compression, false);
  for (std::size_t i = 0; i < kEntries; ++i) builder.add(key_of(i), value_of(i));
  return finish_sstable(std::move(builder));
}

const SsTable& shared_table() {
  static const SsTable table = build(CompressionType::LZ4);
  return table;
}

void BM_BuildTable(benchmark::State& state) {
  const auto compression = static_cast<CompressionType>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    SsTable table = build(compression);
    bytes = table.data().len();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
  state.counters["table_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildTable)->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);

// Import parses the meta block and checks every block.
void BM_ImportTable(benchmark::State& state) {
  const BytesSlice bytes = shared_table().data();
  for (auto _ : state) {
    auto table = parse_sstable(bytes, true);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.len()));
}
BENCHMARK(BM_ImportTable)->Unit(benchmark::kMillisecond);

void BM_ScanTable(benchmark::State& state) {
  // A fresh parse per run so the scan decodes blocks rather than hitting a
  // warm cache.
  const BytesSlice bytes = shared_table().data();
  for (auto _ : state) {
    state.PauseTiming();
    MemKvStore store(4096, CompressionType::LZ4, false);
    benchmark::DoNotOptimize(store.import_all_unchecked(bytes));
    state.ResumeTiming();
    std::size_t n = 0;
    auto it = store.scan(KeyBound::unbounded(), KeyBound::unbounded());
    while (auto e = it->next()) n += e->second.len();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_ScanTable)->Unit(benchmark::kMillisecond);

// Random keys over the whole table (its decoded blocks far exceed the 4 MiB
// cache, so most lookups decode a block) or over its first 10^5 entries
// (a hot set that stays cached).
void BM_PointLookup(benchmark::State& state) {
  const auto spread = static_cast<std::size_t>(state.range(0));
  MemKvStore store(4096, CompressionType::LZ4, false);
  if (!store.import_all(shared_table().data())) state.SkipWithError("import failed");
  std::mt19937_64 rng(1);
  std::vector<Bytes> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(rng() % spread));
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = store.get(keys[i++ & 4095]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PointLookup)->Arg(kEntries)->Arg(kEntries / 10);

// One pending write into a big table: only the touched block is rebuilt.
void BM_ExportAfterOneWrite(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MemKvStore store(4096, CompressionType::LZ4, false);
    benchmark::DoNotOptimize(store.import_all_unchecked(shared_table().data()));
    ++i;
    store.set(key_of((i * 7919) % kEntries), concat_slice(value_of(i)));
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.export_all());
  }
}
BENCHMARK(BM_ExportAfterOneWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
