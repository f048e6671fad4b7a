/*
 * Walks every entry of the store once, decoding each container into a temporary state and charging
 * what it holds to a budget shared by the whole scan. The decoder is handed what remains of that
 * budget, and the scan subtracts the actual use afterwards, so entries add up rather than each
 * getting a fresh allowance. Parent ids are collected on the way and checked for cycles only after
 * the scan, since a parent's entry may come later than its child's. The first failure ends the
 * check.
 */
#include "docengine/state/stored_state_check.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "docengine/state/container_store.h"
#include "docengine/state/container_wrapper.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

SorvError stored_failure(const ContainerID& id, const std::string& why) {
  return SorvError::decode_error(fmt::format("stored state of {} is invalid: {}", id.to_string(), why));
}

// The position bytes a decoded tree keeps: nodes placed from one arena row
// share its buffer.
std::size_t held_position_bytes(const TreeState& tree) {
  // Keyed by buffer address, not content: two nodes sharing one 10-byte buffer count 10, two
  // separate buffers with equal bytes count 20.
  std::unordered_set<const Bytes*> buffers;
  std::size_t total = 0;
  for (const TreeParentId& top : {TreeParentId::root(), TreeParentId::deleted()}) {
    for (const TreeNodeEntry& entry : tree.nodes_under(top)) {
      if (buffers.insert(&entry.position.bytes()).second) total += entry.position.bytes().size();
    }
  }
  return total;
}

}  // namespace

std::expected<void, SorvError> check_stored_states(const KvWrapper& kv, const Configure& config) {
  std::unordered_map<ContainerID, std::optional<ContainerID>> parents;
  StoredGrowthBudget left{kMaxInvisibleItemsPerImport, kMaxPositionBytesPerImport};
  for (auto& [key, value] : kv.scan_all()) {
    // This key holds frontiers and no container, so parsing it as a container id would be wrong.
    // The size test comes first because std::equal reads as many bytes from the second range as
    // the first one has.
    if (key.bytes().size() == kStateFrontiersKey.size() &&
        std::equal(key.bytes().begin(), key.bytes().end(), kStateFrontiersKey.begin())) {
      continue;
    }
    auto id = container_id_from_bytes(key.bytes());
    if (!id) return std::unexpected(id.error());
    auto wrapper = ContainerWrapper::from_bytes(std::move(value));
    if (!wrapper) return std::unexpected(stored_failure(*id, wrapper.error().display()));
    if (!(wrapper->container_type() == id->container_type())) {
      return std::unexpected(stored_failure(*id, "its bytes hold another container type"));
    }
    if (wrapper->parent() && *wrapper->parent() == *id) {
      return std::unexpected(stored_failure(*id, "it names itself as parent"));
    }
    // The index only labels the decoded state, which is dropped again.
    const ContainerIdx idx = ContainerIdx::from_parts(id->container_type(), 0);
    // The decoders refuse to build past what is left of the budget.
    if (auto decoded = wrapper->decode_state(WrapperDecodeContext{idx, &config, 0, &left}); !decoded) {
      return std::unexpected(stored_failure(*id, decoded.error().display()));
    }
    // list_len() counts the invisible items too, so the difference is their number: 12 items with
    // 9 visible charge 3.
    if (const MovableListState* movable = wrapper->state()->movable_list()) {
      const std::uint64_t invisible = movable->list_len() - movable->len();
      // The decoder was given this limit, so exceeding it is an internal fault, not bad input. The
      // test also keeps the unsigned subtraction below from wrapping.
      if (invisible > left.invisible_items) throw InternalFault("a movable list was built past its budget");
      left.invisible_items -= invisible;
    }
    if (const TreeState* tree = wrapper->state()->tree()) {
      const std::size_t held = held_position_bytes(*tree);
      if (held > left.position_bytes) throw InternalFault("a tree was built past its budget");
      left.position_bytes -= held;
    }
    parents.emplace(std::move(*id), wrapper->parent());
  }
  // Parent chains among the stored entries must end: walk each once.
  std::unordered_set<ContainerID> finished;
  for (const auto& [start, first_parent] : parents) {
    std::unordered_set<ContainerID> on_path{start};
    std::optional<ContainerID> next = first_parent;
    while (next && !finished.contains(*next)) {
      // Meeting an id already on this path means a loop: with A under B and B under A, starting at
      // A adds B and then fails on A.
      if (!on_path.insert(*next).second) return std::unexpected(stored_failure(start, "its parents form a cycle"));
      const auto found = parents.find(*next);
      // A parent without an entry of its own ends the chain.
      next = found != parents.end() ? found->second : std::nullopt;
    }
    // The whole path is known to end, so later walks stop on reaching it. After A, B, C were
    // walked from A, the walk from B stops at once at C.
    finished.insert(on_path.begin(), on_path.end());
  }
  return {};
}

}  // namespace velkor::docengine
