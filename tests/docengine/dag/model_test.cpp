// Seeded model test: simulated peers edit and merge each other's versions;
// their changes reach the DAG in random Lamport-sorted batches, some held
// back, and half-way through the log moves into a fresh one through a
// snapshot. After each batch the DAG's answers are checked against a plain
// model of causal pasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "dag_fixture.h"

namespace velkor::docengine::testing {
namespace {

// Builds a random edit history in a plain model, feeds it to the real log and compares the
// answers. The model stores the full causal past with each change, so its answers need no graph
// walk. A run must generate the history first and then deliver it; delivered_ holds indices into
// the model's changes, including those the log has parked for missing history. What the log should
// have applied is worked out anew from that set before each comparison.
struct ModelChange {
  ID id;
  int len = 0;
  Frontiers deps;
  Lamport lamport = 0;
  VersionVector past;  // everything before the first op
};

// Any other ordering, including unordered for concurrent versions, counts as not included.
bool includes(const VersionVector& big, const VersionVector& small) {
  const auto order = small.partial_cmp(big);
  return order == std::partial_ordering::less || order == std::partial_ordering::equivalent;
}

class Model {
 public:
  const ModelChange& change_of(ID id) const {
    const auto& peer_changes = by_peer_.at(id.peer);
    // The change that holds an op is the last one starting at or before it: with starts 0 and 3,
    // counter 4 finds the end and steps back to 3. The length is not checked, so callers must pass
    // ids that exist.
    auto it = peer_changes.upper_bound(id.counter);
    return changes_.at(std::prev(it)->second);
  }
  VersionVector vv_of(ID id) const {
    VersionVector vv = change_of(id).past;
    // The stored past stops before the change's first op, so the peer's own end is raised to take
    // in the ops up to this one: for a change starting at 3, id 5 turns the end 3 into 6.
    vv.insert(id.peer, id.counter + 1);
    return vv;
  }
  VersionVector vv_of(const Frontiers& f) const {
    VersionVector vv;
    for (const ID& id : f.ids()) vv.merge(vv_of(id));
    return vv;
  }
  // Only the last op of each peer can be a head, and it is dropped when another peer's last op
  // already has it in its past. This relies on vv being causally closed.
  Frontiers heads(const VersionVector& vv) const {
    std::vector<ID> last;
    for (const auto& [peer, end] : vv) {
      if (end > 0) last.push_back(ID{peer, end - 1});
    }
    Frontiers out;
    for (const ID& x : last) {
      const bool covered = std::any_of(last.begin(), last.end(),
                                       [&](const ID& y) { return !(x == y) && vv_of(y).get(x.peer) > x.counter; });
      if (!covered) out.push(x);
    }
    return out;
  }
  Lamport lamport_of(ID id) const {
    const ModelChange& c = change_of(id);
    return c.lamport + static_cast<Lamport>(id.counter - c.id.counter);
  }
  // A new change of `peer` on top of `known`.
  const ModelChange& edit(PeerID peer, VersionVector& known, int len) {
    ModelChange c;
    // A peer's own entry in `known` grows only by its edits and by merges, so its end is the next
    // free counter.
    c.id = ID{peer, known.get(peer)};
    c.len = len;
    c.deps = heads(known);
    // One past the highest dependency; a change without dependencies keeps Lamport 0.
    for (const ID& dep : c.deps.ids()) c.lamport = std::max(c.lamport, lamport_of(dep) + 1);
    // The past must be copied before `known` advances on the next line, or the change would count
    // as part of its own past.
    c.past = known;
    known.insert(peer, c.id.counter + len);
    // An index stays valid when the vector grows, which a pointer would not. The returned
    // reference is likewise good only until the next edit.
    by_peer_[peer][c.id.counter] = changes_.size();
    changes_.push_back(std::move(c));
    return changes_.back();
  }
  const std::vector<ModelChange>& changes() const { return changes_; }

 private:
  std::vector<ModelChange> changes_;
  std::map<PeerID, std::map<Counter, std::size_t>> by_peer_;
};

class DagModelRun : public DagFixture {
 public:
  explicit DagModelRun(unsigned seed) : rng_(seed) {}

  void generate(int peers, int steps) {
    std::vector<VersionVector> known(static_cast<std::size_t>(peers));
    for (int i = 0; i < steps; ++i) {
      const auto p = static_cast<std::size_t>(pick(0, peers - 1));
      // One step in four merges another peer's knowledge (possibly the peer's own, which changes
      // nothing); the others write 1 to 3 atoms.
      if (pick(0, 3) == 0) {
        known[p].merge(known[static_cast<std::size_t>(pick(0, peers - 1))]);
      } else {
        model_.edit(static_cast<PeerID>(p + 1), known[p], pick(1, 3));
      }
    }
  }

  void run() {
    std::vector<std::size_t> undelivered(model_.changes().size());
    for (std::size_t i = 0; i < undelivered.size(); ++i) undelivered[i] = i;
    bool reopened_once = false;
    while (!undelivered.empty()) {
      std::vector<std::size_t> batch;
      std::vector<std::size_t> rest;
      // About a third of the changes are held back each round, so later ones can arrive before
      // their dependencies and have to be parked.
      for (std::size_t i : undelivered) (pick(0, 2) == 0 ? rest : batch).push_back(i);
      std::stable_sort(batch.begin(), batch.end(), [&](std::size_t x, std::size_t y) {
        return model_.changes()[x].lamport < model_.changes()[y].lamport;
      });
      std::vector<Change> changes;
      for (std::size_t i : batch) {
        const ModelChange& m = model_.changes()[i];
        delivered_.insert(i);
        // A wrong Lamport: the import recomputes it from the deps.
        changes.push_back(change(m.id, m.lamport + 7, m.deps, m.len));
      }
      auto outcome = oplog->import_changes_with_pending(std::move(changes));
      ASSERT_TRUE(outcome) << outcome.error().display();
      undelivered = std::move(rest);
      check();
      // A failed ASSERT inside check() only leaves check(), so the run has to stop itself here.
      if (::testing::Test::HasFailure()) return;
      if (!reopened_once && applied_changes() * 2 >= model_.changes().size()) {
        reopened_once = true;
        // Parked changes did not move with the snapshot. Putting them back also keeps the loop
        // going when nothing else was left to deliver.
        for (std::size_t i : reopen()) undelivered.push_back(i);
        check();
      }
    }
    EXPECT_EQ(applied_changes(), model_.changes().size());
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // The delivered changes whose history is all delivered.
  VersionVector applied_vv() const {
    VersionVector vv;
    for (bool progress = true; progress;) {
      progress = false;
      for (std::size_t i : delivered_) {
        const ModelChange& c = model_.changes()[i];
        // The equality rejects both a gap in the peer's counters and a change already counted, so
        // the loop ends once a pass adds nothing.
        if (vv.get(c.id.peer) == c.id.counter && includes(vv, c.past)) {
          vv.insert(c.id.peer, c.id.counter + c.len);
          progress = true;
        }
      }
    }
    return vv;
  }
  std::size_t applied_changes() const {
    const VersionVector vv = applied_vv();
    return static_cast<std::size_t>(
        std::count_if(model_.changes().begin(), model_.changes().end(),
                      [&](const ModelChange& c) { return vv.get(c.id.peer) > c.id.counter; }));
  }

  // Moves the log into a fresh one through its bytes; parked changes stay
  // behind and are answered, to be delivered again.
  std::vector<std::size_t> reopen() {
    oplog = reopened(export_bytes());
    const VersionVector vv = applied_vv();
    std::vector<std::size_t> parked;
    for (std::size_t i : delivered_) {
      if (vv.get(model_.changes()[i].id.peer) <= model_.changes()[i].id.counter) parked.push_back(i);
    }
    // Erasing waits for this second loop because erasing the current element inside the loop over
    // delivered_ would break its iterator.
    for (std::size_t i : parked) delivered_.erase(i);
    return parked;
  }

  // A random version inside `vv`: the union of the pasts of a few ids.
  VersionVector random_version(const VersionVector& vv) {
    VersionVector out;
    std::vector<std::pair<PeerID, Counter>> entries(vv.begin(), vv.end());
    // Sorted so that the random draws below do not depend on the order in which the version vector
    // iterates.
    std::sort(entries.begin(), entries.end());
    for (const auto& [peer, end] : entries) {
      // The version of a single op is causally closed and so is a union of such versions, which is
      // what lets heads and versions convert back and forth exactly.
      if (end > 0 && pick(0, 1) == 0) out.merge(model_.vv_of(ID{peer, pick(0, end - 1)}));
    }
    return out;
  }

  void check() {
    const SorvDag& d = dag();
    const VersionVector vv = applied_vv();
    ASSERT_EQ(d.vv(), vv);
    ASSERT_EQ(d.frontiers(), model_.heads(vv)) << d.frontiers().debug_string();
    for (int round = 0; round < 6; ++round) {
      const VersionVector a = random_version(vv);
      const VersionVector b = random_version(vv);
      const Frontiers fa = model_.heads(a);
      const Frontiers fb = model_.heads(b);
      EXPECT_EQ(d.frontiers_to_vv(fa), a);
      EXPECT_EQ(d.vv_to_frontiers(a), fa) << a.debug_string();
      for (const ID& id : fa.ids()) EXPECT_EQ(d.lamport_of(id), model_.lamport_of(id));

      const auto [common, mode] = d.find_common_ancestor(fa, fb);
      const VersionVector common_vv = model_.vv_of(common);
      // The answer only has to lie in both pasts; it is not required to be the greatest common
      // version.
      EXPECT_TRUE(includes(a, common_vv) && includes(b, common_vv))
          << fa.debug_string() << " " << fb.debug_string() << " -> " << common.debug_string();
      // Both of these modes promise that the second version contains the first.
      if (mode == DiffMode::Linear || mode == DiffMode::ImportGreaterUpdates) {
        EXPECT_TRUE(includes(b, a)) << fa.debug_string() << " " << fb.debug_string();
      }
      check_causal_walk(a, fa, b, fb);

      std::vector<ID> targets;
      for (const auto& [peer, end] : vv) {
        if (end > 0 && pick(0, 1) == 0) targets.push_back(ID{peer, pick(0, end - 1)});
      }
      const bool expected =
          std::all_of(targets.begin(), targets.end(), [&](const ID& t) { return a.get(t.peer) > t.counter; });
      EXPECT_EQ(d.includes_all(fa, targets), expected) << fa.debug_string();
    }
  }

  void check_causal_walk(const VersionVector& a, const Frontiers& fa, const VersionVector& b, const Frontiers& fb) {
    CausalIter walk = dag().iter_causal(a, fa, b, fb);
    const VersionVector start = walk.start_vv;
    std::set<ID> yielded;
    const auto known = [&](ID id) { return start.get(id.peer) > id.counter || yielded.contains(id); };
    for (std::optional<DagIterItem> item = walk.peeked; item; item = walk.dag_iter.next()) {
      // The item's start and end are offsets within the node: a node at counter 3 with start 1
      // begins at op 4.
      const Counter first = item->node->cnt + item->start;
      const VersionVector past = model_.vv_of(ID{item->node->peer, first});
      for (const auto& [peer, end] : past) {
        for (Counter k = 0; k < end; ++k) {
          // The version of the first op includes the op itself, which is only being yielded now.
          // Its real past must already be in the start version or yielded earlier.
          if (peer == item->node->peer && k == first) continue;
          ASSERT_TRUE(known(ID{peer, k}))
              << "op " << first << "@" << item->node->peer << " before " << k << "@" << peer;
        }
      }
      for (Counter k = first; k < item->node->cnt + item->end; ++k) {
        ASSERT_TRUE(yielded.insert(ID{item->node->peer, k}).second) << "twice";
      }
    }
    VersionVector both = a;
    both.merge(b);
    std::size_t expected = 0;
    for (const auto& [peer, end] : both) {
      // Counts the ops of the union beyond the start: end 6 with start 2 gives 4. The clamps stop
      // a negative start, or one past the end, from distorting the sum.
      expected += static_cast<std::size_t>(std::max(0, end - std::max(0, start.get(peer))));
    }
    EXPECT_EQ(yielded.size(), expected);
    // The count alone would let a foreign op stand in for a missing one, so each op is also
    // checked against the union.
    for (const ID& id : yielded) EXPECT_GT(both.get(id.peer), id.counter);
  }

  std::mt19937 rng_;
  Model model_;
  std::set<std::size_t> delivered_;
};

TEST(DagModel, RandomHistoriesAgreeWithTheModel) {
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    DagModelRun run(seed);
    // The peer count cycles through 2, 3 and 4 with the seed.
    run.generate(2 + static_cast<int>(seed % 3), 70);
    run.run();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velkor::docengine::testing
