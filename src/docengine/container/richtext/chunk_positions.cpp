/*
 * Converts offsets inside one rich-text chunk between characters and the units of an index kind.
 * Text is walked from its start by UTF-8 lead bytes, so a conversion costs time linear in the
 * chunk, except where stored lengths show that the units coincide. The walks rely on well-formed
 * UTF-8 and on lengths that match the bytes. Elements that are not text have a length only as
 * entities.
 */
#include "docengine/container/richtext/chunk_positions.h"

#include <string_view>

#include "platform/text/utf8.h"

namespace velkor::docengine {

// On failure the error holds the number of whole characters before the offset, or the chunk's
// length when the offset is past the end. For "aé" (3 bytes), offset 3 gives 2, while offset 2
// falls inside the é and fails with 1.
std::expected<std::uint32_t, std::uint32_t> utf8_to_unicode_index_in_chunk(const TextChunk& chunk,
                                                                           std::uint32_t offset) {
  const std::string_view text = chunk.bytes.as_text();
  // As many bytes as characters means that each character is one byte, so the offset needs no
  // walk.
  if (text.size() == chunk.unicode_len) {
    if (offset <= chunk.unicode_len) return offset;
    return std::unexpected(chunk.unicode_len);
  }
  if (offset == 0) return 0u;
  std::uint32_t byte = 0;
  std::uint32_t chars = 0;
  while (byte < text.size()) {
    if (byte == offset) return chars;
    const std::uint32_t next = byte + platform::text::utf8_lead_length(static_cast<unsigned char>(text[byte]));
    if (offset < next) return std::unexpected(chars);
    byte = next;
    ++chars;
  }
  // The loop ends before it can compare the end of the text, which is a valid offset too.
  if (byte == offset) return chars;
  return std::unexpected(chars);
}

std::expected<std::uint32_t, std::uint32_t> utf16_to_unicode_index_in_chunk(const TextChunk& chunk,
                                                                            std::uint32_t offset) {
  if (chunk.utf16_len == chunk.unicode_len) {
    if (offset <= chunk.unicode_len) return offset;
    return std::unexpected(chunk.unicode_len);
  }
  if (offset == 0) return 0u;
  const std::string_view text = chunk.bytes.as_text();
  std::uint32_t byte = 0;
  std::uint32_t units = 0;
  std::uint32_t chars = 0;
  while (byte < text.size()) {
    if (units == offset) return chars;
    const std::uint32_t n = platform::text::utf8_lead_length(static_cast<unsigned char>(text[byte]));
    // A four-byte sequence encodes a character beyond U+FFFF, which takes a surrogate pair in
    // UTF-16. An offset between the two halves fails in the next line.
    const std::uint32_t next_units = units + (n == 4 ? 2 : 1);
    if (offset < next_units) return std::unexpected(chars);
    units = next_units;
    byte += n;
    ++chars;
  }
  if (units == offset) return chars;
  return std::unexpected(chars);
}

// The reverse direction: `n` counts characters and the result is in units of `kind`. For text `n`
// must not exceed the chunk's length, because the walk below does not check for the end.
std::uint32_t chunk_offset_in_kind(IndexKind kind, const RichtextStateChunk& elem, std::uint32_t n) {
  const TextChunk* t = elem.text();
  if (t == nullptr) return kind == IndexKind::Entity ? n : 0;
  switch (kind) {
    case IndexKind::Unicode:
    case IndexKind::Event:
    case IndexKind::Entity:
      return n;
    case IndexKind::Bytes:
    case IndexKind::Utf16:
      break;
  }
  const std::string_view text = t->bytes.as_text();
  if (kind == IndexKind::Bytes ? text.size() == t->unicode_len : t->utf16_len == t->unicode_len) return n;
  // The end of the chunk is answered from stored lengths, without a walk.
  if (n == t->unicode_len) return kind == IndexKind::Bytes ? static_cast<std::uint32_t>(text.size()) : t->utf16_len;
  std::uint32_t byte = 0;
  std::uint32_t units = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t len = platform::text::utf8_lead_length(static_cast<unsigned char>(text[byte]));
    byte += len;
    units += len == 4 ? 2 : 1;
  }
  return kind == IndexKind::Bytes ? byte : units;
}

// Gives none for an offset inside a character or past the end, dropping the nearest position that
// the helpers report. Unicode and Event offsets in text are returned unchecked, so their range is
// up to the caller.
std::optional<std::uint32_t> kind_offset_to_chars(IndexKind kind, const RichtextStateChunk& elem,
                                                  std::uint32_t offset) {
  const TextChunk* t = elem.text();
  if (t == nullptr) {
    // An element without text counts as one entity, so only its two edges, 0 and 1, are valid.
    if (kind == IndexKind::Entity) return offset <= 1 ? std::optional<std::uint32_t>(offset) : std::nullopt;
    return offset == 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
  }
  switch (kind) {
    case IndexKind::Unicode:
    case IndexKind::Event:
      return offset;
    case IndexKind::Entity:
      return offset <= t->unicode_len ? std::optional<std::uint32_t>(offset) : std::nullopt;
    case IndexKind::Bytes: {
      const auto r = utf8_to_unicode_index_in_chunk(*t, offset);
      return r ? std::optional<std::uint32_t>(*r) : std::nullopt;
    }
    case IndexKind::Utf16: {
      const auto r = utf16_to_unicode_index_in_chunk(*t, offset);
      return r ? std::optional<std::uint32_t>(*r) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace velkor::docengine
