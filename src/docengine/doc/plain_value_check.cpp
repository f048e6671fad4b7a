/*
 * Searches a value depth-first for a container and stops at the first one found, be it the value
 * itself or nested in lists and maps.
 */
#include "docengine/doc/plain_value_check.h"

#include <vector>

namespace velkor::docengine {

namespace {

SorvError container_value_error() {
  return SorvError::arg_err(
      "Cannot use a SorvValue::Container as a regular value. To create a child container, use "
      "insert_container/set_container, or ensure_mergeable_* on maps for mergeable children");
}

}  // namespace

std::expected<void, SorvError> ensure_not_container_value(const SorvValue& value) {
  // A scalar, the common case, needs no walk.
  if (value.get<ContainerID>() != nullptr) return std::unexpected(container_value_error());
  if (value.get<SorvListValue>() == nullptr && value.get<SorvMapValue>() == nullptr) return {};
  // Holds pointers into `value`, which must stay unchanged during the walk. For [1, [container]],
  // both elements are pushed, the inner list is popped first, and its container ends the walk
  // before 1 is looked at.
  std::vector<const SorvValue*> stack{&value};
  while (!stack.empty()) {
    const SorvValue* next = stack.back();
    stack.pop_back();
    if (next->get<ContainerID>() != nullptr) return std::unexpected(container_value_error());
    if (const auto* list = next->get<SorvListValue>()) {
      for (const SorvValue& element : list->values()) stack.push_back(&element);
    } else if (const auto* map = next->get<SorvMapValue>()) {
      for (const auto& entry : map->entries()) stack.push_back(&entry.second);
    }
  }
  return {};
}

}  // namespace velkor::docengine
