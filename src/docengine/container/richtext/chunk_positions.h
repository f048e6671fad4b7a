// Conversions between the units of positions inside one text chunk or anchor.
// Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "docengine/container/richtext/richtext_btree.h"
#include "docengine/richtext/text_chunk.h"

namespace velkor::docengine {

// The character index at a UTF-8 byte offset; Err with the index of the
// character the offset falls inside (or the character count past the end).
std::expected<std::uint32_t, std::uint32_t> utf8_to_unicode_index_in_chunk(const TextChunk& chunk,
                                                                           std::uint32_t offset);
// The same for a UTF-16 offset: Err inside a surrogate pair or past the end.
std::expected<std::uint32_t, std::uint32_t> utf16_to_unicode_index_in_chunk(const TextChunk& chunk,
                                                                            std::uint32_t offset);

// The first `n` characters of the element counted in `kind`.
// REQUIRES: n <= the element's character length (1 for an anchor).
std::uint32_t chunk_offset_in_kind(IndexKind kind, const RichtextStateChunk& elem, std::uint32_t n);

// The character offset at an offset counted in `kind` inside the element;
// none when it falls inside a character or outside the element.
std::optional<std::uint32_t> kind_offset_to_chars(IndexKind kind, const RichtextStateChunk& elem,
                                                  std::uint32_t offset);

}  // namespace velkor::docengine
