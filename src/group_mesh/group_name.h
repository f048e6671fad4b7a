// The rule for group names: Unicode white space around a name does not
// count, and a name of white space alone is no name. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::group_mesh {

// Whether nothing is left once the white space at both ends is trimmed.
bool is_blank_group_name(std::string_view name);
// The name trimmed at both ends; none for no name or a blank one.
std::optional<std::string> normalize_group_name(const std::optional<std::string>& name);

}  // namespace velkor::group_mesh
