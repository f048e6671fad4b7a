// LEB128 throughput on u64 values whose encoded sizes are spread over 1 to
// 10 bytes, the mix that counters, lengths and ids give in stored forms.
#include <benchmark/benchmark.h>

#include <random>

#include "platform/codec/leb128.h"

namespace velkor::platform::codec {
namespace {

// The item rates multiply by this count, so it has to stay the number of values that one iteration
// goes through.
constexpr std::size_t kValues = 4096;

std::vector<std::uint64_t> mixed_values() {
  std::mt19937_64 rng(128);
  std::vector<std::uint64_t> values(kValues);
  // The modulo keeps the shift at 0 to 63, below the width of the type. A shift of 57 leaves at
  // most 7 bits, one byte encoded, and a shift of 0 leaves up to 64 bits, ten bytes.
  for (auto& v : values) v = rng() >> (rng() % 64);
  return values;
}

void BM_Uleb128Encode(benchmark::State& state) {
  const auto values = mixed_values();
  Bytes out;
  // A 64-bit value takes at most ten groups of 7 bits, so 40960 bytes hold the longest possible
  // output and growth stays out of the timing.
  out.reserve(kValues * 10);
  for (auto _ : state) {
    out.clear();
    for (std::uint64_t v : values) write_uleb128(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  // The size left by the last iteration stands for each of them, because the same values are
  // encoded again.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Uleb128Encode);

void BM_Uleb128Decode(benchmark::State& state) {
  Bytes encoded;
  for (std::uint64_t v : mixed_values()) write_uleb128(encoded, v);
  for (auto _ : state) {
    // Reading moves the cursor forward until it is empty, so each iteration needs a new view of
    // the same bytes.
    ByteView cursor = encoded;
    std::uint64_t sum = 0;
    while (!cursor.empty()) sum += *read_uleb128_u64(cursor);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_Uleb128Decode);

void BM_ZigzagUleb128RoundTrip(benchmark::State& state) {
  const auto values = mixed_values();
  Bytes out;
  out.reserve(kValues * 10);
  for (auto _ : state) {
    out.clear();
    for (std::uint64_t v : values) write_uleb128(out, zigzag_encode(static_cast<std::int64_t>(v)));
    ByteView cursor = out;
    std::int64_t sum = 0;
    while (!cursor.empty()) sum += zigzag_decode(*read_uleb128_u64(cursor));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_ZigzagUleb128RoundTrip);

}  // namespace
}  // namespace velkor::platform::codec
