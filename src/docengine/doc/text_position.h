// Position conversion in a plain text between the index kinds, for texts
// read as values rather than through a loaded text state. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "docengine/container/richtext/richtext_btree.h"

namespace velkor::docengine {

// The Unicode position of position `pos` of `kind` in valid UTF-8 `text`.
// A position inside a character counts the characters before it. Nothing
// past the end, and nothing for entity positions (a plain text has no
// style anchors to count).
std::optional<std::uint64_t> text_index_to_unicode(std::string_view text, std::uint64_t pos, IndexKind kind);

// The position of `kind` at Unicode position `pos`; nothing past the end or
// for entity positions.
std::optional<std::uint64_t> unicode_to_text_index(std::string_view text, std::uint64_t pos, IndexKind kind);

}  // namespace velkor::docengine
