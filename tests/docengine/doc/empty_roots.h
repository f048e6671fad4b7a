// A document value without its empty roots, for comparing replicas and
// event shadows.
#pragma once

#include <string>

#include "docengine/common/sorv_value.h"

namespace velkor::docengine::testing {

// Root containers are listed once they exist in the store: a checkout back
// to before a root's first edit shows it empty rather than absent, and a
// replica built from one import never holds a root whose diffs were empty.
inline SorvValue non_empty_roots(const SorvValue& value) {
  SorvMap roots;
  for (const auto& [name, v] : value.get<SorvMapValue>()->entries()) {
    const auto* list = v.get<SorvListValue>();
    const auto* map = v.get<SorvMapValue>();
    const auto* text = v.get<SorvStringValue>();
    const auto* counter = v.get<double>();
    if ((list != nullptr && list->values().empty()) || (map != nullptr && map->entries().empty()) ||
        (text != nullptr && text->str().empty()) || (counter != nullptr && *counter == 0)) {
      continue;
    }
    roots.emplace(name, v);
  }
  return SorvValue::map(std::move(roots));
}

inline std::string without_empty_roots(const SorvValue& value) { return non_empty_roots(value).to_json(); }

}  // namespace velkor::docengine::testing
