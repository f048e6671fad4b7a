// Where containers sit: child indexes, paths from a root, existence,
// attachment and the dead-containers cache. Walks are iterative: nesting
// depth comes from peers.
#include <string>

#include "docengine/arena/shared_arena.h"
#include "docengine/common/mergeable.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kStateLogTarget = "sorv_internal::state";

// For indexes that must already be registered: a missing id is an InternalFault, not an ordinary
// "not found".
ContainerID id_of(const SharedArena& arena, ContainerIdx idx) {
  std::optional<ContainerID> id = arena.idx_to_id(idx);
  if (!id) throw InternalFault("a container index without an id in the arena: " + idx.debug_string());
  return std::move(*id);
}

}  // namespace

// Gives the key, position or node under which `parent` holds `child` at present, or none when it
// does not. A mergeable child is checked against the parent's map entry; any other child is
// searched for in the parent's decoded state.
std::optional<PathIndex> DocState::get_child_index(ContainerIdx parent, const ContainerID& child) {
  if (child.is_mergeable_child()) {
    // A mergeable child's id itself names its parent and key, so the claim is verified instead of
    // searched for: the parent must be a map with exactly that id, and the entry under the key
    // must be a marker.
    const auto parsed = mergeable_parent_and_key(child);
    if (!parsed) return std::nullopt;
    if (parent.get_type() != ContainerType::kMap) return std::nullopt;
    const std::optional<ContainerID> parent_id = arena_->idx_to_id(parent);
    if (!parent_id || !(*parent_id == parsed->first)) return std::nullopt;
    const InternalString key(parsed->second);
    const MapValue* entry = map_entry(parent, key);
    if (entry == nullptr || !entry->value) return std::nullopt;
    const std::optional<ContainerType> marked = mergeable_marker_container_type(*parent_id, key.as_str(), *entry->value);
    // The marker must also name the child's container type; a marker of another type under the
    // same key stands for a different child.
    if (!marked || !(*marked == child.container_type())) return std::nullopt;
    return PathIndex::key(key);
  }
  const ContainerState* loaded = store_.decoded_state(parent);
  if (loaded == nullptr) return std::nullopt;
  const ContainerState& state = *loaded;
  if (const MapState* map = state.map()) {
    if (const InternalString* key = map->get_child_key(child)) return PathIndex::key(*key);
  }
  if (const ListState* list = state.list()) {
    if (auto index = list->index_of_child(child)) return PathIndex::seq(*index);
  }
  if (const MovableListState* movable = state.movable_list()) {
    if (auto index = movable->index_of_child(child)) return PathIndex::seq(*index);
  }
  if (const TreeState* tree = state.tree()) {
    if (auto node = tree->index_of_child(child)) return PathIndex::node(*node);
  }
  return std::nullopt;
}

// Climbs the arena's parent links from `idx`, collecting child before parent, and reverses the
// result at the end so that it starts at the root. Each link is confirmed through get_child_index,
// which also supplies the path step. For a list under key "b" of root map "a", the steps are "a",
// then "b".
std::optional<ContainerPath> DocState::get_path(ContainerIdx idx) {
  ContainerPath path;
  ContainerIdx current = idx;
  for (;;) {
    ContainerID id = id_of(*arena_, current);
    const SharedArena::ParentLookup parent = arena_->find_parent(current);
    if (parent.kind == SharedArena::ParentLookup::Kind::Parent) {
      std::optional<PathIndex> index = get_child_index(parent.parent, id);
      if (!index) {
        platform::log::warn(kStateLogTarget, "Missing in parent's children");
        return std::nullopt;
      }
      path.emplace_back(std::move(id), std::move(*index));
      current = parent.parent;
      // A cycle of parent links (from peer data) is no path.
      if (path.size() > kMaxNestingDepth) return std::nullopt;
      continue;
    }
    // The climb has run out of parents, and only a plain root may end a path. Mergeable children
    // are tested for explicitly, because their ids can also count as root ids and would otherwise
    // be accepted below.
    if (id.is_mergeable_child()) {
      platform::log::info(kStateLogTarget, "Missing parent - mergeable container is inactive",
                          {platform::log::field("id", id.to_string())});
      return std::nullopt;
    }
    if (id.is_normal()) {
      platform::log::info(kStateLogTarget, "Missing parent - container is deleted",
                          {platform::log::field("id", id.to_string())});
      return std::nullopt;
    }
    InternalString name = id.name();
    path.emplace_back(std::move(id), PathIndex::key(std::move(name)));
    break;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// True when an unbroken chain of parents, each still holding its child, leads from the container
// to a plain root. Plain roots are attached by definition, whether or not they have any state.
bool DocState::is_container_attached(const ContainerID& id) {
  if (id.is_root() && !id.is_mergeable_child()) return true;
  std::optional<ContainerIdx> idx = arena_->id_to_idx(id);
  if (!idx) {
    // container_exists is false for a normal id without an index, so it is mergeable children that
    // go on to be registered here.
    if (!id.is_mergeable_child() && !container_exists(id)) return false;
    auto registered = arena_->register_container(id);
    if (!registered) return false;
    idx = *registered;
  }
  ContainerIdx current = *idx;
  // The bound ends a cycle of parent links, which then counts as not attached.
  for (std::size_t steps = 0; steps <= kMaxNestingDepth; ++steps) {
    const ContainerID current_id = id_of(*arena_, current);
    const SharedArena::ParentLookup parent = arena_->find_parent(current);
    if (parent.kind != SharedArena::ParentLookup::Kind::Parent) {
      return current_id.is_root() && !current_id.is_mergeable_child();
    }
    if (!container_has_parent_entry(parent.parent, current_id)) return false;
    current = parent.parent;
  }
  return false;
}

bool DocState::container_exists(const ContainerID& id) {
  if (id.is_root() && !id.is_mergeable_child()) return true;
  const std::optional<ContainerIdx> idx = arena_->id_to_idx(id);
  const bool in_store = idx.has_value() && store_.contains_idx(*idx);
  // A normal container can exist without being attached: no parent is asked here whether it still
  // holds it.
  if (id.is_normal()) return in_store || (idx.has_value() && arena_->get_depth(*idx) != 0);
  // This does not recurse endlessly: only mergeable children get here, and is_container_attached
  // calls back only for ids that are not mergeable.
  return in_store || is_container_attached(id);
}

// Climbs towards the root and reports the container deleted once a parent no longer holds the
// child, or when the chain ends at anything but a plain root. The outcome applies to every
// container passed on the way, so one walk updates the cache for all of them.
bool DocState::is_deleted(ContainerIdx idx) {
  // Only deleted containers are entered in the cache, so finding the index is already the answer.
  if (!dead_containers_cache_.empty() && dead_containers_cache_.contains(idx)) return true;
  // Every local edit asks; most edit a root, which no op can delete.
  if (arena_->is_plain_root_idx(idx)) return false;
  std::vector<ContainerIdx> visited{idx};
  bool saw_mergeable = false;
  bool deleted = false;
  ContainerIdx current = idx;
  for (;;) {
    const ContainerID id = id_of(*arena_, current);
    if (id.is_mergeable_child()) saw_mergeable = true;
    const SharedArena::ParentLookup parent = arena_->find_parent(current);
    if (parent.kind != SharedArena::ParentLookup::Kind::Parent) {
      deleted = id.is_normal() || id.is_mergeable_child();
      break;
    }
    // The parent that fails this test is not yet in `visited`, so a parent that is itself alive is
    // not recorded as dead along with its former child.
    if (!container_has_parent_entry(parent.parent, id)) {
      deleted = true;
      break;
    }
    // A cycle of parent links (from peer data) never reaches a root.
    if (visited.size() > kMaxNestingDepth) {
      deleted = true;
      break;
    }
    visited.push_back(parent.parent);
    current = parent.parent;
  }
  // A deletion found on a walk through a mergeable child is not cached: its id depends only on
  // parent and key, so writing the marker again makes the same container live.
  if (deleted && !saw_mergeable) {
    for (ContainerIdx dead : visited) dead_containers_cache_.insert_or_assign(dead, true);
  } else if (!deleted) {
    // Ancestors may still be listed as dead from an earlier walk; reaching a root proves them
    // alive, so their entries are dropped.
    for (ContainerIdx alive : visited) dead_containers_cache_.erase(alive);
  }
  return deleted;
}

}  // namespace velkor::docengine
