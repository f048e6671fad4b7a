/*
 * Both functions rest on the same Unicode trim, so a name is blank exactly when normalizing it
 * gives none: "  Team " becomes "Team".
 */
#include "group_mesh/group_name.h"

#include "platform/text/utf8.h"

namespace velkor::group_mesh {

bool is_blank_group_name(std::string_view name) { return platform::text::trim_unicode_whitespace(name).empty(); }

std::optional<std::string> normalize_group_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = platform::text::trim_unicode_whitespace(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace velkor::group_mesh
