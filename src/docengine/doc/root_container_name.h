// Which names a root container may have. Pure function.
#pragma once

#include <string_view>

namespace velkor::docengine {

// Not empty, no "/" or NUL, and not in the form of a mergeable child's
// name (those are made by the engine, never by a caller).
bool is_valid_root_container_name(std::string_view name);

}  // namespace velkor::docengine
