// The change store on its hot roads: typing inserted change by change, the
// flush and the updates body of that history, and Lamport lookups over an
// imported oplog.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"

namespace velkor::docengine {
namespace {

constexpr PeerID kPeer = 42;
constexpr PeerID kOtherPeer = 7;
constexpr int kTypedChars = 260'000;
constexpr int kLookupChanges = 100'000;

// Declaration order matters: text and map are registered in arena, so arena must be initialised
// first. Stores made from one Doc share its arena and merge interval, so changes prepared by
// typing() can go into any of them.
struct Doc {
  std::shared_ptr<SharedArena> arena = std::make_shared<SharedArena>();
  MergeIntervalCell merge_interval = std::make_shared<std::atomic<std::int64_t>>(0);
  ContainerIdx text = arena->register_container(ContainerID::root("text", ContainerType::kText)).value();
  ContainerIdx map = arena->register_container(ContainerID::root("map", ContainerType::kMap)).value();

  ChangeStore store() const { return ChangeStore(arena, merge_interval); }
};

// One change per typed character, a second apart.
std::vector<Change> typing(Doc& doc) {
  std::vector<Change> changes;
  changes.reserve(kTypedChars);
  for (Counter i = 0; i < kTypedChars; ++i) {
    // Each call to typing() allocates its characters afresh, so repeated calls on one Doc keep
    // adding to its arena.
    const StrArena::Allocated a = doc.arena->alloc_str("x");
    Change c;
    c.id = ID{kPeer, i};
    c.lamport = static_cast<Lamport>(i);
    // Each change depends on the one before it: change 5 names counter 4, and change 0 has no
    // dependency.
    if (i > 0) c.deps = Frontiers(ID{kPeer, i - 1});
    c.timestamp = 1'700'000'000 + i;
    c.ops.push_back(Op{i, doc.text,
                       InnerListOp(InnerListOp::InsertText{a.slice, a.unicode_start, 1, static_cast<std::uint32_t>(i)})});
    changes.push_back(std::move(c));
  }
  return changes;
}

// merge_interval 0: every change is kept; 1000: consecutive typing merges.
void BM_InsertTyping(benchmark::State& state) {
  Doc doc;
  doc.merge_interval->store(state.range(0));
  const std::vector<Change> changes = typing(doc);
  std::size_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The loop below moves the changes away, so each pass needs its own copy, made while the clock
    // is stopped.
    std::vector<Change> copy = changes;
    ChangeStore store = doc.store();
    state.ResumeTiming();
    for (Change& c : copy) store.insert_change(std::move(c), true, true);
    state.PauseTiming();
    blocks = store.mem_blocks().size();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.SetItemsProcessed(state.iterations() * kTypedChars);
}
BENCHMARK(BM_InsertTyping)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

ChangeStore typed_store(Doc& doc) {
  ChangeStore store = doc.store();
  // The range-for keeps the vector returned by typing() alive for the whole loop, so its changes
  // can be moved out one by one.
  for (Change& c : typing(doc)) store.insert_change(std::move(c), true, true);
  return store;
}

void BM_FlushTyping(benchmark::State& state) {
  Doc doc;
  doc.merge_interval->store(state.range(0));
  // A version vector holds the next free counter, a frontier the last used one: 260,000 here
  // against 259,999 below.
  const VersionVector vv{{kPeer, kTypedChars}};
  const Frontiers frontiers(ID{kPeer, kTypedChars - 1});
  for (auto _ : state) {
    state.PauseTiming();
    // Rebuilt untimed for each pass, so every flush starts from a store that has not been flushed.
    ChangeStore store = typed_store(doc);
    state.ResumeTiming();
    store.flush_all(vv, frontiers);
  }
}
// Without a fixed count the library would keep adding passes until enough timed work had gathered,
// each with an untimed rebuild of 260,000 changes.
BENCHMARK(BM_FlushTyping)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UpdatesBodyTyping(benchmark::State& state) {
  Doc doc;
  doc.merge_interval->store(state.range(0));
  const ChangeStore store = typed_store(doc);
  const VersionVector vv{{kPeer, kTypedChars}};
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes out;
    write_updates_since_body(store, VersionVector(), vv, VersionVector(), out);
    size = out.size();
  }
  state.counters["body_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_UpdatesBodyTyping)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// 10^5 changes of two peers (two map sets each), interleaved, flushed and
// exported as oplog bytes.
BytesSlice two_peer_oplog(Doc& doc) {
  ChangeStore store = doc.store();
  Counter next[2] = {0, 0};
  const PeerID peers[2] = {kPeer, kOtherPeer};
  for (int i = 0; i < kLookupChanges; ++i) {
    const int p = i % 2;
    Change c;
    c.id = ID{peers[p], next[p]};
    // Each change covers two Lamport values, so the peers interleave without overlap: i = 4 gives
    // kPeer counters 4 and 5 at Lamports 8 and 9, and i = 5 gives kOtherPeer counters 4 and 5 at
    // 10 and 11.
    c.lamport = static_cast<Lamport>(2 * i);
    if (next[p] > 0) c.deps = Frontiers(ID{peers[p], next[p] - 1});
    c.timestamp = i;
    for (int k = 0; k < 2; ++k) {
      c.ops.push_back(Op{next[p] + k, doc.map, MapSet{InternalString("k"), SorvValue::i64(i)}});
    }
    next[p] += 2;
    store.insert_change(std::move(c), true, false);
  }
  // Both peers end at 100,000 ops, so next holds the two exclusive ends. The frontier needs both
  // last ids, as neither peer's changes depend on the other's.
  store.flush_all(VersionVector{{kPeer, next[0]}, {kOtherPeer, next[1]}},
                  Frontiers::from_ids({{kPeer, next[0] - 1}, {kOtherPeer, next[1] - 1}}));
  auto kv = store.external_kv()->lock();
  return (*kv)->export_all();
}

void BM_LamportLookupCached(benchmark::State& state) {
  Doc doc;
  const BytesSlice oplog = two_peer_oplog(doc);
  ChangeStore store = doc.store();
  if (!store.import_all(oplog)) state.SkipWithError("import failed");
  const Lamport max_lamport = 2 * kLookupChanges;
  for (Lamport l = 0; l < max_lamport; l += 64) (void)store.get_change_by_lamport_lte(kPeer, l);  // cache every block
  std::mt19937 rng(7);
  std::vector<Lamport> targets(4096);
  // Targets fall between 0 and 199,999, the Lamport of the last op.
  for (Lamport& t : targets) t = static_cast<Lamport>(rng() % max_lamport);
  std::size_t i = 0;
  for (auto _ : state) {
    auto ref = store.get_change_by_lamport_lte(i % 2 == 0 ? kPeer : kOtherPeer, targets[i % targets.size()]);
    benchmark::DoNotOptimize(ref);
    ++i;
  }
}
BENCHMARK(BM_LamportLookupCached);

// The first lookup after the import: found in external_kv and parsed.
void BM_LamportLookupCold(benchmark::State& state) {
  Doc doc;
  const BytesSlice oplog = two_peer_oplog(doc);
  std::mt19937 rng(11);
  for (auto _ : state) {
    state.PauseTiming();
    // A new store, so nothing parsed by an earlier lookup is left to answer this one.
    ChangeStore store = doc.store();
    if (!store.import_all(oplog)) state.SkipWithError("import failed");
    const Lamport target = static_cast<Lamport>(rng() % (2 * kLookupChanges - 1000));
    state.ResumeTiming();
    // kPeer's first change is at Lamport 0, so a change at or below the target exists.
    auto ref = store.get_change_by_lamport_lte(kPeer, target);
    benchmark::DoNotOptimize(ref);
  }
}
BENCHMARK(BM_LamportLookupCold)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace velkor::docengine
