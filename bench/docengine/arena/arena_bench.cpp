/*
 * Times string allocation, slicing by character position, and container registration and lookup in
 * a shared arena. The allocation and registration loops add to one arena on each pass, so it grows
 * while they run. The slice and lookup benchmarks fill theirs before timing starts.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "docengine/arena/shared_arena.h"

namespace velkor::docengine {
namespace {

void BM_AllocStr(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  SharedArena arena;
  for (auto _ : state) benchmark::DoNotOptimize(arena.alloc_str(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AllocStr)->Arg(16)->Arg(1024);

// Character-to-byte lookups in 1 MiB of mixed-width text.
void BM_SliceStr(benchmark::State& state) {
  SharedArena arena;
  std::string chunk;
  // 22 of the 64 characters take two bytes, so a chunk is 86 bytes long and character and byte
  // offsets drift apart.
  for (int i = 0; i < 64; ++i) chunk += i % 3 == 0 ? "\xC3\xA9" : "a";
  std::uint32_t chars = 0;
  while (arena.checkpoint().str_len < (1u << 20)) chars = arena.alloc_str(chunk).unicode_end;
  std::uint32_t pos = 0;
  for (auto _ : state) {
    // The modulus keeps pos + 10 below chars, so a slice never runs past the end.
    pos = (pos + 7919) % (chars - 10);
    benchmark::DoNotOptimize(arena.slice_str(pos, pos + 10));
  }
}
BENCHMARK(BM_SliceStr);

void BM_RegisterContainer(benchmark::State& state) {
  SharedArena arena;
  // Never reset, so each pass registers an id the arena has not seen.
  Counter counter = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(arena.register_container(ContainerID::normal(1, counter++, ContainerType::kMap)));
}
BENCHMARK(BM_RegisterContainer);

void BM_LookupContainer(benchmark::State& state) {
  SharedArena arena;
  for (Counter c = 0; c < 10000; ++c) (void)arena.register_container(ContainerID::normal(1, c, ContainerType::kList));
  Counter c = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(arena.id_to_idx(ContainerID::normal(1, c++ % 10000, ContainerType::kList)));
}
BENCHMARK(BM_LookupContainer);

}  // namespace
}  // namespace velkor::docengine
