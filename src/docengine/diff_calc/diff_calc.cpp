#include "docengine/diff_calc/diff_calc.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "docengine/dag/causal_iter.h"
#include "docengine/dag/op_log.h"
#include "docengine/oplog/op_value_containers.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

bool includes(const VersionVector& a, const VersionVector& b) {
  const std::partial_ordering order = a.partial_cmp(b);
  return order == std::partial_ordering::greater || order == std::partial_ordering::equivalent;
}

std::optional<std::uint16_t> known_depth(SharedArena& arena, ContainerIdx idx) {
  const std::uint16_t depth = arena.get_depth(idx);
  if (depth == 0) return std::nullopt;
  return depth;
}

void add_touched(const OpLog& oplog, const VersionVector& ahead, const VersionVector& behind,
                 std::set<ContainerIdx>& found) {
  for (const IdSpan& span : ahead.iter_ahead(behind)) {
    for (const BlockChangeRef& ref : oplog.change_store().get_blocks_in_range(span)) {
      for (const Op& op : ref.change().ops) {
        if (op.end_counter() > span.counter.start && op.counter < span.counter.end) found.insert(op.container);
      }
    }
  }
}

// The changes from the common ancestors of the two versions to their union.
// A target that holds the source (every import) has the source as its
// common ancestor: the ancestor search, which can walk far back, is then
// only asked for the hint where it is cheap (from the empty version, or
// along one peer's line); elsewhere the mode is Import.
CausalIter causal_walk(const SorvDag& dag, const VersionVector& before_vv, const Frontiers& before_frontiers,
                       const VersionVector& after_vv, const Frontiers& after_frontiers) {
  const std::optional<ID> single_before = before_frontiers.as_single();
  const std::optional<ID> single_after = after_frontiers.as_single();
  const bool one_line = single_before && single_after && single_before->peer == single_after->peer;
  if (before_frontiers.is_empty() || one_line || after_frontiers.is_empty() || !includes(after_vv, before_vv)) {
    return dag.iter_causal(before_vv, before_frontiers, after_vv, after_frontiers);
  }
  DagCausalIter dag_walk(dag, before_frontiers, before_vv.diff(after_vv).right);
  return CausalIter(before_vv, DiffMode::Import, std::move(dag_walk), dag, before_vv, after_vv);
}

// A child container is named by the op that creates it. Places a child the
// arena cannot place under the container of that op (a block not decoded
// since a snapshot was opened); false when no op of the history at that id
// creates it.
bool place_by_creator(const OpLog& oplog, SharedArena& arena, const ContainerID& id) {
  if (!id.is_normal()) return false;
  const std::optional<StoredOperationRef> stored = oplog.change_store().get_operation_by_id(ID{id.peer(), id.counter()});
  if (!stored) return false;
  bool creates = false;
  visit_op_value_containers(stored->op().content, arena, [&](const ContainerID& child) { creates |= child == id; });
  return creates && arena.register_child_container(id, stored->op().container).has_value();
}

bool below_shallow_root(const OpLog& oplog, const ContainerID& id) {
  const std::optional<Counter> root_end = oplog.dag().shallow_root_vv().get(id.peer());
  return root_end && id.counter() < *root_end;
}

}  // namespace

std::vector<ContainerIdx> affected_containers(const OpLog& oplog, const VersionVector& from, const VersionVector& to) {
  std::set<ContainerIdx> found;
  add_touched(oplog, from, to, found);
  add_touched(oplog, to, from, found);
  return {found.begin(), found.end()};
}

DiffCalculator::Entry& DiffCalculator::get_or_create(ContainerIdx idx, SharedArena& arena) {
  auto it = calculators_.find(idx);
  if (it == calculators_.end()) it = calculators_.emplace(idx, Entry{std::nullopt, ContainerDiffCalculator(idx)}).first;
  // A depth, once known, does not change: the arena is asked until it knows.
  if (!it->second.depth) it->second.depth = known_depth(arena, idx);
  return it->second;
}

void DiffCalculator::take_text_trackers(DiffCalculator& other) {
  for (auto it = other.calculators_.begin(); it != other.calculators_.end();) {
    RichtextDiffCalculator* text = it->second.calculator.richtext();
    if (text == nullptr || text->is_linear()) {
      ++it;
      continue;
    }
    calculators_.insert_or_assign(it->first, std::move(it->second));
    it = other.calculators_.erase(it);
  }
}

DiffCalcResult DiffCalculator::calc_diff(const OpLog& oplog, const VersionVector& before_vv,
                                         const Frontiers& before_frontiers, const VersionVector& after_vv,
                                         const Frontiers& after_frontiers) {
  if (before_vv == after_vv) return DiffCalcResult{{}, DiffMode::Linear};
  CausalIter walk = causal_walk(oplog.dag(), before_vv, before_frontiers, after_vv, after_frontiers);
  const VersionVector lca_vv = walk.common_vv;
  const DiffMode mode = walk.mode;

  // When the target descends from the source every op met matters.
  std::optional<std::set<ContainerIdx>> affected;
  if (!(lca_vv == before_vv)) {
    const std::vector<ContainerIdx> touched = affected_containers(oplog, before_vv, after_vv);
    affected.emplace(touched.begin(), touched.end());
  }

  if (retain_mode_ == RetainMode::Once) {
    if (used_) throw InternalFault("DiffCalculator with retain_mode Once can only be used once");
    used_ = true;
  }
  const DiffMode calculator_mode = retain_mode_ == RetainMode::Persistent ? DiffMode::Checkout : mode;
  // A linear calculation needs no tracker: the shelf keeps them.
  if (shelf_ != nullptr && calculator_mode != DiffMode::Linear) take_text_trackers(*shelf_);

  SharedArena& arena = *oplog.arena();
  std::vector<ContainerIdx> started;
  std::set<ContainerIdx> started_set;
  std::vector<ContainerIdx> fed_in_change;
  // Ops come in runs of one container: it is looked up once per run.
  Entry* run = nullptr;
  ContainerIdx run_idx;
  while (std::optional<CausalChange> item = walk.next()) {
    const Change& change = item->change.change();
    const auto& ops = change.ops;
    auto it = std::partition_point(ops.begin(), ops.end(), [&](const Op& op) {
      return std::int64_t{op.counter} + static_cast<std::int64_t>(op.atom_len()) - 1 < item->start;
    });
    fed_in_change.clear();
    // The version only grows within a change: once it holds the source, it keeps it.
    bool holds_source = false;
    // The version before each op differs from the change's start only in the
    // change's peer: its counter is kept here and written where the version is read.
    VersionVector& vv = *item->current_vv;
    const PeerID peer = change.peer();
    Counter peer_counter = vv.get(peer);
    bool vv_behind = false;
    const auto version_before_op = [&]() -> VersionVector& {
      if (vv_behind) vv.insert(peer, peer_counter);
      vv_behind = false;
      return vv;
    };
    for (; it != ops.end() && it->counter < item->end; ++it) {
      const Op& op = *it;
      if (affected && !affected->contains(op.container)) continue;
      const std::uint64_t len = op.atom_len();
      const std::int64_t op_last = std::int64_t{op.counter} + static_cast<std::int64_t>(len) - 1;
      if (op_last < item->start) continue;
      const std::int64_t from = std::max<std::int64_t>(std::int64_t{item->start} - op.counter, 0);
      const std::int64_t to =
          std::min<std::int64_t>(std::int64_t{item->end} - op.counter, static_cast<std::int64_t>(len));
      const bool whole = from == 0 && to == static_cast<std::int64_t>(len);
      std::optional<Op> sliced;
      if (!whole) sliced = op.slice(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to));
      const Op& fed = whole ? op : *sliced;
      if (fed.counter > 0 && peer_counter < fed.counter) {
        peer_counter = fed.counter;
        vv_behind = true;
      }

      if (run == nullptr || !(op.container == run_idx)) {
        run = &get_or_create(op.container, arena);
        run_idx = op.container;
        if (started_set.insert(op.container).second) {
          run->calculator.start_tracking(oplog, op.container, lca_vv, calculator_mode);
          started.push_back(op.container);
        }
      }
      if (!holds_source) {
        holds_source = includes(version_before_op(), before_vv);
        if (!holds_source) run->calculator.set_needs_replay();
      }
      const bool first_in_change = std::find(fed_in_change.begin(), fed_in_change.end(), op.container) ==
                                   fed_in_change.end();
      if (first_in_change) fed_in_change.push_back(op.container);
      const Lamport lamport = change.lamport + static_cast<Lamport>(fed.counter - change.id.counter);
      const OpInChange in_change{fed, peer, lamport, change.timestamp};
      run->calculator.apply_change(oplog, in_change, first_in_change ? &version_before_op() : nullptr);
    }
    version_before_op();
  }

  // Parents before children: a child is known to be brought in only once
  // its parent's diff is computed. Depths the arena learns meanwhile
  // postpone a container to the next pass.
  using Pending = std::pair<std::optional<std::uint16_t>, ContainerIdx>;
  std::vector<Pending> pending;
  for (ContainerIdx idx : started) pending.emplace_back(calculators_.at(idx).depth, idx);
  std::vector<ContainerDiff> results;
  std::set<ContainerIdx> done;
  // The children the computed diffs added, in the order they came; a list
  // diff can add many, so membership is kept in a set beside the order.
  std::vector<ContainerID> brought_in;
  std::unordered_set<ContainerID> brought_in_set;
  const DiffCalcVersionInfo info{before_vv, after_vv, before_frontiers, after_frontiers, lca_vv};
  while (!pending.empty()) {
    std::vector<Pending> pass = std::exchange(pending, {});
    std::stable_sort(pass.begin(), pass.end(), [](const Pending& a, const Pending& b) { return a.first < b.first; });
    for (const Pending& listed : pass) {
      const ContainerIdx idx = listed.second;
      if (done.contains(idx)) continue;
      Entry& entry = calculators_.at(idx);
      const std::optional<ContainerID> id = arena.idx_to_id(idx);
      if (!id) throw InternalFault("a container fed to the diff has no id: " + idx.debug_string());
      if (!entry.depth) {
        std::optional<std::uint16_t> depth = known_depth(arena, idx);
        if (!depth && place_by_creator(oplog, arena, *id)) depth = known_depth(arena, idx);
        if (depth) {
          entry.depth = depth;
          pending.emplace_back(depth, idx);
          continue;
        }
        // Only a container that lost its parent before a shallow root may
        // stay unplaced (the state skips it); new ops on a child no op
        // creates would leave the state behind the history.
        if (retain_mode_ == RetainMode::Once && id->is_normal() && !below_shallow_root(oplog, *id)) {
          throw InternalFault("container " + id->debug_string() + " is changed by ops but no op creates it");
        }
      }
      // Left in the order list: the last loop skips what is done.
      const bool is_brought_in = brought_in_set.erase(*id) > 0;
      const OnNewContainer on_new_container = [&](const ContainerID& child) {
        if (brought_in_set.insert(child).second) brought_in.push_back(child);
        auto registered = arena.register_container(child);
        if (!registered) throw InternalFault("a child container should register: " + registered.error().display());
        return *registered;
      };
      auto [diff, diff_mode] = entry.calculator.calculate_diff(idx, oplog, info, on_new_container);
      entry.calculator.finish_pass();
      done.insert(idx);
      if (is_brought_in || !is_empty_internal_diff(diff)) {
        results.push_back(ContainerDiff{idx, is_brought_in, std::move(diff), diff_mode});
      }
    }
  }
  // Containers added as values without ops of their own: shown whole.
  while (!brought_in.empty()) {
    const std::vector<ContainerID> remaining = std::exchange(brought_in, {});
    for (const ContainerID& id : remaining) {
      if (!brought_in_set.contains(id)) continue;  // computed with its own diff
      brought_in_set.erase(id);
      auto idx = arena.register_container(id);
      if (!idx) throw InternalFault("a child container should register: " + idx.error().display());
      if (done.contains(*idx)) continue;
      done.insert(*idx);
      results.push_back(ContainerDiff{*idx, true, std::nullopt, DiffMode::Checkout});
    }
  }
  return DiffCalcResult{std::move(results), mode};
}

}  // namespace velkor::docengine
