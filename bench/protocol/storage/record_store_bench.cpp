// Sealing and opening protocol-state records, and a write and read of a
// 200-byte sealed record through the record store over an in-memory map.
#include <benchmark/benchmark.h>


#include "protocol/storage/record_store.h"
#include "protocol/storage/sealed_record.h"
#include "protocol/bench_state_storage.h"

namespace velkor::protocol {
namespace {

const Bytes kKey(kRecordKeySize, 7);

void BM_Seal(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x42);
  // Each pass seals the same plaintext under the same key and names, so the two runs differ in
  // size alone.
  for (auto _ : state) benchmark::DoNotOptimize(seal_protocol_state_record(kKey, "outbox", "key", plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1024)->Arg(4 << 20);

void BM_Open(benchmark::State& state) {
  // Sealed once before the loop, so the timing covers opening alone. The key and both names must
  // stay the same as in the call below.
  const Bytes sealed =
      *seal_protocol_state_record(kKey, "outbox", "key", Bytes(static_cast<std::size_t>(state.range(0)), 0x42));
  for (auto _ : state) benchmark::DoNotOptimize(open_sealed_record(kKey, "outbox", "key", sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1024)->Arg(4 << 20);

void BM_WriteAndReadSealed200(benchmark::State& state) {
  BenchStateStorage storage;
  RecordKeySlot key;
  // The store and read calls take the slot, not the raw key, so the key has to be installed before
  // the loop.
  key.install(kKey);
  const Bytes value(200, 0x42);
  for (auto _ : state) {
    auto stored = store_protocol_state_record(storage, key, "outbox", "67e55044-10b1-426f-9247-bb680e5fe0c8", value);
    // Reads the name just written, so there is a record to look for from the first pass on.
    auto read = read_protocol_state_record(storage, key, "outbox", "67e55044-10b1-426f-9247-bb680e5fe0c8", nullptr);
    benchmark::DoNotOptimize(stored);
    benchmark::DoNotOptimize(read);
  }
  // One item is a write plus a read.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteAndReadSealed200);

}  // namespace
}  // namespace velkor::protocol
