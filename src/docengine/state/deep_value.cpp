// The value of a whole document and of one container with every nested
// container replaced by its own value. The walk keeps its own stack: nesting
// depth comes from peers.
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "docengine/arena/shared_arena.h"
#include "docengine/common/mergeable.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Where a nested container's deep value goes in its parent's value.
struct ChildSlot {
  std::string key;        // map entries
  std::size_t index = 0;  // list elements
  ContainerIdx child;
};

// Values without elements to count, such as numbers, booleans and null, are not empty.
bool value_has_no_elements(const SorvValue& value) {
  if (const auto* text = value.get<SorvStringValue>()) return text->str().empty();
  if (const auto* list = value.get<SorvListValue>()) return list->values().empty();
  if (const auto* map = value.get<SorvMapValue>()) return map->entries().empty();
  if (const auto* bytes = value.get<SorvBinaryValue>()) return bytes->bytes().empty();
  return false;
}

// The metadata maps of every node of a tree value, nested ones too.
std::vector<ContainerID> tree_value_metas(const SorvValue& value) {
  std::vector<ContainerID> out;
  // A work list instead of recursion, holding pointers into the value, which must stay unchanged
  // during the walk. The last list pushed is taken first, so the ids do not come out in the order
  // of the nodes.
  std::vector<const SorvValue*> lists{&value};
  while (!lists.empty()) {
    const SorvListValue* list = lists.back()->get<SorvListValue>();
    lists.pop_back();
    if (list == nullptr) continue;
    for (const SorvValue& node : list->values()) {
      const SorvMapValue* map = node.get<SorvMapValue>();
      if (map == nullptr) continue;
      const auto meta = map->entries().find("meta");
      if (meta != map->entries().end()) {
        // A "meta" entry that holds something other than a container id is skipped.
        if (const auto* id = meta->second.get<ContainerID>()) out.push_back(*id);
      }
      const auto children = map->entries().find("children");
      if (children != map->entries().end()) lists.push_back(&children->second);
    }
  }
  return out;
}

// An unknown type is not empty whatever its value. A counter is empty only when the caller asks
// for that and its total is zero.
bool counts_as_empty(ContainerType type, const SorvValue& value, bool zero_counter_is_empty) {
  if (type.is_unknown()) return false;
  if (type == ContainerType::kCounter) {
    const double* number = value.get<double>();
    return zero_counter_is_empty && number != nullptr && *number == 0.0;
  }
  return value_has_no_elements(value);
}

// Roots of one name and different kinds compete for the name. A non-empty
// root beats an empty one; otherwise the kind that comes first in the type
// order wins. The choice depends only on the history, never on the order in
// which a replica met the roots, so every replica shows the same value.
bool wins_name(bool empty, ContainerType type, bool held_empty, ContainerType held_type) {
  // A text with content beats an empty map of the same name, whichever of the two is held.
  if (empty != held_empty) return !empty;
  const auto rank = [](ContainerType t) {
    return std::pair{t.kind_index(), t.unknown_code()};
  };
  // Equal ranks return false, so the root already held stays.
  return rank(type) < rank(held_type);
}

}  // namespace

// Null covers three cases: no decoded state, a container that is not a map, and a key without an
// entry. A non-null result must not be used after the map state changes.
const MapValue* DocState::map_entry(ContainerIdx map, const InternalString& key) {
  const ContainerState* loaded = store_.decoded_state(map);
  if (loaded == nullptr) return nullptr;
  const MapState* state = loaded->map();
  return state != nullptr ? state->get(key) : nullptr;
}

SorvValue DocState::container_plain_value(ContainerIdx idx) {
  const ContainerWrapper* wrapper = store_.inner().get(idx);
  // If the wrapper stored under this index is of another type, its value is passed over and the
  // default for the type of idx is returned.
  if (wrapper == nullptr || wrapper->matches(idx)) {
    if (std::optional<SorvValue> value = store_.get_value(idx)) return std::move(*value);
  }
  const ContainerType type = idx.get_type();
  if (type.is_unknown()) return SorvValue::null();
  return container_default_value(type);
}

bool DocState::is_container_value_empty(ContainerIdx idx) {
  // A counter at zero is not empty here, so in the choice between roots of one name it counts as
  // having content.
  return counts_as_empty(idx.get_type(), container_plain_value(idx), false);
}

std::vector<ContainerIdx> DocState::root_containers_for_value() {
  std::vector<ContainerIdx> order;
  std::unordered_map<InternalString, std::pair<std::size_t, bool>> by_name;  // name -> (slot, empty)
  // Must come before the roots are listed, so that containers registered by this call can be among
  // them.
  store_.inner().register_stored_containers();
  for (ContainerIdx root : arena_->top_level_roots()) {
    // The arena can know a root for which the store has nothing; such a root does not compete for
    // its name.
    if (store_.inner().get(root) == nullptr && !store_.contains_idx(root)) continue;
    const std::optional<ContainerID> id = arena_->idx_to_id(root);
    if (!id || !id->is_root()) continue;
    const bool empty = is_container_value_empty(root);
    // order.size() is the slot the root will get if its name is new. A later winner takes over the
    // slot of the loser: if "a" holds slot 0 and "b" slot 1, a better "a" replaces slot 0 and the
    // slot of "b" stays right.
    auto [it, inserted] = by_name.try_emplace(id->name(), order.size(), empty);
    if (inserted) {
      order.push_back(root);
    } else if (wins_name(empty, root.get_type(), it->second.second, order[it->second.first].get_type())) {
      order[it->second.first] = root;
      // The flag must follow the new holder, since the next root of this name is compared with it.
      it->second.second = empty;
    }
  }
  return order;
}

// open pushes a frame with the plain value and the list of child slots. The loop opens one child
// at a time; when a frame has none left, it writes the finished values in and passes the result to
// the frame below.
SorvValue DocState::get_container_deep_value(ContainerIdx idx) {
  // Post-order over an explicit stack: a frame's children are finished
  // before the frame writes them into its private copy of the payload.
  struct Frame {
    ContainerIdx idx;
    SorvValue value;
    std::vector<ChildSlot> children;
    // done[i] belongs to children[i]. Whenever a frame is on top of the stack, done holds exactly
    // next values.
    std::size_t next = 0;
    std::vector<SorvValue> done;
    std::vector<ContainerID> tree_metas;  // a tree's node metadata, one per child slot
  };
  // Holds the containers now on the stack, not all those visited: one reached through two separate
  // branches is expanded both times.
  std::unordered_set<ContainerIdx> on_path;
  std::vector<Frame> stack;
  const auto open = [&](ContainerIdx container) {
    Frame frame{container, container_plain_value(container), {}, 0, {}, {}};
    if (container.get_type() == ContainerType::kTree) {
      for (ContainerID& meta : tree_value_metas(frame.value)) {
        // A metadata map that cannot be registered gets no slot in either list, which keeps
        // children and tree_metas aligned. Its node ends up with Null metadata.
        if (auto child_idx = arena_->register_container(meta)) {
          frame.children.push_back({{}, frame.tree_metas.size(), *child_idx});
          frame.tree_metas.push_back(std::move(meta));
        }
      }
    } else if (const auto* list = frame.value.get<SorvListValue>()) {
      for (std::size_t i = 0; i < list->values().size(); ++i) {
        if (const auto* child = list->values()[i].get<ContainerID>()) {
          // An element that cannot be registered gets no slot and stays in the result as a
          // container id.
          if (auto child_idx = arena_->register_container(*child)) frame.children.push_back({{}, i, *child_idx});
        }
      }
    } else if (const auto* map = frame.value.get<SorvMapValue>()) {
      const std::optional<ContainerID> self = arena_->idx_to_id(container);
      for (const auto& [key, value] : map->entries()) {
        std::optional<ContainerID> child;
        if (const auto* held = value.get<ContainerID>()) {
          // A map can also refer to a child by a binary marker. The child's id is then derived
          // from the map's own id, the key and the type in the marker, so this needs the map's id
          // from the arena.
          child = *held;
        } else if (self && value.kind() == SorvValue::Kind::Binary) {
          if (auto type = mergeable_marker_container_type(*self, key, value)) {
            child = mergeable_child_id(*self, key, *type);
          }
        }
        if (!child) continue;
        if (auto child_idx = arena_->register_container(*child)) frame.children.push_back({key, 0, *child_idx});
      }
    }
    on_path.insert(container);
    stack.push_back(std::move(frame));
  };
  open(idx);
  SorvValue finished;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const ContainerIdx child = top.children[top.next].child;
      if (on_path.contains(child)) {
        // A container nested in itself (peer data): its inner copy is Null.
        top.done.push_back(SorvValue::null());
        ++top.next;
        continue;
      }
      // Advanced before open, which may reallocate the stack and leave top dangling. For the same
      // reason the loop restarts right after the call.
      ++top.next;
      open(child);
      continue;
    }
    SorvValue value = std::move(top.value);
    if (!top.tree_metas.empty()) {
      std::unordered_map<ContainerID, SorvValue> deep;
      for (std::size_t i = 0; i < top.children.size(); ++i) deep.emplace(top.tree_metas[i], std::move(top.done[i]));
      value = TreeState::resolve_meta(value, [&](const ContainerID& id) {
        const auto it = deep.find(id);
        return it != deep.end() ? it->second : SorvValue::null();
      });
    } else if (!top.children.empty()) {
      if (const auto* list = value.get<SorvListValue>()) {
        std::vector<SorvValue> copy = list->values();
        // For [1, A, 2, B] the slots have indexes 1 and 3, so done[0] replaces A and done[1]
        // replaces B while the plain elements stay.
        for (std::size_t i = 0; i < top.children.size(); ++i) copy[top.children[i].index] = std::move(top.done[i]);
        value = SorvValue::list(std::move(copy));
      } else if (const auto* map = value.get<SorvMapValue>()) {
        SorvMap copy = map->entries();
        for (std::size_t i = 0; i < top.children.size(); ++i) copy[top.children[i].key] = std::move(top.done[i]);
        value = SorvValue::map(std::move(copy));
      }
    }
    // Erased before the pop because top refers to the frame being removed. From here on a sibling
    // branch may expand this container again.
    on_path.erase(top.idx);
    stack.pop_back();
    if (stack.empty()) {
      finished = std::move(value);
    } else {
      stack.back().done.push_back(std::move(value));
    }
  }
  return finished;
}

SorvValue DocState::get_deep_value() {
  const std::vector<ContainerIdx> roots = root_containers_for_value();
  // Held until the function returns, so the set stays the same for all roots of one result.
  auto hidden = config_.root_id_set->lock();
  const bool omit_empty = config_.omit_empty_roots->load(std::memory_order_acquire);
  SorvMap out;
  for (ContainerIdx root : roots) {
    const std::optional<ContainerID> id = arena_->idx_to_id(root);
    if (!id || !id->is_root()) throw InternalFault("a root container of the value is not a root");
    SorvValue value = get_container_deep_value(root);
    const ContainerType type = id->container_type();
    // The two filters treat counters differently: a counter at zero survives omit_empty but is
    // dropped when its root is in the hidden set. A hidden root that has content is still shown.
    if (omit_empty && type != ContainerType::kCounter && counts_as_empty(type, value, false)) continue;
    if (!hidden->empty() && hidden->contains(*id) && counts_as_empty(type, value, true)) continue;
    // Names cannot collide here, because root_containers_for_value keeps one root for each name.
    out.emplace(std::string(id->name().as_str()), std::move(value));
  }
  return SorvValue::map(std::move(out));
}

}  // namespace velkor::docengine
