// Walks over whole versions: runs of a version, inclusion, the dominating
// ancestor and the common ancestor of two versions with its diff hint.
// Every walk is iterative (explicit heaps and stacks): histories come from peers.
#include <algorithm>
#include <queue>
#include <set>

#include "docengine/dag/sorv_dag.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// Entries enter the heap as FromA or FromB. Shared arises only when entries of different sides
// merge, and such an entry is never pushed back.
enum class WalkSide : std::uint8_t { FromA = 0, FromB = 1, Shared = 2 };

struct WalkEntry {
  NodeSlice slice;
  WalkSide side = WalkSide::FromA;
  // Ids standing for the branch this entry came down: the starting head if the version has
  // several, or a parent of the first merge met below a single head. Empty means the path has not
  // branched yet.
  std::vector<ID> origins;

  friend std::weak_ordering operator<=>(const WalkEntry& x, const WalkEntry& y) {
    if (auto c = x.slice <=> y.slice; c != 0) return c;
    if (auto c = x.side <=> y.side; c != 0) return c;
    return std::lexicographical_compare_three_way(x.origins.begin(), x.origins.end(), y.origins.begin(),
                                                  y.origins.end(), [](const ID& p, const ID& q) {
                                                    return std::weak_order(p, q);
                                                  });
  }
};

// Two heap entries describe the same run end: merged instead of walked twice.
bool same_end(const NodeSlice& x, const NodeSlice& y) {
  return x.peer == y.peer && (x.same_run(y) || x.last_id() == y.last_id());
}

// Cuts a run by at least one op, so every call makes progress, and down to `other_last` where it
// can. A run at Lamport 10 with len 8 gets min(7, 4) = 4 for other_last 13 and min(7, 8) = 7 for
// 17. If the other run ends before this one starts, only the first op stays, and the next step can
// go to the parents. Needs a len of at least 2, as a single op could be cut to an empty run.
void shorten_towards(NodeSlice& slice, Lamport other_last) {
  if (other_last >= slice.lamport) {
    slice.len = std::min<std::uint64_t>(slice.len - 1, std::uint64_t{other_last} - slice.lamport + 1);
  } else {
    slice.len = 1;
  }
}

void add_unique(std::vector<ID>& list, ID id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

// The part of the id's node from its first op up to the id: in a node starting at counter 5,
// counter 8 gives len 4.
std::optional<NodeSlice> SorvDag::slice_ending_at(ID id) const {
  const DagNode node = get_node(id);
  if (!node) return std::nullopt;
  return NodeSlice{node->deps, node->peer, node->cnt, static_cast<std::uint64_t>(id.counter - node->cnt) + 1,
                   node->lamport};
}

std::optional<std::vector<NodeSlice>> SorvDag::frontiers_to_slices(const Frontiers& frontiers) const {
  std::vector<NodeSlice> slices;
  for (const ID& id : frontiers.sorted_ids()) {
    std::optional<NodeSlice> slice = slice_ending_at(id);
    if (!slice) return std::nullopt;
    slices.push_back(std::move(*slice));
  }
  return slices;
}

// The runs directly before a slice: its deps and, past counter 0, the peer's own previous op. A
// run starting at counter 5 that names only another peer's op also gets the run ending at counter
// 4. A missing dep fails the call, while a missing previous op is left out.
std::optional<std::vector<NodeSlice>> SorvDag::slice_parents(const NodeSlice& slice) const {
  std::optional<std::vector<NodeSlice>> parents = frontiers_to_slices(slice.deps);
  if (!parents || slice.cnt <= 0) return parents;
  const ID predecessor{slice.peer, slice.cnt - 1};
  if (std::any_of(parents->begin(), parents->end(), [&](const NodeSlice& p) { return p.contains(predecessor); })) {
    return parents;
  }
  if (std::optional<NodeSlice> own = slice_ending_at(predecessor)) parents->push_back(std::move(*own));
  return parents;
}

bool SorvDag::touches_missing_history(ID id) const {
  const DagNode node = get_node(id);
  if (!node) return true;
  const std::vector<ID> deps = node->deps.ids();
  return std::any_of(deps.begin(), deps.end(), [&](const ID& dep) { return get_node(dep) == nullptr; });
}

// Depth-first walk down from `from`, striking off each target once a run contains it. Empty
// targets give true, a target without a node gives false, and heads of `from` without a node are
// skipped.
bool SorvDag::includes_all(const Frontiers& from, const std::vector<ID>& targets) const {
  std::vector<std::pair<ID, Lamport>> remaining;
  for (const ID& target : targets) {
    const std::optional<NodeSlice> slice = slice_ending_at(target);
    if (!slice) return false;
    remaining.emplace_back(target, slice->last_lamport());
  }
  if (remaining.empty()) return true;
  // The lowest Lamport still looked for. A run ending below it cannot have a target in its past,
  // because dependencies carry lower Lamports.
  const auto lowest = [&] {
    Lamport bound = remaining.front().second;
    for (const auto& [id, lamport] : remaining) bound = std::min(bound, lamport);
    return bound;
  };
  Lamport bound = lowest();
  std::vector<NodeSlice> stack;
  for (const ID& id : from.sorted_ids()) {
    if (std::optional<NodeSlice> slice = slice_ending_at(id)) stack.push_back(std::move(*slice));
  }
  std::set<std::pair<PeerID, Counter>> visited;
  while (!stack.empty()) {
    const NodeSlice w = std::move(stack.back());
    stack.pop_back();
    const std::size_t before = remaining.size();
    // Has to come before the visited test: a later run of the same node may reach further and hold
    // more targets, though its parents are the same.
    std::erase_if(remaining, [&](const auto& target) { return w.contains(target.first); });
    if (remaining.empty()) return true;
    if (remaining.size() != before) bound = lowest();
    if (w.last_lamport() < bound || !visited.emplace(w.peer, w.cnt).second) continue;
    if (std::optional<std::vector<NodeSlice>> parents = slice_parents(w)) {
      for (NodeSlice& p : *parents) stack.push_back(std::move(p));
    }
  }
  return false;
}

// Takes the latest run of both versions and moves it back, again and again, until a single run is
// left, whose last op is the answer. The result is empty when a head is unknown, or when a run has
// no parents to go to while others remain.
Frontiers SorvDag::find_dominating_ancestor(const Frontiers& a, const Frontiers& b) const {
  const std::optional<std::vector<NodeSlice>> sa = frontiers_to_slices(a);
  const std::optional<std::vector<NodeSlice>> sb = frontiers_to_slices(b);
  if (!sa || !sb) return {};
  std::priority_queue<NodeSlice> heap;
  for (const NodeSlice& s : *sa) heap.push(s);
  for (const NodeSlice& s : *sb) heap.push(s);
  while (!heap.empty()) {
    NodeSlice e = heap.top();
    heap.pop();
    if (heap.empty()) return Frontiers(e.last_id());
    while (!heap.empty() && same_end(heap.top(), e)) heap.pop();
    if (heap.empty()) return Frontiers(e.last_id());
    const NodeSlice& t = heap.top();
    // The next run ends inside this one, so cut to that end and let them merge: counters 5..9
    // against an end of 7 give len 3.
    if (t.peer == e.peer && e.contains(t.last_id())) {
      e.len = static_cast<std::uint64_t>(t.last_id().counter - e.cnt) + 1;
      heap.push(std::move(e));
    } else if (e.len < 2) {
      std::optional<std::vector<NodeSlice>> parents = slice_parents(e);
      if (!parents || parents->empty()) return {};
      for (NodeSlice& p : *parents) heap.push(std::move(p));
    } else {
      shorten_towards(e, t.last_lamport());
      heap.push(std::move(e));
    }
  }
  return {};
}

Frontiers SorvDag::reduce_common(const Frontiers& r) const {
  std::optional<std::vector<NodeSlice>> slices = frontiers_to_slices(r);
  if (!slices) throw InternalFault("common ancestors should be in dag");
  // Going from the latest Lamport down, a candidate can only lie in the past of ids already kept,
  // so one pass is enough.
  std::sort(slices->begin(), slices->end());
  std::vector<ID> kept;
  for (auto candidate = slices->rbegin(); candidate != slices->rend(); ++candidate) {
    const ID target = candidate->last_id();
    const Lamport target_lamport = candidate->last_lamport();
    bool covered = false;
    for (auto k = kept.rbegin(); k != kept.rend() && !covered; ++k) {
      std::optional<NodeSlice> start = slice_ending_at(*k);
      if (!start) continue;
      std::vector<NodeSlice> stack{std::move(*start)};
      std::set<std::pair<PeerID, Counter>> visited;
      while (!stack.empty() && !covered) {
        const NodeSlice w = std::move(stack.back());
        stack.pop_back();
        if (w.contains(target)) {
          covered = true;
        } else if (w.last_lamport() >= target_lamport && visited.emplace(w.peer, w.cnt).second) {
          if (std::optional<std::vector<NodeSlice>> parents = slice_parents(w)) {
            for (NodeSlice& p : *parents) stack.push_back(std::move(p));
          }
        }
      }
    }
    if (!covered) kept.push_back(target);
  }
  Frontiers reduced;
  for (const ID& id : kept) reduced.push(id);
  return reduced;
}

// Checks that what `b` adds rests on the whole of `a`. The walk goes down from `b` through runs
// outside the history of `a`; where all parents of a run lie inside it, they must together include
// every head of `a`. With heads p and q, a run resting on p alone fails, and so does a run without
// parents.
bool SorvDag::confirm_covers_all(const Frontiers& a, const Frontiers& b) const {
  const std::vector<ID> a_ids = a.sorted_ids();
  const auto in_a = [&](ID id) { return std::binary_search(a_ids.begin(), a_ids.end(), id); };
  const auto hit = [&](ID id) { return in_a(id) || includes_all(a, {id}); };
  std::vector<NodeSlice> stack;
  for (const ID& x : b.sorted_ids()) {
    if (in_a(x) || includes_all(a, {x})) continue;
    std::optional<NodeSlice> slice = slice_ending_at(x);
    if (!slice) return false;
    stack.push_back(std::move(*slice));
  }
  std::set<std::pair<PeerID, Counter>> visited;
  while (!stack.empty()) {
    const NodeSlice y = std::move(stack.back());
    stack.pop_back();
    if (!visited.emplace(y.peer, y.cnt).second) continue;
    std::optional<std::vector<NodeSlice>> parents = slice_parents(y);
    if (!parents) return false;
    Frontiers hits;
    bool all_hits = true;
    for (NodeSlice& p : *parents) {
      if (hit(p.last_id())) {
        hits.push(p.last_id());
      } else {
        all_hits = false;
        stack.push_back(std::move(p));
      }
    }
    if (all_hits && !(hits == a) && !includes_all(hits, a_ids)) return false;
  }
  return true;
}

// Walks both versions back through one heap, latest Lamport first, merging runs that end at the
// same op. An op reached from both sides becomes a common head and is not followed further. A path
// that ends without meeting the other side leaves its origins in `roots`; if the common version
// does not include these, the hint is Checkout. Throws when a starting head has no node.
std::pair<Frontiers, DiffMode> SorvDag::find_common_ancestor(const Frontiers& a, const Frontiers& b) const {
  if (b.len() == 0) return {Frontiers(), DiffMode::Checkout};
  const auto node_of = [&](ID id) {
    DagNode node = get_node(id);
    if (!node) throw InternalFault("the node of " + id.to_string() + " should be in the dag");
    return node;
  };
  if (a.len() == 0) {
    if (b.len() >= 2) return {Frontiers(), DiffMode::ImportGreaterUpdates};
    // From an empty start, a single head is Linear only if single dependencies lead down to a node
    // without any; a merge or a missing node on the way gives ImportGreaterUpdates.
    DagNode node = node_of(*b.as_single());
    while (true) {
      const std::optional<ID> dep = node->deps.as_single();
      if (!dep) break;
      node = get_node(*dep);
      if (!node) return {Frontiers(), DiffMode::ImportGreaterUpdates};
    }
    return {Frontiers(), node->deps.is_empty() ? DiffMode::Linear : DiffMode::ImportGreaterUpdates};
  }
  const std::optional<ID> single_a = a.as_single();
  const std::optional<ID> single_b = b.as_single();
  if (single_a && single_b && single_a->peer == single_b->peer) {
    const DagNode na = node_of(*single_a);
    const DagNode nb = node_of(*single_b);
    if (na->cnt == nb->cnt) {
      // Inside one node the counter decides: going from 3 to 7 is Linear, while going from 7 to 3,
      // or staying on the same op, is Checkout.
      if (single_a->counter < single_b->counter) return {a, DiffMode::Linear};
      return {b, DiffMode::Checkout};
    }
    if (const std::optional<ID> dep = na->deps.as_single(); dep && nb->contains(*dep)) return {b, DiffMode::Checkout};
    if (const std::optional<ID> dep = nb->deps.as_single(); dep && na->contains(*dep)) return {a, DiffMode::Linear};
  }

  // Stays true only if both versions have one head and the walk never steps into parent nodes, not
  // even into a single one.
  bool linear = single_a && single_b;
  bool all_from_b = true;
  bool failed = false;
  Frontiers common;
  std::vector<ID> roots;
  std::priority_queue<WalkEntry> heap;
  const auto push_side = [&](const Frontiers& f, WalkSide side) {
    const std::optional<std::vector<NodeSlice>> slices = frontiers_to_slices(f);
    if (!slices) throw InternalFault("the nodes of a version should be in the dag");
    for (const NodeSlice& s : *slices) {
      heap.push(WalkEntry{s, side, f.is_many() ? std::vector<ID>{s.last_id()} : std::vector<ID>{}});
    }
  };
  push_side(a, WalkSide::FromA);
  push_side(b, WalkSide::FromB);
  const auto add_roots = [&](const WalkEntry& entry) {
    if (entry.origins.empty()) {
      add_unique(roots, entry.slice.last_id());
    } else {
      for (const ID& origin : entry.origins) add_unique(roots, origin);
    }
  };

  while (!heap.empty()) {
    WalkEntry cur = heap.top();
    heap.pop();
    while (!heap.empty() && same_end(heap.top().slice, cur.slice)) {
      const WalkEntry& t = heap.top();
      if (t.side != cur.side) cur.side = WalkSide::Shared;
      for (const ID& origin : t.origins) add_unique(cur.origins, origin);
      heap.pop();
    }
    // The last entry (also when merging emptied the heap) ends the walk.
    if (heap.empty()) {
      if (cur.side == WalkSide::Shared) {
        common.push(cur.slice.last_id());
      } else {
        add_roots(cur);
      }
      break;
    }
    if (cur.side == WalkSide::Shared) {
      common.push(cur.slice.last_id());
      continue;
    }
    // A run of `a` has to move back before it is shared, so `a` may hold ops that `b` lacks.
    if (cur.side == WalkSide::FromA) all_from_b = false;
    const WalkEntry& t = heap.top();
    // The other side ends inside this run, so cut to that op to let both merge as Shared: counters
    // 0..9 against an end of 5 give len 6.
    if (t.slice.peer == cur.slice.peer && cur.slice.contains(t.slice.last_id()) && t.side != cur.side) {
      cur.slice.len = static_cast<std::uint64_t>(t.slice.last_id().counter - cur.slice.cnt) + 1;
      heap.push(std::move(cur));
    } else if (cur.slice.len > 1) {
      shorten_towards(cur.slice, t.slice.last_lamport());
      heap.push(std::move(cur));
    } else {
      std::optional<std::vector<NodeSlice>> parents = slice_parents(cur.slice);
      if (!parents) {
        // The walk goes on to collect the remaining common heads, but the hint can now only be
        // Checkout.
        failed = true;
      } else if (parents->empty()) {
        add_roots(cur);
      } else {
        // The first merge below a single head splits the path: each parent becomes its own origin,
        // which later steps hand down.
        const bool split_origins = cur.origins.empty() && parents->size() >= 2;
        for (NodeSlice& p : *parents) {
          std::vector<ID> origins = split_origins ? std::vector<ID>{p.last_id()} : cur.origins;
          heap.push(WalkEntry{std::move(p), cur.side, std::move(origins)});
        }
        linear = false;
      }
    }
  }

  if (common.len() >= 2) common = reduce_common(common);
  if (!failed && includes_all(common, roots)) {
    // `a` had to move back and is not itself the common version, so reaching `b` may mean leaving
    // ops behind.
    if (!(common == a) && !all_from_b) return {common, DiffMode::Checkout};
    if (!a.is_many()) return {common, linear ? DiffMode::Linear : DiffMode::ImportGreaterUpdates};
    // With several heads in `a`, inclusion is not enough for an import hint: new ops of `b` may
    // rest on only some of them.
    if (confirm_covers_all(a, b)) return {common, DiffMode::ImportGreaterUpdates};
    return {find_dominating_ancestor(a, b), DiffMode::Checkout};
  }
  const std::vector<ID> ids = common.ids();
  // Next to missing history the dominating walk could run out of nodes and give an empty version,
  // so the common heads already found are returned.
  if (std::any_of(ids.begin(), ids.end(), [&](const ID& id) { return touches_missing_history(id); })) {
    return {common, DiffMode::Checkout};
  }
  return {find_dominating_ancestor(a, b), DiffMode::Checkout};
}

}  // namespace velkor::docengine
