// Concurrent tree moves: two replicas of a 10,000-node tree each make 5,000
// random moves (some cyclic against the other side's), then exchange their
// updates both ways; and a checkout to the fork point and back.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/transaction.h"
#include "docengine/state/doc_state.h"

namespace velkor::docengine {
namespace {

// A random tree is built once and kept as an updates blob, from which every replica is loaded.
// make_pair loads two replicas, records their common version and applies separate random moves to
// each; exchange then brings them together. The first benchmark times that exchange on a new pair
// per iteration, and the second reuses one merged pair to time travelling back to the common
// version and forward again. Edits go through raw tree ops in a transaction, so callers choose
// node ids, parents and positions themselves.
constexpr int kNodes = 10000;
constexpr int kMovesPerReplica = 5000;

// Makes sure the root's state exists before returning its index in this document's arena. The
// index is looked up again for each document because each has its own arena.
ContainerIdx tree_root(const SorvDoc& doc) {
  const ContainerID id = ContainerID::root("tree", ContainerType::kTree);
  doc.with_state([&](DocState& state) {
    if (!state.store().ensure_container_state(id)) throw std::runtime_error("tree root refused");
  });
  return doc.block()->arena->register_container(id).value();
}

// The first byte falls in 0x40 to 0xBF and the second is the low byte of another draw: a first
// draw of 0x85 leaves 5 after the modulus and gives 0x45. Positions are not unique, as two nodes
// can draw the same pair.
FractionalIndex bench_position(std::mt19937& rng) {
  return FractionalIndex(Bytes{static_cast<std::uint8_t>(0x40 + rng() % 0x80), static_cast<std::uint8_t>(rng())});
}

// `n` raw ops from `make`, one transaction, one commit.
template <typename Make>
void edit(const SorvDoc& doc, ContainerIdx tree, int n, Make make) {
  // `make` receives the transaction so that it can read the next counter just before its op is
  // applied. Skipped and refused ops still use up one of the `n` rounds, so fewer than `n` may
  // land.
  const auto ran = doc.with_txn([&](Transaction& txn) -> std::expected<void, SorvError> {
    for (int i = 0; i < n; ++i) {
      std::optional<TreeOp> op = make(txn);
      if (!op) continue;
      // A locally cyclic move is refused and skipped; concurrent cycles remain.
      (void)txn.apply_local_op(tree, OpContent::Tree(std::make_shared<const TreeOp>(std::move(*op))), EventHint::Tree{},
                               doc);
    }
    return {};
  });
  if (!ran) throw std::runtime_error("tree edit failed");
  doc.commit();
}

std::unique_ptr<SorvDoc> fork(const Bytes& all) {
  auto doc = std::make_unique<SorvDoc>();
  if (!doc->import(all)) throw std::runtime_error("fork import failed");
  return doc;
}

struct ForkedPair {
  std::unique_ptr<SorvDoc> a;
  std::unique_ptr<SorvDoc> b;
  Frontiers fork_point;
};

// Built on the first call and kept for the process, so all pairs start from identical nodes and
// ids.
const Bytes& shared_tree() {
  static const Bytes blob = [] {
    SorvDoc base;
    const ContainerIdx tree = tree_root(base);
    std::mt19937 rng(42);
    std::vector<TreeID> nodes;
    edit(base, tree, kNodes, [&](Transaction& txn) -> std::optional<TreeOp> {
      // The id is taken from the peer and counter that the op about to be applied will use.
      const TreeID id{txn.peer(), txn.next_counter()};
      std::optional<TreeID> parent;
      // About one node in eight goes directly under the root. The empty check comes first to avoid
      // a modulus by zero, and the node is added to the list only afterwards, so it can never
      // become its own parent.
      if (!nodes.empty() && rng() % 8 != 0) parent = nodes[rng() % nodes.size()];
      nodes.push_back(id);
      return TreeOp{TreeOp::Create{id, parent, bench_position(rng)}};
    });
    return base.export_blob(ExportMode{ExportMode::Updates{}}).value();
  }();
  return blob;
}

ForkedPair make_pair(std::uint32_t seed) {
  ForkedPair pair{fork(shared_tree()), fork(shared_tree()), {}};
  // Read before any move, while both replicas still hold just the shared tree.
  pair.fork_point = pair.a->state_frontiers();
  std::vector<TreeID> nodes;
  const ContainerIdx idx = tree_root(*pair.a);
  pair.a->with_state([&](DocState& state) {
    // One id list, read from the first replica, serves both because they were loaded from the same
    // blob.
    for (const TreeNodeEntry& e : state.store().get_or_create_state_mut(idx).tree()->nodes_under(TreeParentId::root())) {
      nodes.push_back(e.id);
    }
  });
  std::mt19937 rng(seed);
  for (SorvDoc* doc : {pair.a.get(), pair.b.get()}) {
    const ContainerIdx tree = tree_root(*doc);
    edit(*doc, tree, kMovesPerReplica, [&](Transaction&) -> std::optional<TreeOp> {
      std::optional<TreeID> parent;
      // About one move in ten targets the root. Otherwise the parent may turn out to be the moved
      // node or one of its descendants, which is the case edit skips.
      if (rng() % 10 != 0) parent = nodes[rng() % nodes.size()];
      return TreeOp{TreeOp::Move{nodes[rng() % nodes.size()], parent, bench_position(rng)}};
    });
  }
  return pair;
}

void exchange(const SorvDoc& a, const SorvDoc& b) {
  // Both exports precede both imports, so each blob is measured against what the other side held
  // before the exchange and carries none of its own changes back.
  const Bytes from_a = a.export_blob(ExportMode{ExportMode::Updates{b.oplog_vv()}}).value();
  const Bytes from_b = b.export_blob(ExportMode{ExportMode::Updates{a.oplog_vv()}}).value();
  if (!a.import(from_b) || !b.import(from_a)) throw std::runtime_error("exchange import failed");
}

void BM_TreeConcurrentMovesExchange(benchmark::State& bench) {
  std::uint32_t seed = 1;
  for (auto _ : bench) {
    bench.PauseTiming();
    ForkedPair pair = make_pair(seed++);
    bench.ResumeTiming();
    exchange(*pair.a, *pair.b);
    bench.PauseTiming();
    if (!(pair.a->get_deep_value() == pair.b->get_deep_value())) bench.SkipWithError("trees differ after exchange");
    // Assigning an empty pair frees both documents while the timer is paused.
    pair = ForkedPair{};
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_TreeConcurrentMovesExchange)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TreeCheckoutToForkAndBack(benchmark::State& bench) {
  ForkedPair pair = make_pair(7);
  // After the exchange the document holds both sides' moves, so each checkout has to cross up to
  // 10,000 of them.
  exchange(*pair.a, *pair.b);
  const SorvDoc& doc = *pair.a;
  for (auto _ : bench) {
    CommitOptions options;
    // The pending transaction is committed without opening a new one before the state is moved.
    // `held` stays in scope until both checkouts are done.
    options.renew_after_commit = false;
    SorvDoc::CommitOutcome held = doc.commit_internal(std::move(options), true);
    if (!doc.checkout_state(pair.fork_point, false, InternalString("checkout"), TriggerKind::Checkout)) {
      bench.SkipWithError("checkout failed");
    }
    // Returning to the latest version also restores the starting point for the next iteration.
    if (!doc.checkout_to_latest(InternalString(), TriggerKind::Import)) bench.SkipWithError("checkout back failed");
  }
}
BENCHMARK(BM_TreeCheckoutToForkAndBack)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velkor::docengine
