// The causal DAG on its hot roads over a two-peer history of 10^5 changes
// (runs of 1 to 20 changes per peer, each run merging the other's): the
// causal walk from the empty version, the common ancestor of two heads that
// forked 100 changes back, and recording a typed local change.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "docengine/dag/causal_iter.h"
#include "docengine/dag/op_log.h"

namespace velkor::docengine {
namespace {

constexpr PeerID kPeerA = 1;
constexpr PeerID kPeerB = 2;
constexpr int kChanges = 100'000;
constexpr int kForkLength = 100;

struct History {
  std::shared_ptr<SharedArena> arena = std::make_shared<SharedArena>();
  ContainerIdx text = arena->register_container(ContainerID::root("text", ContainerType::kText)).value();
  OpLog log{arena};
  std::int64_t timestamp = 1'700'000'000;

  // One change of one typed character, a second after the previous one so
  // the store keeps every change.
  Change typed(ID id, Frontiers deps, Lamport lamport) {
    const StrArena::Allocated a = arena->alloc_str("x");
    Change c;
    c.id = id;
    c.lamport = lamport;
    c.deps = std::move(deps);
    c.timestamp = ++timestamp;
    c.ops.push_back(Op{id.counter, text, InnerListOp(InnerListOp::InsertText{a.slice, a.unicode_start, 1, 0})});
    return c;
  }

  void add(PeerID peer, Frontiers deps) {
    Lamport lamport = 0;
    for (const ID& dep : deps.ids()) lamport = std::max(lamport, *log.dag().lamport_of(dep) + 1);
    log.insert_new_change(typed(ID{peer, log.dag().vv().get(peer)}, std::move(deps), lamport), false);
  }

  History() {
    std::mt19937 rng(7);
    int made = 0;
    for (PeerID peer = kPeerA; made < kChanges; peer = peer == kPeerA ? kPeerB : kPeerA) {
      const int run = std::min(std::uniform_int_distribution<int>(1, 20)(rng), kChanges - made);
      add(peer, log.dag().frontiers());  // merges the other peer's run
      for (int i = 1; i < run; ++i) add(peer, Frontiers(ID{peer, log.dag().vv().get(peer) - 1}));
      made += run;
    }
  }
};

History& history() {
  static History h;
  return h;
}

void BM_IterCausalFromEmpty(benchmark::State& state) {
  const SorvDag& dag = history().log.dag();
  std::size_t items = 0;
  for (auto _ : state) {
    CausalIter walk = dag.iter_causal({}, {}, dag.vv(), dag.frontiers());
    items = 0;
    while (walk.next()) ++items;
    benchmark::DoNotOptimize(items);
  }
  state.counters["changes"] = static_cast<double>(items);
}
BENCHMARK(BM_IterCausalFromEmpty)->Unit(benchmark::kMillisecond);

void BM_CommonAncestorOfAFork(benchmark::State& state) {
  History& h = history();
  static const std::pair<Frontiers, Frontiers> heads = [&] {
    const Frontiers fork = h.log.dag().frontiers();
    // A run of 100 changes per peer, both from the fork.
    const auto branch = [&](PeerID peer) {
      for (int i = 0; i < kForkLength; ++i) {
        h.add(peer, i == 0 ? fork : Frontiers(ID{peer, h.log.dag().vv().get(peer) - 1}));
      }
      return Frontiers(ID{peer, h.log.dag().vv().get(peer) - 1});
    };
    Frontiers b_head = branch(kPeerB);
    return std::pair{branch(kPeerA), std::move(b_head)};
  }();
  for (auto _ : state) {
    auto common = h.log.dag().find_common_ancestor(heads.first, heads.second);
    benchmark::DoNotOptimize(common);
  }
}
BENCHMARK(BM_CommonAncestorOfAFork)->Unit(benchmark::kMicrosecond);

// A local typed change: the transaction's DAG step and the commit's record.
void BM_InsertLocalTyping(benchmark::State& state) {
  constexpr int kTyped = 200'000;
  const auto h = std::make_unique<History>();
  const PeerID local = 9;
  std::vector<Change> changes;
  changes.reserve(kTyped);
  Counter counter = 0;
  Lamport lamport = 0;
  for (const ID& dep : h->log.dag().frontiers().ids()) lamport = std::max(lamport, *h->log.dag().lamport_of(dep) + 1);
  Frontiers deps = h->log.dag().frontiers();
  for (int i = 0; i < kTyped; ++i) {
    Change c = h->typed(ID{local, counter}, deps, lamport);
    c.timestamp = h->timestamp;  // typing: one commit merges into the last
    changes.push_back(std::move(c));
    deps = Frontiers(ID{local, counter});
    ++counter;
    ++lamport;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == changes.size()) {
      state.SkipWithError("out of prepared changes");
      break;
    }
    Change& c = changes[i++];
    h->log.dag().apply_local_op(c.id, 1, c.deps, c.lamport);
    h->log.insert_new_change(std::move(c), true);
  }
  std::size_t local_nodes = 0;
  for (const auto& [key, node] : h->log.dag().loaded_nodes()) local_nodes += key.peer == local ? 1 : 0;
  state.counters["local_nodes"] = static_cast<double>(local_nodes);
}
BENCHMARK(BM_InsertLocalTyping)->Iterations(200'000)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace velkor::docengine
