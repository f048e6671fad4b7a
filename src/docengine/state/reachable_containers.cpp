// The containers still part of a document: everything reachable from the
// roots through container values, mergeable-child markers and tree node
// metadata, with each container's recorded parent checked on the way.
#include <fmt/format.h>

#include "docengine/arena/shared_arena.h"
#include "docengine/common/mergeable.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Upper bound on the estimated size of a reachable set that alive_containers() keeps between
// calls; a larger set is still returned, just not cached.
constexpr std::size_t kMaxAliveCacheBytes = 4'194'304;

std::string optional_id_text(const std::optional<ContainerID>& id) {
  return id ? "Some(" + id->debug_string() + ")" : "None";
}

// The node maps of a tree value hold "meta" and "children"; other shapes are
// not a tree value.
void push_tree_meta(const SorvValue& nodes, std::vector<ContainerID>& out) {
  // An explicit stack of node lists replaces recursion, so deep nesting costs heap and not call
  // stack. The pointers lead into `nodes`, which has to stay unchanged during the walk.
  std::vector<const SorvValue*> pending{&nodes};
  while (!pending.empty()) {
    const SorvValue* list = pending.back();
    pending.pop_back();
    const SorvListValue* items = list->get<SorvListValue>();
    if (items == nullptr) throw InternalFault("a tree value should be a list of nodes");
    for (const SorvValue& node : items->values()) {
      const SorvMapValue* map = node.get<SorvMapValue>();
      if (map == nullptr) throw InternalFault("a tree node value should be a map");
      const auto meta = map->entries().find("meta");
      const auto children = map->entries().find("children");
      // The short-circuit order matters: each iterator is compared with end() before it is
      // dereferenced, here and below the throw.
      if (meta == map->entries().end() || meta->second.get<ContainerID>() == nullptr ||
          children == map->entries().end()) {
        throw InternalFault("a tree node value should hold meta and children");
      }
      out.push_back(*meta->second.get<ContainerID>());
      pending.push_back(&children->second);
    }
  }
}

}  // namespace

std::vector<ContainerIdx> DocState::stored_root_containers() {
  // Has to run before the arena is asked for its roots, so that containers that exist only as
  // stored bytes can be among them.
  store_.inner().register_stored_containers();
  std::vector<ContainerIdx> roots;
  // Mergeable children are roots too: a stored one whose marker is gone is
  // still part of the document.
  for (ContainerIdx root : arena_->root_containers()) {
    if (store_.contains_idx(root)) roots.push_back(root);
  }
  return roots;
}

// Compares the parent the walk came through with two records: the one in the container's stored
// bytes and the one in the arena. `stored` has three states: an empty outer optional means there
// is nothing to compare, an empty inner one means the bytes name no parent, otherwise it holds the
// parent's id. A null `expected` means a root. Can write to the arena, see the Unknown case.
std::expected<void, SorvError> DocState::check_container_parent(
    ContainerIdx idx, std::optional<ContainerIdx> expected, const std::optional<std::optional<ContainerID>>& stored) {
  const std::optional<ContainerID> expected_id = expected ? arena_->idx_to_id(*expected) : std::nullopt;
  const std::optional<ContainerID> self = arena_->idx_to_id(idx);
  const std::string self_text = self ? self->debug_string() : idx.debug_string();
  if (stored && !(*stored == expected_id)) {
    return std::unexpected(SorvError::decode_error(
        fmt::format("container {} expects parent {}, but its snapshot state encodes parent {}", self_text,
                    optional_id_text(expected_id), optional_id_text(*stored))));
  }
  const SharedArena::ParentLookup registered = arena_->find_parent(idx);
  switch (registered.kind) {
    case SharedArena::ParentLookup::Kind::Unknown:
      // The arena has no record yet, so the walk's own finding is recorded, including "no parent"
      // for a root.
      arena_->set_parent(idx, expected);
      return {};
    case SharedArena::ParentLookup::Kind::None:
      // The arena says root: that agrees only with an expected root. A `break` from this switch
      // leads to the mismatch error below.
      if (!expected) return {};
      break;
    case SharedArena::ParentLookup::Kind::Parent:
      if (expected && *expected == registered.parent) return {};
      break;
  }
  const std::optional<ContainerID> registered_id = registered.kind == SharedArena::ParentLookup::Kind::Parent
                                                       ? arena_->idx_to_id(registered.parent)
                                                       : std::nullopt;
  return std::unexpected(SorvError::decode_error(
      fmt::format("container {} expects parent {}, but its registered parent is {}", self_text,
                  optional_id_text(expected_id), optional_id_text(registered_id))));
}

// Depth-first walk from `roots` that returns every index visited, or the first error. Each stack
// item carries the container it was found in, which becomes the expected parent in
// check_container_parent(). The walk registers ids and parents in the arena as it goes, and those
// stay registered when it fails.
std::expected<std::unordered_set<ContainerIdx>, SorvError> DocState::reachable_containers(
    const std::vector<ContainerIdx>& roots) {
  struct Item {
    ContainerIdx idx;
    std::optional<ContainerIdx> parent;
  };
  std::vector<Item> stack;
  for (ContainerIdx root : roots) {
    std::optional<ContainerIdx> parent;
    const std::optional<ContainerID> id = arena_->idx_to_id(root);
    // A mergeable child listed as a root still has a logical parent, the map its id names.
    // Expecting no parent here would clash with a parent recorded when the same child is reached
    // through that map's marker.
    if (id && id->is_mergeable_child()) {
      if (std::optional<ContainerID> map = id->mergeable_parent()) {
        auto registered = arena_->register_container(*map);
        if (!registered) return std::unexpected(registered.error());
        parent = *registered;
      }
    }
    stack.push_back(Item{root, parent});
  }
  std::unordered_set<ContainerIdx> visited;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    // A mergeable child can arrive both as a root and through its map; the second arrival is
    // dropped here. This also ends the walk when containers refer back to each other.
    if (!visited.insert(item.idx).second) continue;
    std::optional<std::optional<ContainerID>> stored_parent;
    std::optional<SorvValue> value;
    if (const ContainerWrapper* held = store_.inner().get(item.idx); held != nullptr && held->matches(item.idx)) {
      // Once the wrapper holds a decoded state, the outer optional stays empty and the stored
      // parent is not compared. Otherwise parent() is wrapped as a present value, even when it is
      // null.
      stored_parent = held->state() ? std::optional<std::optional<ContainerID>>() : held->parent();
      auto read = held->get_value_readonly(store_.decode_context(item.idx));
      if (!read) return std::unexpected(read.error());
      value = std::move(*read);
    } else if (std::optional<ContainerWrapper> parsed = store_.inner().parse_stored(item.idx)) {
      // Parsed into a local wrapper that is dropped after this step. Assigning the inner optional
      // makes the outer one present, so a stored "no parent" is compared too.
      stored_parent = parsed->parent();
      auto read = parsed->get_value(store_.decode_context(item.idx));
      if (!read) return std::unexpected(read.error());
      value = std::move(*read);
    }
    if (auto checked = check_container_parent(item.idx, item.parent, stored_parent); !checked) {
      return std::unexpected(checked.error());
    }
    // Neither held nor stored: the container remains in the result but has no children to follow.
    if (!value) continue;
    std::vector<ContainerID> children;
    if (item.idx.get_type() == ContainerType::kTree) {
      push_tree_meta(*value, children);
    } else if (const SorvListValue* list = value->get<SorvListValue>()) {
      for (const SorvValue& element : list->values()) {
        if (const ContainerID* child = element.get<ContainerID>()) children.push_back(*child);
      }
    } else if (const SorvMapValue* map = value->get<SorvMapValue>()) {
      // Needed to derive the ids of mergeable children, which are built from this map's id, the
      // key and the marked type.
      const std::optional<ContainerID> self = arena_->idx_to_id(item.idx);
      for (const auto& [key, entry] : map->entries()) {
        if (const ContainerID* child = entry.get<ContainerID>()) {
          children.push_back(*child);
        } else if (self) {
          // An entry that is no container id may still be a marker standing for a mergeable child;
          // ordinary values give no type and are passed over.
          if (auto type = mergeable_marker_container_type(*self, key, entry)) {
            children.push_back(mergeable_child_id(*self, key, *type));
          }
        }
      }
    } else if (value->get<ContainerID>() != nullptr) {
      throw InternalFault("a container's value should not be a bare container");
    }
    for (const ContainerID& child : children) {
      // Children found in values may be new to the arena, and the walk works on indexes, so each
      // is registered before it is pushed.
      auto child_idx = arena_->register_container(child);
      if (!child_idx) return std::unexpected(child_idx.error());
      stack.push_back(Item{*child_idx, item.idx});
    }
  }
  return visited;
}

// Returns the reachable set, from the cache when possible, and makes sure that each reached
// container with a known id has an entry in the store. The set is shared and const, so a caller's
// copy outlives a later cache reset.
std::expected<std::shared_ptr<const std::unordered_set<ContainerIdx>>, SorvError> DocState::alive_containers() {
  std::vector<ContainerIdx> roots = stored_root_containers();
  // Frontiers alone are not enough: the stored roots may differ at the same version. Inside a
  // transaction the cache is neither read nor filled.
  if (!in_txn_ && alive_cache_ && alive_cache_->frontiers == frontiers_ && alive_cache_->roots == roots) {
    return alive_cache_->alive;
  }
  // Dropped before the walk, so an error on the way leaves no old result behind.
  alive_cache_.reset();
  auto reached = reachable_containers(roots);
  if (!reached) return std::unexpected(reached.error());
  for (ContainerIdx idx : *reached) {
    const std::optional<ContainerID> id = arena_->idx_to_id(idx);
    if (id && !store_.contains_id(*id)) {
      if (auto ensured = store_.ensure_container_state(*id); !ensured) return std::unexpected(ensured.error());
    }
  }
  auto alive = std::make_shared<const std::unordered_set<ContainerIdx>>(std::move(*reached));
  // A rough byte count, taken while `roots` is still intact because the next line moves it. With
  // 1,000 containers, 1,200 buckets and 5 roots it gives 14,400 + 12,000 + 20 = 26,420, well under
  // the limit.
  const std::size_t estimate = 12 * alive->bucket_count() + 12 * alive->size() + 4 * roots.size();
  if (!in_txn_ && estimate <= kMaxAliveCacheBytes) alive_cache_ = AliveCache{frontiers_, std::move(roots), alive};
  return alive;
}

}  // namespace velkor::docengine
