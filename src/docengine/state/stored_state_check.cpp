#include "docengine/state/stored_state_check.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "docengine/state/container_store.h"
#include "docengine/state/container_wrapper.h"

namespace velkor::docengine {

namespace {

SorvError stored_failure(const ContainerID& id, const std::string& why) {
  return SorvError::decode_error(fmt::format("stored state of {} is invalid: {}", id.to_string(), why));
}

}  // namespace

std::expected<void, SorvError> check_stored_states(const KvWrapper& kv, const Configure& config) {
  std::unordered_map<ContainerID, std::optional<ContainerID>> parents;
  std::uint64_t invisible = 0;
  for (auto& [key, value] : kv.scan_all()) {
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
    if (auto decoded = wrapper->decode_state(WrapperDecodeContext{idx, &config, 0}); !decoded) {
      return std::unexpected(stored_failure(*id, decoded.error().display()));
    }
    if (const MovableListState* movable = wrapper->state()->movable_list()) {
      invisible += movable->list_len() - movable->len();
      if (invisible > kMaxInvisibleItemsPerImport) {
        return std::unexpected(stored_failure(*id, "the snapshot holds more than 1048576 invisible list items"));
      }
    }
    parents.emplace(std::move(*id), wrapper->parent());
  }
  // Parent chains among the stored entries must end: walk each once.
  std::unordered_set<ContainerID> finished;
  for (const auto& [start, first_parent] : parents) {
    std::unordered_set<ContainerID> on_path{start};
    std::optional<ContainerID> next = first_parent;
    while (next && !finished.contains(*next)) {
      if (!on_path.insert(*next).second) return std::unexpected(stored_failure(start, "its parents form a cycle"));
      const auto found = parents.find(*next);
      next = found != parents.end() ? found->second : std::nullopt;
    }
    finished.insert(on_path.begin(), on_path.end());
  }
  return {};
}

}  // namespace velkor::docengine
