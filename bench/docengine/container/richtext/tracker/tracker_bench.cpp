// Sequence tracker: replaying the automerge-paper editing trace, checking out there and
// back with the diff walk, and a two-peer concurrent history.
#include <benchmark/benchmark.h>

#include <random>

#include "docengine/container/richtext/tracker/tracker.h"
#include "support/traces/editing_trace.h"

namespace velkor::docengine {
namespace {

// One op of the replay; deletes carry the id of their first target.
struct TraceOp {
  // The defaults describe an insert. target matters only to deletes, and deps stays empty for the
  // trace, which has a single peer and is replayed without checkouts.
  bool insert = true;
  IdFull id;
  std::uint32_t pos = 0;
  std::uint32_t len = 0;
  ID target;
  VersionVector deps;
};

std::uint32_t code_points(const std::string& s) {
  std::uint32_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 count
  // as one.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The id of the visible atom at `pos`.
ID atom_at(const Tracker& t, std::uint32_t pos) {
  RopeFinder finder(pos);
  // pos must name a visible atom, since the results of query and get_elem are dereferenced at
  // once.
  const BTreeCursor c = t.rope().tree().query(finder)->cursor;
  const FugueSpan& s = *t.rope().tree().get_elem(c.leaf);
  // A span holds consecutive ids: offset 3 in a span starting at counter 40 is counter 43.
  return ID{s.id.peer, s.id.counter + static_cast<Counter>(c.offset)};
}

void apply(Tracker& t, const TraceOp& op) {
  if (op.insert) {
    // The chunk is just the op's own counter range, such as 10 to 13 for three characters at
    // counter 10; the characters themselves are not kept.
    t.insert(op.id, op.pos, RichtextChunk::text(static_cast<std::uint32_t>(op.id.counter),
                                                static_cast<std::uint32_t>(op.id.counter) + op.len));
  } else {
    t.remove(op.id, op.target, op.pos, op.len, false);
  }
}

// The trace as ops of peer 1; target ids come from a first, untimed replay.
const std::vector<TraceOp>& trace_ops() {
  static const std::vector<TraceOp> ops = [] {
    const auto trace = test_support::read_editing_trace(VELKOR_VECTORS_DIR "/traces/automerge-paper.json.gz");
    std::vector<TraceOp> out;
    Tracker t;
    Counter counter = 0;
    for (const test_support::TracePatch& p : trace.patches) {
      if (p.del > 0) {
        // The target is looked up before apply(), which takes the atom out of view. A patch that
        // both deletes and inserts deletes first, at the same position.
        TraceOp op{false, IdFull{1, static_cast<Lamport>(counter), counter}, p.pos, p.del, atom_at(t, p.pos), {}};
        apply(t, op);
        out.push_back(op);
        // Each deleted character uses a counter: deleting 3 at counter 10 makes the next op start
        // at 13.
        counter += static_cast<Counter>(p.del);
      }
      if (!p.text.empty()) {
        TraceOp op{true, IdFull{1, static_cast<Lamport>(counter), counter}, p.pos, code_points(p.text), {}, {}};
        apply(t, op);
        out.push_back(op);
        counter += static_cast<Counter>(op.len);
      }
    }
    return out;
  }();
  return ops;
}

void BM_ReplayAutomergePaper(benchmark::State& bench) {
  const std::vector<TraceOp>& ops = trace_ops();
  for (auto _ : bench) {
    Tracker t;
    for (const TraceOp& op : ops) apply(t, op);
    benchmark::DoNotOptimize(t.rope().visible_len());
  }
  bench.counters["ops"] = static_cast<double>(ops.size());
}
BENCHMARK(BM_ReplayAutomergePaper)->Unit(benchmark::kMillisecond);

void BM_CheckoutEmptyAndBackWithDiff(benchmark::State& bench) {
  Tracker t;
  for (const TraceOp& op : trace_ops()) apply(t, op);
  const VersionVector head = t.current_vv();
  std::size_t items = 0;
  for (auto _ : bench) {
    t.checkout(VersionVector{}, false);
    t.checkout(head, true);
    items = t.rope().diff().size();
    bench.PauseTiming();
    t.checkout(head, false);
    bench.ResumeTiming();
  }
  bench.counters["diff_items"] = static_cast<double>(items);
}
BENCHMARK(BM_CheckoutEmptyAndBackWithDiff)->Unit(benchmark::kMillisecond);

// Two peers, each editing 50 ops at a time against what it has seen, then syncing.
const std::vector<TraceOp>& concurrent_ops() {
  static const std::vector<TraceOp> ops = [] {
    std::vector<TraceOp> out;
    std::mt19937 rng(11);
    Tracker t;
    std::array<VersionVector, 2> seen;
    Lamport lamport = 0;
    while (out.size() < 100000) {
      for (std::size_t p = 0; p < 2; ++p) {
        for (int k = 0; k < 50; ++k) {
          // t holds the ops of both peers; moving it to what p has seen makes positions and
          // targets come from p's own view.
          t.checkout(seen[p], false);
          // visible_len() also counts the tracker's kUnknownLen placeholder, which is no real
          // text.
          const std::uint32_t len = t.rope().visible_len() - Tracker::kUnknownLen;
          TraceOp op;
          // Copied before seen[p] advances, so deps leaves out the op itself.
          op.deps = seen[p];
          const PeerID peer = p + 1;
          // One Lamport clock runs over both peers, so no value repeats; the version's entry for
          // peer is its next free counter.
          op.id = IdFull{peer, lamport++, seen[p].get(peer)};
          if (len > 10 && rng() % 4 == 0) {
            op.insert = false;
            op.pos = static_cast<std::uint32_t>(rng() % len);
            op.len = 1;
            op.target = atom_at(t, op.pos);
          } else {
            op.pos = static_cast<std::uint32_t>(rng() % (len + 1));
            op.len = 1;
          }
          apply(t, op);
          seen[p].insert(peer, op.id.counter + 1);
          out.push_back(op);
        }
      }
      // Only here does either peer learn of the other's 50 ops, so the two halves of a round are
      // concurrent.
      seen[0].merge(seen[1]);
      seen[1] = seen[0];
    }
    return out;
  }();
  return ops;
}

void BM_ReplayTwoPeerHistory(benchmark::State& bench) {
  const std::vector<TraceOp>& ops = concurrent_ops();
  for (auto _ : bench) {
    Tracker t;
    for (const TraceOp& op : ops) {
      // pos was chosen against deps, so applying it at another version could hit the wrong place.
      t.checkout(op.deps, false);
      apply(t, op);
    }
    benchmark::DoNotOptimize(t.rope().visible_len());
  }
  bench.counters["ops"] = static_cast<double>(ops.size());
}
BENCHMARK(BM_ReplayTwoPeerHistory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
