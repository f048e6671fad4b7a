// Encoding and decoding a change block of 4096 text-insert atoms: 16 changes
// of 256 single-character inserts at positions that keep them apart.
#include <benchmark/benchmark.h>

#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/encoding/block_decode.h"
#include "docengine/encoding/block_encode.h"

namespace velkor::docengine {
namespace {

// Builds a run of small text changes by one peer and times turning them into a block and back. The
// ops refer to strings and a container held in a SharedArena, so the arena that typing filled must
// also be the one passed to the encoder. Decoding starts from the bytes alone and fills an arena
// of its own.
constexpr PeerID kPeer = 42;
constexpr int kChanges = 16;
constexpr int kOpsPerChange = 256;

std::vector<Change> typing(SharedArena& arena) {
  const ContainerIdx text = arena.register_container(ContainerID::root("text", ContainerType::kText)).value();
  std::vector<Change> changes;
  Counter counter = 0;
  for (int c = 0; c < kChanges; ++c) {
    Change change;
    change.id = ID{kPeer, counter};
    // With a single peer and a linear history the lamport equals the counter. The third change
    // starts at 512 with lamport 512 and depends on counter 511; the first has no dependency.
    change.lamport = static_cast<Lamport>(counter);
    if (counter > 0) change.deps = Frontiers(ID{kPeer, counter - 1});
    change.timestamp = 1'700'000'000 + c;
    for (int i = 0; i < kOpsPerChange; ++i, ++counter) {
      const StrArena::Allocated a = arena.alloc_str(i % 2 == 0 ? "x" : "y");
      // Even ops insert at i and odd ones at 0, giving 0, 0, 2, 0, 4 and so on. No insert starts
      // where the previous one ended, so neighbours never form one continuous run.
      change.push_op(Op{counter, text,
                        InnerListOp(InnerListOp::InsertText{a.slice, a.unicode_start, 1,
                                                            static_cast<std::uint32_t>(i % 2 == 0 ? i : 0)})});
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

void BM_EncodeTextBlock(benchmark::State& state) {
  SharedArena arena;
  const std::vector<Change> changes = typing(arena);
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes bytes = encode_change_block(changes, arena);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["block_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations() * kChanges * kOpsPerChange);
}
BENCHMARK(BM_EncodeTextBlock);

void BM_DecodeTextBlock(benchmark::State& state) {
  SharedArena source;
  const Bytes bytes = encode_change_block(typing(source), source);
  for (auto _ : state) {
    // A new holder and arena each time keep an iteration from reusing what an earlier one decoded;
    // creating them is part of the measured time.
    ChangeBlockBytes holder(bytes);
    SharedArena arena;
    auto changes = decode_change_block(holder, arena);
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(state.iterations() * kChanges * kOpsPerChange);
}
BENCHMARK(BM_DecodeTextBlock);

}  // namespace
}  // namespace velkor::docengine
