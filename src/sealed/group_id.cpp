/*
 * Both factories run one shared check before constructing anything, so the id they return holds
 * text that passed it whole, and the first failing rule ends the check with its error.
 */
#include "sealed/group_id.h"

#include <fmt/format.h>

#include "core/path_component.h"

namespace velkor::sealed {

namespace {

std::expected<void, SealedError> check_group_id(std::string_view text) {
  if (text.empty()) return std::unexpected(SealedError::invalid_group_id("Group ID cannot be empty"));
  if (text.size() > kMaxGroupIdBytes) {
    return std::unexpected(SealedError::invalid_group_id(
        fmt::format("Group ID length {} exceeds maximum {}", text.size(), kMaxGroupIdBytes)));
  }
  // A colon at the end still leaves a piece to check: "a:" gives "a", then start = 2, the text's
  // size, where substr yields an empty piece instead of throwing.
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view piece = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (auto checked = core::validate_path_component(piece, "Group ID segment"); !checked) {
      return std::unexpected(SealedError::invalid_group_id(checked.error().display()));
    }
    if (colon == std::string_view::npos) return {};
    start = colon + 1;
  }
}

}  // namespace

std::expected<GroupId, SealedError> GroupId::create(std::string_view text) {
  if (auto checked = check_group_id(text); !checked) return std::unexpected(std::move(checked.error()));
  return GroupId(std::string(text));
}

std::expected<GroupId, SealedError> GroupId::from_string(std::string text) {
  // The check only views the text, so moving it is left until after the check has passed.
  if (auto checked = check_group_id(text); !checked) return std::unexpected(std::move(checked.error()));
  return GroupId(std::move(text));
}

}  // namespace velkor::sealed
