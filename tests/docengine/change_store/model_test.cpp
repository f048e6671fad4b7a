// Random histories of several peers against a plain model of their atoms:
// insertion, lookups, flush and import, and every export window.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "docengine/encoding/block_decode.h"
#include "platform/codec/leb128.h"
#include "store_fixture.h"

namespace velkor::docengine {
namespace {

using testing::StoreFixture;

// What the model remembers of one atom. Comparing atoms instead of changes makes the checks
// independent of how the store merges or splits changes, since the Lamport and tag of each counter
// stay the same.
struct Atom {
  Lamport lamport;
  std::string what;
  friend bool operator==(const Atom&, const Atom&) = default;
  friend void PrintTo(const Atom& a, std::ostream* os) { *os << a.lamport << ":" << a.what; }
};
using Atoms = std::map<PeerID, std::map<Counter, Atom>>;

// Tags the atom at offset `k` of an op. Text yields its own character, so "abc" split anywhere
// still gives ta, tb, tc. List inserts and deletes yield just their kind, and a map set its key
// without the value.
std::string describe_atom(const Op& op, std::uint64_t k) {
  if (const InnerListOp* l = op.content.list()) {
    if (const auto* t = l->get<InnerListOp::InsertText>()) return std::string("t") + t->slice.as_text()[k];
    if (l->get<InnerListOp::Insert>() != nullptr) return "l";
    return "d";
  }
  if (const MapSet* m = op.content.map()) return "m" + std::string(m->key.as_str());
  return "?";
}

// Spreads a change over its atoms. Lamports advance in step with counters: in a change at counter
// 10 with Lamport 20, offset 1 of an op at counter 12 is counter 13 with Lamport 23.
void add_atoms(const Change& change, Atoms& out) {
  for (const Op& op : change.ops) {
    for (std::uint64_t k = 0; k < op.atom_len(); ++k) {
      const Counter counter = op.counter + static_cast<Counter>(k);
      const Lamport lamport = change.lamport + static_cast<Lamport>(counter - change.id.counter);
      // emplace leaves an existing entry alone and reports it, so a counter that appears in two
      // changes fails here instead of being overwritten unnoticed.
      const bool fresh = out[change.peer()].emplace(counter, Atom{lamport, describe_atom(op, k)}).second;
      EXPECT_TRUE(fresh) << "atom " << counter << " twice";
    }
  }
}

Atoms atoms_of(const ChangeStore& store) {
  Atoms out;
  store.visit_all_changes([&](const Change& c) { add_atoms(c, out); });
  return out;
}

// The decoded blocks of an updates body, and the first counter per peer.
Atoms atoms_of_body(const Bytes& body, SharedArena& arena, std::map<PeerID, Counter>& first) {
  // The body is a run of blocks, each preceded by its byte length as a LEB128 number. Reading the
  // length moves `in` to the block's first byte, and the subspan then steps over the block.
  Atoms out;
  ByteView in = body;
  while (!in.empty()) {
    const auto len = static_cast<std::size_t>(platform::codec::read_uleb128_u64(in).value());
    ChangeBlockBytes holder(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len)));
    in = in.subspan(len);
    const std::vector<Change> changes = decode_change_block(holder, arena).value();
    for (const Change& c : changes) {
      // Keeps the first counter met for a peer, including one left by an earlier call, so a caller
      // that reuses the map has to clear it.
      first.try_emplace(c.peer(), c.id.counter);
      add_atoms(c, out);
    }
  }
  return out;
}

// Cuts the half-open range [lo, hi) out of each peer. A peer with nothing in its range gets no
// entry, just as add_atoms creates none, so the two maps can be compared directly.
Atoms window(const Atoms& all, const std::function<std::pair<Counter, Counter>(PeerID)>& range) {
  Atoms out;
  for (const auto& [peer, atoms] : all) {
    const auto [lo, hi] = range(peer);
    for (auto it = atoms.lower_bound(lo); it != atoms.end() && it->first < hi; ++it) out[peer].insert(*it);
  }
  return out;
}

// The expected state after a random run. All three members advance together on every step and
// describe the same set of changes.
struct History {
  Atoms model;
  VersionVector vv;
  Frontiers frontiers;
};

// Builds `steps` changes, each by a randomly chosen peer, and feeds each one to both the model and
// the store. All choices come from `rng`, so a failing seed can be replayed.
History random_history(StoreFixture& f, std::mt19937& rng, int steps) {
  const std::vector<PeerID> peers = {3, 1000, 77777};
  // Where each peer types next. Moving it by the inserted length makes one peer's typing
  // contiguous.
  std::map<PeerID, std::uint32_t> text_pos;
  std::map<PeerID, Lamport> peer_next;  // Lamport end of the peer's last change
  Lamport latest = 0;                    // the largest Lamport end so far
  std::int64_t timestamp = 1000;
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  History h;
  for (int step = 0; step < steps; ++step) {
    const PeerID peer = peers[static_cast<std::size_t>(pick(3))];
    // The version vector holds exclusive ends, so the entry is the peer's next free counter, and 0
    // for a peer that has written nothing yet.
    const Counter counter = h.vv.get(peer);
    std::vector<Op> ops;
    // Of the 20 outcomes, 7 type text, 1 each pastes, inserts list values or deletes, and the
    // remaining 10 set map keys.
    switch (pick(20)) {
      case 0:
      case 1:
      case 2:
      case 6:
      case 7:
      case 8:
      case 9: {  // typing
        const int n = 1 + pick(3);
        std::string text;
        for (int i = 0; i < n; ++i) text += static_cast<char>('a' + pick(26));
        ops.push_back(f.text_insert(counter, text, text_pos[peer]));
        text_pos[peer] += static_cast<std::uint32_t>(n);
        break;
      }
      case 3: {  // a paste too large for one block
        std::string text(static_cast<std::size_t>(4000 + pick(3000)), 'p');
        // A distinct first letter lets the model notice a split that loses or moves the start of
        // the otherwise uniform text.
        text[0] = 'P';
        ops.push_back(f.text_insert(counter, text, text_pos[peer]));
        text_pos[peer] += static_cast<std::uint32_t>(text.size());
        break;
      }
      case 4: {
        std::vector<SorvValue> values;
        for (int i = 0, n = 1 + pick(1200); i < n; ++i) values.push_back(SorvValue::i64(i));
        ops.push_back(f.list_insert(counter, f.list, std::move(values), 0));
        break;
      }
      case 5: {
        // A negative length is a backward delete; it takes as many counters as a forward one of
        // the same size.
        const int len = (1 + pick(3)) * (pick(2) == 0 ? 1 : -1);
        ops.push_back(StoreFixture::list_op(counter, f.text, InnerListOp::Delete{{peer, 0}, {5, len}}));
        break;
      }
      default: {
        for (int i = 0, n = 1 + pick(4); i < n; ++i) {
          // Each map set is a single atom, so the ops of this change take consecutive counters.
          ops.push_back(f.map_set(counter + i, "k" + std::to_string(pick(50)), SorvValue::i64(step)));
        }
        break;
      }
    }
    // A change depends on its peer's previous atom, if there is one, and on each other current
    // head with a chance of one in three.
    Frontiers deps = counter > 0 ? Frontiers(ID{peer, counter - 1}) : Frontiers();
    for (const ID& head : h.frontiers.ids()) {
      if (head.peer != peer && pick(3) == 0) deps.push(head);
    }
    // Lamport after the dependencies: the peer's own run continues; seeing
    // other peers moves to the latest time, sometimes after a long absence
    // that lookups cross by bisection.
    Lamport lamport = peer_next[peer];
    // More than one dependency means another peer was seen. With peer_next 12 and latest 30 the
    // change gets Lamport 30, or 40030 when the jump is drawn. Otherwise it keeps 12 and stays
    // contiguous with the peer's last change.
    if (deps.is_many() || counter == 0) lamport = std::max(lamport, latest) + (pick(4) == 0 ? 40000 : 0);
    // Time never goes back. Steps of 0 to 2999 fall on both sides of the merge interval of 1000
    // that the test sets.
    if (pick(2) == 0) timestamp += pick(3000);
    Change change = testing::make_change({peer, counter}, lamport, deps, timestamp, std::move(ops));
    // The length, the model and the frontiers are all taken from the change before it is moved
    // into the store below.
    const std::uint64_t len = change.atom_len();
    add_atoms(change, h.model);
    h.frontiers.update_on_new_change(ID{peer, counter + static_cast<Counter>(len) - 1}, change.deps);
    f.store.insert_change(std::move(change), true, pick(2) == 0);
    h.vv.insert(peer, counter + static_cast<Counter>(len));
    peer_next[peer] = lamport + static_cast<Lamport>(len);
    latest = std::max(latest, peer_next[peer]);
  }
  return h;
}

// Atoms are looked up in a shuffled order, so lookups meet stores with
// blocks loaded here and there.
void expect_every_atom_found(const ChangeStore& by_id, const ChangeStore& by_lamport, const Atoms& model,
                             std::mt19937& rng) {
  // Flattened so that the atoms of all peers can be shuffled together.
  std::vector<std::tuple<PeerID, Counter, Atom>> all;
  for (const auto& [peer, atoms] : model) {
    for (const auto& [counter, atom] : atoms) all.emplace_back(peer, counter, atom);
  }
  std::shuffle(all.begin(), all.end(), rng);
  {
    for (const auto& [peer, counter, atom] : all) {
      // The two stores may be the same object. When they are separate, blocks loaded by id lookups
      // cannot help the Lamport lookups, so each path has to find its own blocks.
      const auto ref = by_id.get_change(ID{peer, counter});
      ASSERT_TRUE(ref.has_value()) << counter << "@" << peer;
      ASSERT_LE(ref->change().id.counter, counter);
      ASSERT_GT(ref->change().ctr_end(), counter);
      ASSERT_EQ(by_lamport.idlp_to_id(IdLp{peer, atom.lamport}), (ID{peer, counter}))
          << "L" << atom.lamport << " " << counter << "@" << peer;
    }
  }
}

TEST(ChangeStoreModel, RandomHistoriesRoundTrip) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    StoreFixture f;
    // The store shares this cell with the fixture, so the new interval applies although the store
    // already exists.
    f.merge_interval->store(1000);
    const History h = random_history(f, rng, 120);
    ASSERT_EQ(atoms_of(f.store), h.model);
    {
      SCOPED_TRACE("in memory");
      expect_every_atom_found(f.store, f.store, h.model, rng);
    }
    for (const auto& b : f.store.mem_blocks()) {
      // Only single continuing ops may take a block past its budget.
      EXPECT_LE(b->estimated_size(), kMaxBlockSize) << b->first_id().to_string();
    }

    // The export below reads the external key-value store, so everything in memory has to be
    // written there first, together with the version and frontiers that the import hands back.
    f.store.flush_all(h.vv, h.frontiers);
    const BytesSlice oplog = [&] {
      auto kv = f.store.external_kv()->lock();
      return (*kv)->export_all();
    }();
    ChangeStore by_id = f.fresh_store();
    ChangeStore by_lamport = f.fresh_store();
    ASSERT_TRUE(by_id.import_all(oplog).has_value());
    auto imported = by_lamport.import_all(oplog);
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->vv, h.vv);
    EXPECT_EQ(imported->frontiers, h.frontiers);
    {
      SCOPED_TRACE("imported");
      expect_every_atom_found(by_id, by_lamport, h.model, rng);
    }
    // A third store, untouched by lookups, so visiting has to load every block itself.
    ChangeStore visited = f.fresh_store();
    ASSERT_TRUE(visited.import_all(oplog).has_value());
    EXPECT_EQ(atoms_of(visited), h.model);

    for (int round = 0; round < 3; ++round) {
      VersionVector start;
      Frontiers latest_heads;
      for (const auto& [peer, end] : h.vv) {
        // At most end - 1, so every peer has at least one atom left to export.
        const Counter s = static_cast<Counter>(rng() % static_cast<unsigned>(end));
        start.insert(peer, s);
        latest_heads.push(ID{peer, end - 1});
      }
      const auto from_start = [&](PeerID p) { return std::pair{start.get(p), h.vv.get(p)}; };
      const Atoms expected = window(h.model, from_start);

      ChangeStore shallow = f.fresh_store();
      ASSERT_TRUE(shallow.import_all(f.store.export_from(start, Frontiers(), h.vv, latest_heads)).has_value());
      EXPECT_EQ(atoms_of(shallow), expected);

      Bytes since;
      write_updates_since_body(f.store, start, h.vv, VersionVector(), since);
      std::map<PeerID, Counter> first;
      EXPECT_EQ(atoms_of_body(since, f.arena, first), expected);
      // A change that straddles the start must be trimmed: the first counter sent is exactly the
      // one asked for, not the start of the whole change.
      for (const auto& [peer, counter] : first) EXPECT_EQ(counter, start.get(peer));

      std::vector<IdSpan> spans;
      for (const auto& [peer, end] : h.vv) {
        const Counter a = static_cast<Counter>(rng() % static_cast<unsigned>(end));
        // The end lies between a and the peer's end inclusive, so some spans are empty.
        const Counter b = a + static_cast<Counter>(rng() % static_cast<unsigned>(end - a + 1));
        spans.push_back(IdSpan{peer, {a, b}});
      }
      Bytes ranged;
      write_updates_in_range_body(f.store, spans, ranged);
      // Without this the counters from the previous body would survive, because atoms_of_body
      // never replaces an entry.
      first.clear();
      EXPECT_EQ(atoms_of_body(ranged, f.arena, first), window(h.model, [&](PeerID p) {
                  for (const IdSpan& s : spans) {
                    if (s.peer == p) return std::pair{s.counter.start, s.counter.end};
                  }
                  return std::pair{Counter{0}, Counter{0}};
                }));
      for (const IdSpan& s : spans) {
        // An empty span writes no atoms, so the peer has no entry and at() would throw.
        if (s.counter.start < s.counter.end) {
          EXPECT_EQ(first.at(s.peer), s.counter.start);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkor::docengine
