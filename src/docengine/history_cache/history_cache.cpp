/*
 * Keeps two indexes of past ops, one for map and movable list edits and one for tree ops, from
 * which earlier container states can be worked out. Each is built on demand by an ensure call that
 * walks the stored changes and then adds the entries of the shallow root state. Once an index
 * exists, further changes must be passed in as they arrive, or it falls behind. Functions that
 * take Parts work on data the caller already holds, while the two notification methods lock parts_
 * themselves.
 */
#include "docengine/history_cache/history_cache.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

void index_map_set(CheckoutIndex& index, const Op& op, PeerID peer, Lamport lamport) {
  const MapSet* set = op.content.map();
  if (set == nullptr) throw InternalFault("a map holds an op that is no map set");
  const std::uint32_t key = index.keys.register_key(set->key);
  index.map_records.insert(MapHistoryRecord{op.container, key, lamport, peer, op.counter});
}

void index_tree_op(HistoryCache::Parts& parts, const Op& op, PeerID peer, Lamport lamport) {
  const OpContent::Tree* tree = std::get_if<OpContent::Tree>(&op.content.variant());
  if (tree == nullptr) throw InternalFault("a tree holds an op that is no tree op");
  HistoryCache::tree_history(parts, op.container).insert(IdFull{peer, lamport, op.counter}, *tree);
}

// Routing by the container type of each op.
void route_change(HistoryCache::Parts& parts, const Change& change, bool checkout, bool trees) {
  for (const Op& op : change.ops) {
    // The type code sits above the position bits of the raw index; an op whose code is 16 or more
    // goes into no index.
    const std::uint32_t code = op.container.to_raw() >> ContainerIdx::kPositionBits;
    if (code >= 16) continue;
    // Lamport times advance with the counter inside a change: one that starts at counter 10 and
    // time 50 gives its op at counter 13 the time 53.
    const Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
    const ContainerType type = op.container.get_type();
    if (type == ContainerType::kMap) {
      // The flag keeps a walk that builds the tree histories from filling an existing checkout
      // index a second time; the tree branch below is guarded the same way.
      if (checkout && parts.checkout_index) index_map_set(*parts.checkout_index, op, change.peer(), lamport);
    } else if (type == ContainerType::kTree) {
      if (trees && parts.tree_histories) index_tree_op(parts, op, change.peer(), lamport);
    } else if (type == ContainerType::kMovableList) {
      if (checkout && parts.checkout_index) parts.checkout_index->list_history.index_list_edit(op, change.peer(), lamport);
    }
  }
}

// Every container state at the shallow root of the given type, decoded with
// a default configuration (the stored bytes were checked at import).
template <typename Visit>
void visit_shallow_root_states(const HistoryCache::Parts& parts, ContainerType type, Visit&& visit) {
  if (parts.shallow_root_state == nullptr) return;
  auto inner = parts.shallow_root_state->inner.lock();
  // Slots are loaded before the walk so that none is missed; the store's lock is held until the
  // last visit returns.
  inner->load_all();
  const Configure config = Configure::make_default();
  inner->for_each_slot([&](ContainerIdx idx, ContainerWrapper& wrapper) {
    if (!(wrapper.container_type() == type)) return;
    if (auto decoded = wrapper.decode_state(WrapperDecodeContext{idx, &config, 0}); !decoded) {
      throw InternalFault("a shallow-root state should decode: " + decoded.error().display());
    }
    visit(idx, *wrapper.state());
  });
}

void index_shallow_root_maps(HistoryCache::Parts& parts) {
  visit_shallow_root_states(parts, ContainerType::kMap, [&](ContainerIdx idx, const ContainerState& state) {
    const MapState* map = state.map();
    if (map == nullptr) throw InternalFault("a shallow-root map state is no map");
    map->entries().for_each([&](const InternalString& key, const MapValue& entry) {
      const std::uint32_t index = parts.checkout_index->keys.register_key(key);
      // The record carries the value itself, so map_state_at needs no op from the log for it.
      parts.checkout_index->map_records.insert(MapHistoryRecord{idx, index, entry.lamp, entry.peer, entry.value});
    });
  });
}

// Each element at the shallow root gets records of its value and its
// position, under the ops that gave them: a later or concurrent move or set
// replayed beside the root then wins or loses as it would with full history.
void index_shallow_root_movable_lists(HistoryCache::Parts& parts) {
  visit_shallow_root_states(parts, ContainerType::kMovableList, [&](ContainerIdx, const ContainerState& state) {
    const MovableListState* list = state.movable_list();
    if (list == nullptr) throw InternalFault("a shallow-root movable list state is no movable list");
    list->for_each_position([&](const ListItem& item, const MovableListElement* element) {
      if (element == nullptr) return;
      // A value nothing assigned counts as given where the element stands.
      const IdLp assigned = element->value_id.peer == kPlaceholderPeer ? item.id.idlp() : element->value_id;
      parts.checkout_index->list_history.add_state_element(item.pointed_by->to_idlp(), item.id, assigned,
                                                           element->value);
    });
  });
}

// Each node at the shallow root becomes the op that last placed it, parents
// before children.
void index_shallow_root_trees(HistoryCache::Parts& parts) {
  visit_shallow_root_states(parts, ContainerType::kTree, [&](ContainerIdx idx, const ContainerState& state) {
    const TreeState* tree = state.tree();
    if (tree == nullptr) throw InternalFault("a shallow-root tree state is no tree");
    TreeOpHistory& history = HistoryCache::tree_history(parts, idx);
    std::vector<TreeParentId> parents{TreeParentId::root(), TreeParentId::deleted()};
    // Breadth first: the list grows while it is walked, so it is indexed by position, since
    // push_back may invalidate iterators. With node 1 under the root and node 2 under node 1, it
    // becomes root, deleted, 1, 2.
    for (std::size_t next = 0; next < parents.size(); ++next) {
      for (const TreeNodeEntry& node : tree->nodes_under(parents[next])) {
        parents.push_back(TreeParentId::node(node.id));
        TreeOp op;
        // Only direct children of the deleted parent become deletions; nodes below them are
        // recorded as created under their own parent.
        if (parents[next] == TreeParentId::deleted()) {
          op.action = TreeOp::Delete{node.id};
        } else {
          const std::optional<TreeID> parent =
              parents[next].is_node() ? std::optional<TreeID>(parents[next].node_id()) : std::nullopt;
          op.action = TreeOp::Create{node.id, parent, node.position};
        }
        history.insert(node.last_move, std::make_shared<const TreeOp>(std::move(op)));
      }
    }
  });
}

}  // namespace

// Indexes count up from 0 in order of first registration, matching places in keys_; a repeated key
// gets its earlier index.
std::uint32_t KeyRegister::register_key(const InternalString& key) {
  const auto [it, inserted] = index_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
  if (inserted) keys_.push_back(key);
  return it->second;
}

void HistoryCache::insert_by_new_change(Parts& parts, const Change& change) {
  // With neither index built there is nothing to keep up to date; a later build walks the stored
  // changes instead.
  if (!parts.checkout_index && !parts.tree_histories) return;
  route_change(parts, change, true, true);
}

void HistoryCache::ensure_history_caches(Parts& parts, const OpLog& oplog, bool fill_checkout_index) {
  if (!fill_checkout_index || parts.checkout_index) return;
  // The index must exist before the walk, because route_change passes over ops whose index is
  // absent.
  parts.checkout_index.emplace();
  oplog.change_store().visit_all_changes([&](const Change& change) { route_change(parts, change, true, false); });
  index_shallow_root_maps(parts);
  index_shallow_root_movable_lists(parts);
}

void HistoryCache::ensure_tree_histories(Parts& parts, const OpLog& oplog) {
  if (parts.tree_histories) return;
  parts.tree_histories.emplace();
  oplog.change_store().visit_all_changes([&](const Change& change) { route_change(parts, change, false, true); });
  index_shallow_root_trees(parts);
}

TreeOpHistory& HistoryCache::tree_history(Parts& parts, ContainerIdx container) {
  if (!parts.tree_histories) throw InternalFault("the history cache has no tree histories");
  std::unique_ptr<TreeOpHistory>& history = (*parts.tree_histories)[container];
  if (!history) history = std::make_unique<TreeOpHistory>();
  return *history;
}

// Walks the container's records from last to first, relying on their order by container, key,
// Lamport time and peer. The first visible record of a key is its newest write and decides it. If
// a key has writes at times 5 and 9 and vv lacks the second, 9 is passed over and 5 is taken. A
// deciding record without a value still yields an entry.
std::unordered_map<InternalString, MapValue> HistoryCache::map_state_at(const Parts& parts, const OpLog& oplog,
                                                                        ContainerIdx container,
                                                                        const VersionVector& vv) {
  if (!parts.checkout_index) throw InternalFault("the history cache has no checkout index");
  const CheckoutIndex& index = *parts.checkout_index;
  std::unordered_map<InternalString, MapValue> out;
  const auto first = index.map_records.lower_bound(MapHistoryRecord{container, 0, 0, 0, Counter{0}});
  // The smallest possible record of the next raw container index marks the end of this container's
  // range.
  auto it = index.map_records.lower_bound(
      MapHistoryRecord{ContainerIdx::from_raw(container.to_raw() + 1), 0, 0, 0, Counter{0}});
  std::optional<std::uint32_t> decided_key;
  while (it != first) {
    --it;
    const MapHistoryRecord& record = *it;
    if (decided_key == record.key_index) continue;
    std::optional<SorvValue> value;
    if (const auto* counter = std::get_if<Counter>(&record.source)) {
      // The version vector holds an exclusive end per peer: an entry of 7 includes counters 0 to 6
      // and leaves out 7.
      if (vv.get(record.peer) <= *counter) continue;
      const std::optional<StoredOperationRef> stored = oplog.change_store().get_operation_by_id(ID{record.peer, *counter});
      if (!stored) throw InternalFault("a map history record names an op the store does not hold");
      const MapSet* set = stored->op().content.map();
      if (set == nullptr) throw InternalFault("a map history record names an op that is no map set");
      value = set->value;
    } else {
      // Records from the shallow root get no version test; they count as visible whatever vv
      // holds.
      value = std::get<std::optional<SorvValue>>(record.source);
    }
    const InternalString* key = index.keys.key(record.key_index);
    if (key == nullptr) throw InternalFault("a map history record names an unknown key");
    decided_key = record.key_index;
    out.emplace(*key, MapValue{std::move(value), record.lamport, record.peer});
  }
  return out;
}

void HistoryCache::on_new_change(const Change& change) {
  auto parts = parts_.lock();
  insert_by_new_change(*parts, change);
}

void HistoryCache::on_import_rolled_back() {
  auto parts = parts_.lock();
  // Taken out before the reset, which would otherwise drop it. Both indexes go, since they may
  // list ops of the undone import, and the next ensure call builds them anew.
  std::shared_ptr<ShallowRootStore> root = std::move(parts->shallow_root_state);
  *parts = Parts{};
  parts->shallow_root_state = std::move(root);
}

}  // namespace velkor::docengine
