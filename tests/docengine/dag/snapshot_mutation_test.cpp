// Snapshots whose version entries and blocks a peer has tampered with: each
// is refused, or loads into a DAG that answers every lookup and walk
// without an internal fault.
#include <gtest/gtest.h>

#include <random>

#include "dag_fixture.h"
#include "docengine/change_store/kv_block.h"
#include "docengine/kv_store/mem_store.h"

namespace velkor::docengine::testing {
namespace {

// Gives the snapshots a history with real branches: A holds 6000 ops in four changes of 1500, and
// two other peers rest on it, so edited version entries can disagree with both blocks and
// dependencies.
struct Source : DagFixture {
  Source() {
    for (int i = 0; i < 4; ++i) {
      const Counter at = i * 1500;
      add({kA, at}, static_cast<Lamport>(at), at == 0 ? Frontiers() : ids({{kA, at - 1}}), 1500, i);
    }
    // B branches off in the middle of A's third change, at A:3700, hence Lamport 3701. C merges
    // both ends: A:5999 has Lamport 5999 and B:4 has 3705, so C starts at 6000.
    add({kB, 0}, 3701, ids({{kA, 3700}}), 5);
    add({kC, 0}, 6000, ids({{kA, 5999}, {kB, 4}}), 3);
  }
};

// Results are dropped on purpose: the tampered history has no known right answers, so the check is
// that no lookup throws InternalFault.
void exercise(const OpLog& log) {
  const SorvDag& dag = log.dag();
  for (const auto& [peer, end] : dag.vv()) {
    // A stride of 97 samples A's 6000 ops at 62 counters; a peer whose end is zero or less is
    // skipped.
    for (Counter k = 0; k < end; k += 97) {
      (void)dag.get_node(ID{peer, k});
      (void)dag.lamport_of(ID{peer, k});
      (void)dag.vv_of_id(ID{peer, k});
    }
  }
  (void)dag.frontiers_to_vv(dag.frontiers());
  (void)dag.vv_to_frontiers(dag.vv());
  CausalIter walk = dag.iter_causal({}, {}, dag.vv(), dag.frontiers());
  while (walk.next()) {
  }
}

TEST(DagSnapshot, TamperedSnapshotsNeverFault) {
  Source source;
  const BytesSlice full = source.export_bytes();
  const BytesSlice shallow = source.oplog->change_store().export_from(
      {{kA, 3000}}, ids({{kA, 3000}}), source.dag().vv(), source.dag().frontiers());
  const PeerID peers[] = {kA, kB, kC, 9};
  std::mt19937 rng(11);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto random_vv = [&] {
    VersionVector vv;
    for (const PeerID p : peers) {
      // The range reaches below zero and past A's real end of 6000.
      if (pick(0, 1) == 0) vv.insert(p, pick(-1, 6500));
    }
    return vv;
  };
  const auto random_frontiers = [&] {
    std::vector<ID> list;
    for (int n = pick(0, 2); n > 0; --n) list.push_back(ID{peers[pick(0, 3)], pick(-1, 6500)});
    return Frontiers::from_ids(list);
  };
  int loaded = 0;
  for (int round = 0; round < 300; ++round) {
    MemKvStore kv(4096, CompressionType::LZ4, false);
    ASSERT_TRUE(kv.import_all(round % 2 == 0 ? full : shallow));
    for (int n = pick(1, 2); n > 0; --n) {
      switch (pick(0, 4)) {
        case 0: kv.set(Bytes{'v', 'v'}, BytesSlice::copy_from(random_vv().encode())); break;
        case 1: kv.set(Bytes{'f', 'r'}, BytesSlice::copy_from(random_frontiers().encode())); break;
        case 2: kv.set(Bytes{'s', 'v'}, BytesSlice::copy_from(random_vv().encode())); break;
        case 3: kv.set(Bytes{'s', 'f'}, BytesSlice::copy_from(random_frontiers().encode())); break;
        default: {
          // An empty value removes the entry, so this drops one of A's blocks.
          const auto key = block_key(ID{kA, 1500 * pick(0, 3)});
          kv.set(ByteView(key.data(), key.size()), BytesSlice());
        }
      }
    }
    OpLog log(source.arena_handle);
    const BytesSlice bytes = kv.export_all();
    try {
      // A refusal is a valid outcome and ends the round.
      if (!log.set_version_from_snapshot(bytes)) continue;
      ++loaded;
      exercise(log);
    } catch (const InternalFault& fault) {
      ADD_FAILURE() << "round " << round << ": " << fault.what();
      return;
    }
  }
  // Without this the test would pass even if every snapshot were refused and exercise() had not
  // run once.
  EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace velkor::docengine::testing
