// Seeded simulation: peers edit lists of unique element ids at the versions they know
// and exchange ops; trackers fed in different causal orders must agree, and diffs
// between versions must turn one sequence into the other.
#include <gtest/gtest.h>

#include <random>

#include "docengine/container/richtext/tracker/tracker.h"

namespace velkor::docengine {
namespace {

// One entry of the shared history. An insert uses the position and length; a deletion also uses
// the target and direction. Either way the op takes as many counters as it has elements, starting
// at its id.
struct Op {
  bool is_insert = true;
  IdFull id;
  std::uint32_t pos = 0;
  std::uint32_t len = 0;
  ID target;
  bool reversed = false;
  VersionVector deps;  // the version the op was made against
};

using Seq = std::vector<ID>;

Seq visible(const Tracker& t) {
  Seq out;
  BTreeIter it = t.rope().tree().iter();
  while (const FugueSpan* s = t.rope().tree().iter_next(it)) {
    // Spans of the highest peer id stand for the run that was not replayed. They have no element
    // ids to compare, so they are left out together with the hidden spans.
    if (!s->is_activated() || s->id.peer == kPeerIdMax) continue;
    for (std::uint32_t k = 0; k < s->rle_len(); ++k) out.push_back(ID{s->id.peer, s->id.counter + static_cast<Counter>(k)});
  }
  return out;
}

void apply(Tracker& t, const Op& op) {
  // The position counts the elements visible to the author at the time, so the tracker must be at
  // that version before the op is applied.
  t.checkout(op.deps, false);
  if (op.is_insert) {
    t.insert(op.id, op.pos, RichtextChunk::text(0, op.len));
  } else {
    t.remove(op.id, op.target, op.pos, op.len, op.reversed);
  }
}

VersionVector after(const Op& op) {
  VersionVector v = op.deps;
  // A version holds the end of each peer's known counters, exclusive: an op at counter 4 with
  // length 3 gives 7.
  v.insert(op.id.peer, op.id.counter + static_cast<Counter>(op.len));
  return v;
}

class Simulation {
 public:
  // `typing`: most inserts continue where the peer's previous insert ended.
  explicit Simulation(std::uint32_t seed, bool typing = false) : rng_(seed), typing_(typing) {}

  // Results run from 0 to n - 1, and 0 for an empty range, which avoids a division by zero. The
  // engine's output is fixed by the C++ standard, so a seed replays the same history everywhere.
  std::uint64_t rand(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  void run(int steps) {
    for (int s = 0; s < steps; ++s) {
      if (rand(4) == 0) {
        // Drawn one by one: the order of evaluating a call's arguments differs
        // between compilers, and so would the history replayed.
        const std::uint64_t to = rand(kPeers);
        sync(rand(kPeers), to);
      } else {
        edit(rand(kPeers));
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    // One pass over the pairs is enough: the last peer has everything once the first two have sent
    // theirs, and then passes it on to both.
    for (std::size_t p = 0; p < kPeers; ++p) {
      for (std::size_t q = 0; q < kPeers; ++q) sync(p, q);
    }
    check_orders();
    // A fatal assertion leaves only the function it stands in, so the failure has to be looked up
    // here. The diff check needs the full version, which is set at the end of the order check.
    if (::testing::Test::HasFatalFailure()) return;
    check_diffs();
  }

 private:
  static constexpr std::size_t kPeers = 3;

  struct Peer {
    Tracker tracker;
    VersionVector vv;
    // Indexed like the shared op list: true once this peer's tracker has applied that op. It is
    // resized before use because the list grows with every edit by any peer.
    std::vector<bool> known;
    std::optional<std::uint32_t> typed_to;  // where the peer's last insert ended
  };

  void edit(std::size_t p) {
    Peer& peer = peers_[p];
    // A sync leaves the tracker at the version of the last op it applied, so the peer's own
    // version must be restored before its sequence is read.
    peer.tracker.checkout(peer.vv, false);
    const Seq seq = visible(peer.tracker);
    Op op;
    const PeerID pid = p + 1;
    op.deps = peer.vv;
    // The next free counter is where the peer's own version ends. The Lamport value comes from one
    // clock shared by all peers, so it is higher than that of every op made earlier.
    op.id = IdFull{pid, lamport_, peer.vv.get(pid)};
    if (seq.empty() || rand(3) != 0) {
      op.is_insert = true;
      op.pos = static_cast<std::uint32_t>(rand(seq.size() + 1));
      // The remembered place is not adjusted for other edits, and deletions may have put it past
      // the end, hence the comparison with the current size.
      if (typing_ && peer.typed_to && *peer.typed_to <= seq.size() && rand(4) != 0) op.pos = *peer.typed_to;
      op.len = 1 + static_cast<std::uint32_t>(rand(3));
      peer.typed_to = op.pos + op.len;
    } else {
      op.is_insert = false;
      op.pos = static_cast<std::uint32_t>(rand(seq.size()));
      // The length is 1 to 3 and stays within the sequence: at position 4 of 5 elements one is
      // left, so the draw gives 0 and the length is 1.
      op.len = 1 + static_cast<std::uint32_t>(rand(std::min<std::size_t>(3, seq.size() - op.pos)));
      op.target = seq[op.pos];
      op.reversed = op.len > 1 && rand(2) == 0;
    }
    lamport_ += op.len;
    apply(peer.tracker, op);
    peer.vv = after(op);
    peer.known.resize(ops_.size() + 1);
    peer.known[ops_.size()] = true;
    ops_.push_back(op);
  }

  void sync(std::size_t from, std::size_t to) {
    if (from == to) return;
    Peer& src = peers_[from];
    Peer& dst = peers_[to];
    src.known.resize(ops_.size());
    dst.known.resize(ops_.size());
    // Ops are applied in the order they were made. An op can depend only on earlier ones, so
    // whatever it needs has already reached the receiver.
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (!src.known[i] || dst.known[i]) continue;
      apply(dst.tracker, ops_[i]);
      dst.known[i] = true;
      dst.vv.merge(after(ops_[i]));
    }
  }

  // A random causal order of every op.
  std::vector<std::size_t> random_order() {
    std::vector<std::size_t> order;
    std::vector<bool> done(ops_.size());
    VersionVector have;
    while (order.size() < ops_.size()) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < ops_.size(); ++i) {
        if (done[i]) continue;
        const Op& op = ops_[i];
        // The op's version must be less than or equal to what has been replayed. An unordered
        // result means that it knows something still missing.
        const bool deps_met = op.deps.partial_cmp(have) != std::partial_ordering::greater &&
                              op.deps.partial_cmp(have) != std::partial_ordering::unordered;
        if (deps_met && have.get(op.id.peer) == op.id.counter) ready.push_back(i);
      }
      // There is at least one candidate each time, because the earliest op not yet replayed
      // depends only on ops before it.
      const std::size_t pick = ready[rand(ready.size())];
      done[pick] = true;
      have.merge(after(ops_[pick]));
      order.push_back(pick);
    }
    return order;
  }

  void check_orders() {
    VersionVector full;
    for (const Op& op : ops_) full.merge(after(op));
    std::optional<Seq> reference;
    for (int round = 0; round < 4; ++round) {
      Tracker t;
      for (const std::size_t i : random_order()) apply(t, ops_[i]);
      t.checkout(full, false);
      const Seq seq = visible(t);
      // The first order sets the expected sequence; later orders, and afterwards the peers' own
      // trackers, are held to it.
      if (!reference) {
        reference = seq;
      } else {
        ASSERT_EQ(seq, *reference) << "order " << round;
      }
      // Replaying every op again changes nothing.
      for (const Op& op : ops_) apply(t, op);
      t.checkout(full, false);
      ASSERT_EQ(visible(t), *reference);
    }
    for (Peer& p : peers_) {
      p.tracker.checkout(full, false);
      ASSERT_EQ(visible(p.tracker), *reference);
    }
    full_ = full;
  }

  void check_diffs() {
    Tracker& t = peers_[0].tracker;
    std::vector<VersionVector> versions{VersionVector{}, full_};
    for (const Op& op : ops_) versions.push_back(after(op));
    for (int round = 0; round < 40; ++round) {
      VersionVector from = versions[rand(versions.size())];
      // Merging two versions gives one that holds concurrent edits, which a version taken right
      // after a single op may lack.
      if (rand(2) == 0) from.merge(versions[rand(versions.size())]);
      const VersionVector& to = versions[rand(versions.size())];
      t.checkout(from, false);
      Seq seq = visible(t);
      const auto statuses = [&] {
        std::vector<std::pair<IdFull, Status>> out;
        BTreeIter it = t.rope().tree().iter();
        while (const FugueSpan* s = t.rope().tree().iter_next(it)) out.emplace_back(s->id, s->status);
        return out;
      };
      // Per atom: a typing run cut by a checkout stays cut after the checkout
      // back (both pieces alike), so spans are compared only without typing.
      const auto atom_statuses = [&] {
        std::vector<std::pair<ID, Status>> out;
        BTreeIter it = t.rope().tree().iter();
        while (const FugueSpan* s = t.rope().tree().iter_next(it)) {
          const std::uint32_t atoms = s->id.peer == kPeerIdMax ? 1 : s->rle_len();  // the unreplayed run whole
          for (std::uint32_t k = 0; k < atoms; ++k) {
            out.emplace_back(ID{s->id.peer, s->id.counter + static_cast<Counter>(k)}, s->status);
          }
        }
        return out;
      };
      const auto before = statuses();
      const auto atoms_before = atom_statuses();
      t.checkout(to, false);
      // The expected result comes from a checkout, so the diff is compared with a sequence
      // obtained without it.
      const Seq want = visible(t);
      t.checkout(from, false);
      ASSERT_EQ(atom_statuses(), atoms_before) << "there and back";
      if (!typing_) {
        ASSERT_EQ(statuses(), before) << "there and back";
      }
      // The place in the sequence being edited. Retained and inserted elements move it on, a
      // deletion does not: for a b c, retain 1, delete 1, insert x gives a c, then a x c, and the
      // place ends at 2.
      std::size_t at = 0;
      for (const SeqDiffItem& item : t.diff(from, to)) {
        switch (item.kind) {
          case SeqDiffItem::Kind::Retain: at += item.len; break;
          case SeqDiffItem::Kind::Delete:
            // Erasing past the end would be undefined behaviour, so a diff that deletes too much
            // has to fail here first.
            ASSERT_LE(at + item.len, seq.size());
            seq.erase(seq.begin() + static_cast<std::ptrdiff_t>(at), seq.begin() + static_cast<std::ptrdiff_t>(at + item.len));
            break;
          case SeqDiffItem::Kind::Insert:
            // The inserted elements are rebuilt from their ids, so a diff with the right lengths
            // but wrong elements fails the comparison below.
            ASSERT_TRUE(item.id.has_value());
            for (std::uint32_t k = 0; k < item.len; ++k) {
              seq.insert(seq.begin() + static_cast<std::ptrdiff_t>(at + k),
                         ID{item.id->peer, item.id->counter + static_cast<Counter>(k)});
            }
            at += item.len;
            break;
        }
      }
      ASSERT_EQ(seq, want) << from.debug_string() << " -> " << to.debug_string();
      t.rope().tree().check_invariants();
    }
  }

  std::mt19937 rng_;
  bool typing_ = false;
  std::array<Peer, kPeers> peers_;
  std::vector<Op> ops_;
  // Advanced by the length of each op, so the Lamport ranges of different ops do not overlap.
  Lamport lamport_ = 0;
  VersionVector full_;
};

TEST(TrackerModel, PeersConvergeAndDiffsReplayVersions) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Simulation sim(seed);
    sim.run(120);
    // Stopping at the first bad seed keeps the report to one history, named by the trace above.
    if (HasFatalFailure()) return;
  }
}

// Runs of inserts that continue one another, as typing makes them, between
// concurrent edits and syncs.
TEST(TrackerModel, TypingRunsConvergeAndDiff) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    // In this mode pieces cut by a checkout may stay cut, so the return trip is compared atom by
    // atom and not span by span.
    Simulation sim(seed, true);
    sim.run(160);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velkor::docengine
