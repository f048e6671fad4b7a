// Mergeable child containers: names derived from a parent map and a key,
// their validation and split, and child markers. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "docengine/common/container_id.h"
#include "docengine/common/sorv_value.h"

namespace velkor::docengine {

// U+1F91D and ':' that start every mergeable child name.
inline constexpr std::string_view kMergeablePrefix = "\xF0\x9F\xA4\x9D:";

// Digits 0-9a-z, most significant first, "0" for zero.
void push_base36(std::string& out, std::uint64_t value);
// '>' → "\>", '\' → "\\", '/' → "\s", NUL → "\0".
void escape_mergeable_key(std::string& out, std::string_view key);
// The inverse; nothing for a dangling or unknown escape or a raw '/' or NUL.
std::optional<std::string> unescape_mergeable_key(std::string_view text);

// The child of `parent` (a Map; anything else is an InternalFault) under
// `key`, of type `child_type`.
ContainerID mergeable_child_id(const ContainerID& parent, std::string_view key, ContainerType child_type);
// Checks a name after its prefix.
bool mergeable_name_is_valid(std::string_view name);
// The parent map and the unescaped key of a mergeable child id.
std::optional<std::pair<ContainerID, std::string>> mergeable_parent_and_key(const ContainerID& id);

// The three checksum bytes of the marker for (parent, key, child type).
std::array<std::uint8_t, 3> mergeable_marker_bytes(const ContainerID& parent, std::string_view key,
                                                   ContainerType child_type);
// The child type when `value` is a valid marker for exactly this parent and key.
std::optional<ContainerType> mergeable_marker_container_type(const ContainerID& parent, std::string_view key,
                                                             const SorvValue& value);

}  // namespace velkor::docengine
