/*
 * Screens a name by form alone, without looking at any document.
 */
#include "docengine/doc/root_container_name.h"

#include "docengine/common/mergeable.h"

namespace velkor::docengine {

bool is_valid_root_container_name(std::string_view name) {
  if (name.empty() || name.starts_with(kMergeablePrefix)) return false;
  // The explicit length of 2 keeps the NUL in the searched set; a plain literal would end before
  // it.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace velkor::docengine
