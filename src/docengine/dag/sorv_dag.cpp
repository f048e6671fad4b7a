/*
 * Keeps the causal graph of a document's ops as nodes, runs of consecutive ops of one peer, beside
 * the version vector and frontiers. After a snapshot loads, ops below a peer's end in unparsed_vv
 * exist only in the change store, and lookups parse blocks from that end downwards. New ops extend
 * a peer's last node or start another, and nodes are cut after ops that other peers' changes
 * depend on. Local ops grow one pending node until handle_new_change records them. During an
 * import, a checkpoint keeps the replaced nodes and dependency points for a rollback.
 */
#include "docengine/dag/sorv_dag.h"

#include <limits>

#include "docengine/change_store/change_block.h"
#include "docengine/change_store/change_store_log.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

constexpr Counter kCounterMax = std::numeric_limits<Counter>::max();

std::uint32_t wrapping_sum(auto&& entries) {
  std::uint32_t sum = 0;
  for (const auto& [peer, end] : entries) sum += static_cast<std::uint32_t>(end);
  return sum;
}

}  // namespace

SorvDag::SorvDag(ChangeStore store) : store_(std::move(store)), lazy_(std::make_unique<LazyLock>()) {}

VersionVector SorvDag::unparsed_vv() const { return lazy_->lock()->unparsed_vv; }

std::set<ID> SorvDag::pending_dep_points() const { return lazy_->lock()->pending_dep_points; }

std::map<ID, DagNode> SorvDag::loaded_nodes() const {
  auto lazy = lazy_->lock();
  return {lazy->nodes.begin(), lazy->nodes.end()};
}

std::optional<SorvDagCheckpoint> SorvDag::import_checkpoint() const { return lazy_->lock()->import_checkpoint; }

std::int64_t SorvDag::op_count() const {
  // Counters start at 0, so an exclusive end is also a number of ops: ends 10 and 5 with a shallow
  // root end of 4 give 15 - 4 = 11.
  return std::int64_t{wrapping_sum(vv_)} - std::int64_t{wrapping_sum(shallow_root_vv_.entries())};
}

bool SorvDag::trimmed(ID id) const {
  if (shallow_root_vv_.empty() || id.counter < 0) return false;
  const std::optional<Counter> end = shallow_root_vv_.get(id.peer);
  return end && id.counter < *end;
}

// --- nodes and lazy loading ---------------------------------------------------

DagNode SorvDag::get_node(ID id) const {
  {
    auto lazy = lazy_->lock();
    // Loaded already (the common case): one lock, no loading pass.
    if (lazy->unparsed_vv.empty() || id.counter >= lazy->unparsed_vv.get(id.peer) || trimmed(id)) {
      // The candidate is the last node starting at or before the id; contains rejects it if it
      // ends too early or belongs to another peer.
      auto it = lazy->nodes.upper_bound(id);
      if (it != lazy->nodes.begin() && std::prev(it)->second->contains(id)) return std::prev(it)->second;
    }
  }
  load_up_to(id);
  {
    auto lazy = lazy_->lock();
    auto it = lazy->nodes.upper_bound(id);
    if (it != lazy->nodes.begin()) {
      --it;
      if (it->second->contains(id)) return it->second;
    }
  }
  // Ops of an open local transaction are not in the node map yet, so the pending node is tried
  // last.
  const DagNodeHandle& pending = pending_txn_node_;
  if (pending && pending->peer == id.peer && pending->cnt <= id.counter) {
    if (pending->end_counter() <= id.counter) {
      throw InternalFault("assertion failed: node.cnt + node.len as Counter > id.counter");
    }
    return pending;
  }
  return nullptr;
}

// Parses the peer's blocks from the newest unparsed one down until the id is covered. With an
// unparsed end of 100, blocks starting at 0, 40 and 80 and an id counter of 50, it loads the block
// at 80, then the one at 40, and stops because 50 >= 40. The loop relies on load_nodes lowering
// the end on each pass.
void SorvDag::load_up_to(ID id) const {
  // No op has a negative counter (a peer's dependency may still name one).
  if (id.counter < 0 || trimmed(id)) return;
  while (true) {
    // The lock lasts for this statement only, because load_nodes takes it again.
    const Counter end = lazy_->lock()->unparsed_vv.get(id.peer);
    if (id.counter >= end) return;
    const ID probe{id.peer, end - 1};
    const std::shared_ptr<const ChangeBlock> block = store_.block_at_or_before(probe);
    if (!block || probe.counter >= block->counter_range().end) {
      throw InternalFault("unparsed vv don't match with change store. Id:" + probe.to_string() +
                          " is not in change store");
    }
    load_nodes(dag_nodes_of_block(*block), id.peer);
  }
}

void SorvDag::load_nodes(std::vector<DagNodeHandle> nodes, PeerID peer) const {
  if (nodes.empty()) throw InternalFault("assertion failed: !nodes.is_empty()");
  auto lazy = lazy_->lock();
  const Counter first = nodes.front()->cnt;
  const Counter block_end = nodes.back()->end_counter();
  const auto unparsed = std::find_if(lazy->unparsed_vv.begin(), lazy->unparsed_vv.end(),
                                     [&](const auto& entry) { return entry.first == peer; });
  if (unparsed == lazy->unparsed_vv.end()) throw InternalFault("no entry found for key");
  const Counter end = unparsed->second;
  if (end > block_end) throw InternalFault("assertion failed: end_counter <= nodes_cnt_end");

  std::vector<ID> foreign_deps;
  for (DagNodeHandle& node : nodes) {
    // Ops from the unparsed end on are already in the graph. A node that crosses it is shortened:
    // with end 10, [8, 14) is stored as [8, 10).
    if (node->cnt >= end) break;
    if (node->end_counter() > end) {
      node = std::make_shared<SorvDagNode>(node->slice(0, static_cast<std::uint64_t>(end - node->cnt)));
    }
    for (const ID& dep : node->deps.ids()) {
      if (dep.peer != peer) foreign_deps.push_back(dep);
    }
    // Ops named as dependencies while this node was unparsed must now end a node. For [20, 30)
    // with points 22 and 25 the cut ends are 3 and 6, giving [20, 23), [23, 26) and [26, 30).
    std::vector<std::uint64_t> cut_ends;
    const auto points_begin = lazy->pending_dep_points.lower_bound(ID{peer, node->cnt});
    const auto points_end = lazy->pending_dep_points.lower_bound(ID{peer, node->end_counter()});
    for (auto it = points_begin; it != points_end; ++it) {
      cut_ends.push_back(static_cast<std::uint64_t>(it->counter - node->cnt) + 1);
    }
    if (cut_ends.empty()) {
      store_node(*lazy, node);
      continue;
    }
    std::uint64_t from = 0;
    for (const std::uint64_t to : cut_ends) {
      auto part = std::make_shared<SorvDagNode>(node->slice(from, to));
      // Keeps handle_new_change from extending this part, which would bury the referenced op
      // inside a longer node.
      part->end_referenced = true;
      store_node(*lazy, std::move(part));
      from = to;
    }
    // A point on the node's last op leaves no rest to store.
    if (from != node->len) store_node(*lazy, std::make_shared<SorvDagNode>(node->slice(from, node->len)));
    for (const std::uint64_t to : cut_ends) {
      const ID point{peer, static_cast<Counter>(node->cnt + static_cast<Counter>(to) - 1)};
      if (lazy->pending_dep_points.erase(point) > 0) log_dep_point(*lazy, DepPointLogEntry::Kind::Removed, point);
    }
  }
  // A peer parsed down to counter 0 loses its entry, so that an empty unparsed_vv tells get_node
  // that nothing is left to load. Otherwise the block's first counter becomes the new unparsed
  // end.
  if (first == 0) {
    VersionVector rest;
    for (const auto& [p, e] : lazy->unparsed_vv) {
      if (p != peer) rest.insert(p, e);
    }
    lazy->unparsed_vv = std::move(rest);
  } else {
    lazy->unparsed_vv.insert(peer, first);
  }
  for (const ID& dep : foreign_deps) cut_at_dep(*lazy, dep);
}

void SorvDag::store_node(Lazy& lazy, DagNodeHandle node) const {
  const ID key{node->peer, node->cnt};
  // For a new key the null placeholder is what gets recorded, and a rollback erases such keys.
  auto [it, inserted] = lazy.nodes.try_emplace(key, nullptr);
  record_replaced_node(lazy, key, it->second);
  it->second = std::move(node);
}

// Makes the id the last op of its node. For a node [0, 10) and counter 3, the tail becomes [4, 10)
// and the head keeps length 4. An op in no loaded node is noted in pending_dep_points, and
// load_nodes makes the cut when it parses that op's block.
void SorvDag::cut_at_dep(Lazy& lazy, ID id) const {
  auto it = lazy.nodes.upper_bound(id);
  if (it != lazy.nodes.begin()) {
    --it;
    if (it->second->contains(id)) {
      // Recorded before either change below, since the checkpoint must hold the node as it was.
      record_replaced_node(lazy, it->first, it->second);
      if (it->second->last_id() == id) {
        make_unique(it->second).end_referenced = true;
        return;
      }
      const std::uint64_t from = static_cast<std::uint64_t>(id.counter - it->second->cnt) + 1;
      // The tail is sliced while the node still has its full length; only then is the head
      // shortened.
      auto tail = std::make_shared<SorvDagNode>(it->second->slice(from, it->second->len));
      make_unique(it->second).len -= tail->len;
      store_node(lazy, std::move(tail));
      return;
    }
  }
  if (lazy.pending_dep_points.insert(id).second) log_dep_point(lazy, DepPointLogEntry::Kind::Added, id);
}

// --- checkpoint ---------------------------------------------------------------

void SorvDag::record_replaced_node(Lazy& lazy, ID id, const DagNodeHandle& previous) const {
  if (!checkpoint_recording_ || !lazy.import_checkpoint) return;
  SorvDagCheckpoint& checkpoint = *lazy.import_checkpoint;
  if (id.counter >= checkpoint.vv.get(id.peer)) return;  // created by the import: removed wholesale
  // try_emplace keeps the first handle recorded for a key, the one from the start of the import,
  // however often the node changes later.
  checkpoint.replaced_nodes.try_emplace(id, previous);
}

void SorvDag::log_dep_point(Lazy& lazy, DepPointLogEntry::Kind kind, ID id) const {
  if (!checkpoint_recording_ || !lazy.import_checkpoint) return;
  lazy.import_checkpoint->dep_point_log.push_back(DepPointLogEntry{kind, id});
}

void SorvDag::begin_checkpoint() {
  auto lazy = lazy_->lock();
  SorvDagCheckpoint checkpoint;
  checkpoint.frontiers = frontiers_;
  checkpoint.shallow_root_frontiers = shallow_root_frontiers_;
  checkpoint.shallow_root_deps = shallow_root_deps_;
  checkpoint.vv = vv_;
  checkpoint.unparsed_vv = lazy->unparsed_vv;
  checkpoint.shallow_root_vv = shallow_root_vv_;
  checkpoint.pending_txn_node = pending_txn_node_;
  lazy->import_checkpoint = std::move(checkpoint);
  // From an empty version, a rollback removes nodes by their counters alone, so no replaced node
  // needs recording.
  checkpoint_recording_ = !vv_.empty();
}

void SorvDag::end_checkpoint() {
  checkpoint_recording_ = false;
  lazy_->lock()->import_checkpoint.reset();
}

void SorvDag::rollback_to_checkpoint() {
  checkpoint_recording_ = false;
  auto lazy = lazy_->lock();
  if (!lazy->import_checkpoint) return;
  SorvDagCheckpoint checkpoint = std::move(*lazy->import_checkpoint);
  lazy->import_checkpoint.reset();
  frontiers_ = std::move(checkpoint.frontiers);
  shallow_root_frontiers_ = std::move(checkpoint.shallow_root_frontiers);
  shallow_root_deps_ = std::move(checkpoint.shallow_root_deps);
  vv_ = std::move(checkpoint.vv);
  shallow_root_vv_ = std::move(checkpoint.shallow_root_vv);
  pending_txn_node_ = std::move(checkpoint.pending_txn_node);
  // The cached pointer refers to an entry of the version vector just replaced.
  pending_vv_end_ = nullptr;
  lazy->unparsed_vv = std::move(checkpoint.unparsed_vv);
  // Compares with vv_ as restored above: nodes starting at or past a peer's old end came from the
  // import.
  std::erase_if(lazy->nodes, [&](const auto& entry) { return entry.first.counter >= vv_.get(entry.first.peer); });
  // Nodes parsed from older blocks during the import are erased here too, as their keys were
  // absent before; the restored unparsed_vv lets them load again on demand.
  for (auto& [key, node] : checkpoint.replaced_nodes) {
    if (node) {
      lazy->nodes.insert_or_assign(key, std::move(node));
    } else {
      lazy->nodes.erase(key);
    }
  }
  // Newest first, since a point may have been added and later removed: inserting it again and then
  // erasing it leaves it absent, as it was.
  for (auto it = checkpoint.dep_point_log.rbegin(); it != checkpoint.dep_point_log.rend(); ++it) {
    if (it->kind == DepPointLogEntry::Kind::Added) {
      lazy->pending_dep_points.erase(it->id);
    } else {
      lazy->pending_dep_points.insert(it->id);
    }
  }
}

// --- new ops ------------------------------------------------------------------

void SorvDag::apply_local_op(ID start_id, std::uint64_t len, const Frontiers& deps, Lamport lamport) {
  // The pending node is a single run, so a further op must start at its end and depend on this
  // peer alone. Then only the length grows: the node's deps and Lamport time are those of its
  // first op.
  if (pending_txn_node_) {
    const SorvDagNode& node = *pending_txn_node_;
    const std::optional<ID> dep = deps.as_single();
    if (node.peer != start_id.peer || node.end_counter() != start_id.counter || !dep || dep->peer != start_id.peer) {
      throw InternalFault(
          "assertion failed: node.peer == start_id.peer && node.cnt + node.len as Counter == start_id.counter && "
          "deps.len() == 1 && deps.as_single().unwrap().peer == start_id.peer");
    }
  }
  const Counter end = saturating_end(start_id.counter, len);
  if (end > 0) vv_.insert(start_id.peer, end);
  frontiers_.update_on_new_change(ID{start_id.peer, end - 1}, deps);
  if (pending_txn_node_) {
    make_unique(pending_txn_node_).len += len;
    return;
  }
  auto node = std::make_shared<SorvDagNode>();
  node->deps = deps;
  node->peer = start_id.peer;
  node->cnt = start_id.counter;
  node->lamport = lamport;
  node->len = len;
  pending_txn_node_ = std::move(node);
  pending_vv_end_ = nullptr;
}

void SorvDag::extend_pending_txn_node(std::uint64_t len) {
  fault_unless(pending_txn_node_ != nullptr, "assertion failed: self.pending_txn_node.is_some()");
  // Only the DAG holds the pending node between keystrokes.
  SorvDagNode& node = pending_txn_node_.use_count() == 1 ? *pending_txn_node_ : make_unique(pending_txn_node_);
  const Counter start = node.end_counter();
  const Counter end = saturating_end(start, len);
  if (end > 0) {
    // The entry is looked up once per pending node and then reused. Code that replaces vv_ or the
    // pending node must reset this pointer.
    if (pending_vv_end_ == nullptr) pending_vv_end_ = &vv_.entry(node.peer);
    *pending_vv_end_ = end;
  }
  const ID dep{node.peer, start - 1};
  const ID last{node.peer, end - 1};
  // A node [5, 7) grown by one op has dep 6 and last 7, so frontiers holding only op 6 become op 7
  // without the general update.
  if (frontiers_.is_only(dep)) {
    frontiers_.set_only(last);
  } else {
    frontiers_.update_on_new_change(last, Frontiers(dep));
  }
  node.len += len;
}

void SorvDag::handle_new_change(const Change& change, bool from_local, const BlockPreimages* import_record) {
  change_store_log::span(kSorvDagLogTarget, "handle_new_change");
  const PeerID peer = change.peer();
  const std::uint64_t len = change.atom_len();
  if (len == 0) throw InternalFault("assertion failed: change.atom_len() > 0");
  const Counter counter = change.id.counter;
  const Counter end = saturating_end(counter, len);
  if (from_local) {
    // apply_local_op has already counted these ops, so the version must equal the change's end,
    // not its start. The pending node is dropped because the steps below record the same ops in
    // the node map.
    if (!pending_txn_node_) throw InternalFault("assertion failed: self.pending_txn_node.take().is_some()");
    pending_txn_node_.reset();
    pending_vv_end_ = nullptr;
    if (vv_.get(peer) != end) {
      throw InternalFault("assertion `left == right` failed: " + std::to_string(vv_.get(peer)) +
                          " != " + std::to_string(end));
    }
  } else {
    frontiers_.update_on_new_change(ID{peer, end - 1}, change.deps);
    if (pending_txn_node_) throw InternalFault("assertion failed: self.pending_txn_node.is_none()");
    // A received change must start exactly at the known end, with no gap or overlap; the importer
    // trims a known prefix first.
    if (vv_.get(peer) != counter) {
      throw InternalFault("assertion `left == right` failed: " + std::to_string(vv_.get(peer)) +
                          " != " + std::to_string(counter));
    }
    if (end > 0 && end > vv_.get(peer)) vv_.insert(peer, end);
  }

  const std::optional<ID> dep = change.deps.as_single();
  if (dep && dep->peer == peer) {
    // The peer's last node may still be unparsed. load_up_to takes the lock itself, so it runs
    // before the lock below.
    load_up_to(*dep);
    auto lazy = lazy_->lock();
    auto it = lazy->nodes.upper_bound(ID{peer, kCounterMax});
    if (it == lazy->nodes.begin() || std::prev(it)->first.peer != peer) {
      throw InternalFault("the last node of peer " + std::to_string(peer) + " should be loaded");
    }
    --it;
    // The peer's first change in an import is the one that can grow a node from before it, so the
    // old handle is recorded now. Later changes grow a node already recorded or one the import
    // created.
    if (import_record != nullptr && !import_record->vv.empty() && import_record->vv.get(peer) == counter &&
        it->first.counter < counter) {
      record_replaced_node(*lazy, it->first, it->second);
    }
    // A node whose last op is referenced keeps its end, and the change starts a node of its own.
    // Otherwise the run must continue exactly: a node at counter 4 with length 3 and Lamport 10
    // accepts counter 7 with Lamport 13, and two more ops make its length 7 - 4 + 2 = 5.
    if (!it->second->end_referenced) {
      const SorvDagNode& last = *it->second;
      if (last.peer != peer) throw InternalFault("assertion `left == right` failed: peer id is not the same");
      if (last.end_counter() != counter) {
        throw InternalFault("assertion `left == right` failed: counter is not continuous");
      }
      if (static_cast<std::uint64_t>(last.lamport) + last.len != change.lamport) {
        throw InternalFault("assertion `left == right` failed: lamport is not continuous");
      }
      SorvDagNode& extended = make_unique(it->second);
      extended.len = static_cast<std::uint64_t>(counter - extended.cnt) + len;
      extended.end_referenced = false;
      return;
    }
  }
  auto node = std::make_shared<SorvDagNode>();
  node->deps = change.deps;
  node->peer = peer;
  node->cnt = counter;
  node->lamport = change.lamport;
  node->len = len;
  auto lazy = lazy_->lock();
  store_node(*lazy, std::move(node));
  for (const ID& d : change.deps.ids()) {
    if (d.peer != peer) cut_at_dep(*lazy, d);
  }
}

// --- snapshots ------------------------------------------------------------------

void SorvDag::set_version(const ImportedVersions& imported) {
  if (!vv_.empty()) throw InternalFault("assertion failed: self.vv.is_empty()");
  // No block is parsed here: the whole version starts out unparsed, and lookups build the nodes.
  lazy_->lock()->unparsed_vv = imported.vv;
  vv_ = imported.vv;
  pending_vv_end_ = nullptr;
  frontiers_ = imported.frontiers;
  if (!imported.start_version) return;
  const auto& [start_vv, start_frontiers] = *imported.start_version;
  if (!start_frontiers.is_empty()) {
    const std::optional<ID> root = start_frontiers.as_single();
    if (!root) throw InternalFault("assertion failed: f.len() == 1");
    const DagNode node = get_node(*root);
    if (!node) throw InternalFault("the shallow root should be in the dag");
    // A node's deps are those of its first op, so the root must begin its node for them to be the
    // root's own.
    if (node->cnt != root->counter) throw InternalFault("assertion failed: node.cnt == id.counter");
    shallow_root_deps_ = node->deps;
  }
  shallow_root_frontiers_ = start_frontiers;
  // Set after the root lookup, because load_up_to loads nothing for ids that trimmed() covers.
  shallow_root_vv_ = PersistentVersionVector::from_vv(start_vv);
}

}  // namespace velkor::docengine
