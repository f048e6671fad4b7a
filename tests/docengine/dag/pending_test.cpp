// Importing remote changes with pending ones, and the refusals of changes
// and snapshots that do not form a consistent history.
#include <gtest/gtest.h>

#include <random>

#include "dag_fixture.h"
#include "docengine/change_store/kv_block.h"
#include "docengine/kv_store/mem_store.h"

namespace velkor::docengine::testing {
namespace {

constexpr PeerID kP = 7;
constexpr PeerID kQ = 8;

struct PendingFixture : DagFixture {
  ImportChangesOutcome import(std::vector<Change> changes) {
    auto outcome = oplog->import_changes_with_pending(std::move(changes));
    if (!outcome) throw std::runtime_error(outcome.error().display());
    return std::move(*outcome);
  }
};

TEST(DagPending, ParkedUntilTheAwaitedOpArrives) {
  for (const Counter last_counter : {4, 7}) {
    PendingFixture f;
    const ImportChangesOutcome parked = f.import({f.change({kQ, 0}, 9, ids({{kP, 5}}), 2)});
    EXPECT_TRUE(parked.imported.empty());
    EXPECT_EQ(parked.pending, (IdSpanVector{{kQ, CounterSpan{0, 2}}}));
    EXPECT_EQ(f.oplog->pending_changes().by_peer().at(kP).begin()->first, 5) << "parked under (P, 5)";

    const ImportChangesOutcome later = f.import({f.change({kP, 0}, 0, {}, last_counter + 1)});
    EXPECT_FALSE(later.pending);
    if (last_counter == 4) {
      EXPECT_EQ(later.imported, (IdSpanVector{{kP, CounterSpan{0, 5}}}));
      EXPECT_EQ(f.oplog->pending_changes().size(), 1u) << "kept by last counter 4";
    } else {
      EXPECT_EQ(later.imported, (IdSpanVector{{kP, CounterSpan{0, 8}}, {kQ, CounterSpan{0, 2}}}));
      EXPECT_TRUE(f.oplog->pending_changes().empty()) << "released by last counter 7";
      EXPECT_EQ(f.dag().lamport_of({kQ, 0}), 6u) << "one more than its dependency, not its own 9";
    }
  }
}

TEST(DagPending, KnownPartsDependentBatchesAndLamports) {
  PendingFixture f;
  const ImportChangesOutcome first = f.import({
      f.change({kA, 0}, 40, {}, 3),
      f.change({kB, 0}, 0, ids({{kA, 2}}), 2),
  });
  EXPECT_FALSE(first.pending) << "a dependent pair applies in one pass";
  EXPECT_EQ(f.dag().lamport_of({kA, 0}), 0u) << "no deps: Lamport 0";
  EXPECT_EQ(f.dag().lamport_of({kB, 0}), 3u) << "one more than the largest dependency";

  const ImportChangesOutcome second = f.import({
      f.change({kA, 0}, 0, {}, 2),  // all known
      f.change({kA, 1}, 1, ids({{kA, 0}}), 4),  // known up to A:2
  });
  EXPECT_EQ(second.imported, (IdSpanVector{{kA, CounterSpan{3, 5}}}));
  EXPECT_EQ(f.dag().vv().get(kA), 5);

  // A released change gets one more than its latest dependency, as in the first pass.
  f.import({f.change({kC, 0}, 0, ids({{kQ, 0}}), 1)});
  f.import({f.change({kQ, 0}, 20, ids({{kA, 4}}), 1)});
  EXPECT_EQ(f.dag().lamport_of({kQ, 0}), 5u);
  EXPECT_EQ(f.dag().lamport_of({kC, 0}), 6u);
}

TEST(DagPending, ChainsUnwindAndCandidatesReleasedInTheSameCall) {
  PendingFixture f;
  f.oplog->begin_import();
  f.import({f.change({kP, 5}, 5, ids({{kP, 4}}), 3)});  // waits for (P, 4)
  // Waits for (P, 7); P:5..7 stays where it is (nothing it waits for came)
  // and so stays out of the undo log.
  f.import({f.change({kP, 8}, 8, ids({{kP, 7}}), 1)});
  const std::vector<ID> parked_keys = f.oplog->import_record()->pending_undo.parked_keys;
  EXPECT_EQ(parked_keys, (std::vector<ID>{{kP, 4}, {kP, 7}}));
  // Q rests on P:8, still parked when Q is first looked at: a candidate
  // that the retry pass makes applicable.
  const ImportChangesOutcome out = f.import({f.change({kP, 0}, 0, {}, 5), f.change({kQ, 0}, 10, ids({{kP, 8}}), 1)});
  EXPECT_EQ(out.imported, (IdSpanVector{{kP, CounterSpan{0, 9}}, {kQ, CounterSpan{0, 1}}}));
  EXPECT_FALSE(out.pending);
  EXPECT_TRUE(f.oplog->pending_changes().empty());
  EXPECT_EQ(f.oplog->import_record()->pending_undo.removed_entries.size(), 2u);
  EXPECT_EQ(f.dag().vv(), (VersionVector{{kP, 9}, {kQ, 1}}));
  f.oplog->end_import();
}

TEST(DagPending, ChangesOnTrimmedHistoryAreSetAside) {
  PendingFixture source;
  source.add({kB, 0}, 0, {}, 2);
  source.add({kA, 0}, 2, ids({{kB, 1}}), 10);
  source.add({kA, 10}, 12, ids({{kA, 9}}), 10, 1);
  PendingFixture f;
  f.oplog = f.reopened(source.oplog->change_store().export_from({{kA, 10}, {kB, 2}}, ids({{kA, 10}}),
                                                                source.dag().vv(), source.dag().frontiers()));
  const ImportChangesOutcome out = f.import({
      f.change({kC, 0}, 3, ids({{kA, 2}}), 1),  // rests on trimmed history
      f.change({kC, 1}, 20, ids({{kC, 0}, {kA, 19}}), 1),
      // B's earlier ops are all trimmed: its predecessor cannot be checked, it is accepted.
      f.change({kB, 2}, 21, ids({{kA, 19}}), 1),
  });
  EXPECT_TRUE(out.depends_on_trimmed);
  EXPECT_EQ(out.imported, (IdSpanVector{{kB, CounterSpan{2, 3}}}));
  EXPECT_EQ(f.dag().vv().get(kC), 0) << "C:1 waits for the dropped C:0";
  EXPECT_EQ(out.pending, (IdSpanVector{{kC, CounterSpan{1, 2}}}));
}

// Peer changes that skip their own previous op, or whose dependencies or
// Lamport times cannot hold, are refused; the DAG stays.
TEST(DagPending, RefusesChangesThatSkipTheirPredecessor) {
  struct Case {
    const char* name;
    Change change;
  };
  PendingFixture f;
  f.import({f.change({kA, 0}, 0, {}, 3), f.change({kB, 0}, 0, {}, 2), f.change({kC, 0}, 0, ids({{kA, 1}}), 3)});
  const Case cases[] = {
      {"rests only on another peer", f.change({kA, 3}, 3, ids({{kB, 1}}), 1)},
      {"rests on an older own op", f.change({kA, 3}, 3, ids({{kA, 1}}), 1)},
      {"no deps past counter 0", f.change({kA, 3}, 3, {}, 1)},
      // Its known ops A:2.. would have Lamport 5.., the log holds 2.
      {"known part with other Lamports", f.change({kA, 2}, 0, ids({{kC, 2}}), 3)},
      {"a negative dependency", f.change({kA, 3}, 3, ids({{kA, 2}, {kB, -1}}), 1)},
      {"a dependency on itself", f.change({kA, 3}, 3, ids({{kA, 3}}), 1)},
  };
  for (const Case& c : cases) {
    const auto nodes = f.dag().loaded_nodes();
    const VersionVector vv = f.dag().vv();
    auto out = f.oplog->import_changes_with_pending({c.change});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), SorvError::Kind::DecodeError) << c.name;
    EXPECT_EQ(f.dag().vv(), vv) << c.name;
    EXPECT_EQ(f.dag().loaded_nodes(), nodes) << c.name;
  }
  auto fine = f.oplog->import_changes_with_pending({f.change({kA, 3}, 3, ids({{kA, 2}, {kB, 1}}), 1)});
  EXPECT_TRUE(fine);
}

// Oplog bytes with one entry replaced (an empty value removes it).
BytesSlice with_entry(BytesSlice bytes, const Bytes& key, Bytes value) {
  MemKvStore kv(4096, CompressionType::LZ4, false);
  EXPECT_TRUE(kv.import_all(std::move(bytes)));
  kv.set(key, BytesSlice::copy_from(value));
  return kv.export_all();
}

Bytes key_of(ID id) {
  const auto k = block_key(id);
  return Bytes(k.begin(), k.end());
}

TEST(DagSnapshot, RefusesInconsistentHistories) {
  PendingFixture source;
  for (int i = 0; i < 6; ++i) {
    const Counter at = i * 1500;
    source.add({kA, at}, static_cast<Lamport>(at), at == 0 ? Frontiers() : ids({{kA, at - 1}}), 1500, i);
  }
  const VersionVector vv = source.dag().vv();
  const BytesSlice full = source.export_bytes();
  const BytesSlice shallow = source.oplog->change_store().export_from({{kA, 3000}}, ids({{kA, 3000}}), vv,
                                                                      source.dag().frontiers());
  PendingFixture foreign_dep;
  foreign_dep.add({kA, 0}, 0, ids({{kC, 5}}), 3);  // C:5 is outside the version
  PendingFixture unrooted;  // A:3 rests on nothing
  unrooted.add({kA, 0}, 0, {}, 3);
  unrooted.add({kA, 3}, 3, {}, 1, 1);
  const Bytes vv_key{'v', 'v'};
  const Bytes sf_key{'s', 'f'};
  struct Case {
    const char* name;
    BytesSlice bytes;
  };
  const Case cases[] = {
      {"vv beyond the blocks", with_entry(full, vv_key, VersionVector{{kA, 9001}}.encode())},
      {"vv short of the blocks", with_entry(full, vv_key, VersionVector{{kA, 6000}}.encode())},
      {"a missing block", with_entry(full, key_of({kA, 3000}), {})},
      {"a block that does not decode", with_entry(full, key_of({kA, 3000}), Bytes{1, 2, 3})},
      {"a dependency outside the version", foreign_dep.export_bytes()},
      {"a change past counter 0 without deps", unrooted.export_bytes()},
      {"two shallow roots", with_entry(shallow, sf_key, ids({{kA, 3000}, {kB, 0}}).encode())},
      {"a root inside a block", with_entry(shallow, sf_key, ids({{kA, 3500}}).encode())},
  };
  for (const Case& c : cases) {
    OpLog log(source.arena_handle);
    const auto loaded = log.set_version_from_snapshot(c.bytes);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(log.dag().vv().empty()) << c.name;
    EXPECT_TRUE(log.dag().loaded_nodes().empty()) << c.name;
  }
  OpLog ok(source.arena_handle);
  EXPECT_TRUE(ok.set_version_from_snapshot(shallow));
  EXPECT_EQ(ok.dag().vv(), vv);
}

// Changes with arbitrary counters, dependencies and Lamport times, as a
// hostile peer could send them: each batch is applied, parked or refused,
// and the DAG stays consistent (its frontiers give its version, and the
// causal walk covers it) without an internal fault.
TEST(DagPending, ArbitraryChangesNeverFault) {
  std::mt19937 rng(5);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const PeerID peers[] = {kA, kB, kC, 9};
  for (int trial = 0; trial < 40; ++trial) {
    PendingFixture f;
    for (int batch = 0; batch < 12; ++batch) {
      std::vector<Change> changes;
      for (int n = pick(1, 4); n > 0; --n) {
        const PeerID peer = peers[pick(0, 3)];
        const Counter counter = std::max(0, f.dag().vv().get(peer) + pick(-2, 2));
        std::vector<ID> deps;
        for (int d = pick(0, 2); d > 0; --d) {
          const PeerID on = peers[pick(0, 3)];
          deps.push_back(ID{on, pick(-1, f.dag().vv().get(on) + 1)});
        }
        if (counter > 0 && pick(0, 2) > 0) deps.push_back(ID{peer, counter - 1});
        changes.push_back(f.change({peer, counter}, static_cast<Lamport>(pick(0, 40)), Frontiers::from_ids(deps),
                                   pick(1, 3), pick(0, 1)));
      }
      std::stable_sort(changes.begin(), changes.end(),
                       [](const Change& x, const Change& y) { return x.lamport < y.lamport; });
      try {
        (void)f.oplog->import_changes_with_pending(std::move(changes));
        const SorvDag& dag = f.dag();
        ASSERT_EQ(dag.frontiers_to_vv(dag.frontiers()), dag.vv()) << "trial " << trial;
        CausalIter walk = dag.iter_causal({}, {}, dag.vv(), dag.frontiers());
        std::int64_t ops = 0;
        for (auto item = walk.peeked; item; item = walk.dag_iter.next()) ops += item->end - item->start;
        ASSERT_EQ(ops, dag.op_count()) << "trial " << trial;
      } catch (const InternalFault& fault) {
        FAIL() << "trial " << trial << " batch " << batch << ": " << fault.what();
      }
    }
  }
}

}  // namespace
}  // namespace velkor::docengine::testing
