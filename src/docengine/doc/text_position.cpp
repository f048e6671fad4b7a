/*
 * Converts positions by scanning the text from its start, one UTF-8 character at a time, so the
 * cost grows with the position. Both directions share one walker and hand it a step that adds up
 * characters, bytes or UTF-16 units. Except for byte input, which is checked against the size up
 * front, a walk that runs out of text means the position lies past the end.
 */
#include "docengine/doc/text_position.h"

#include <algorithm>

#include "platform/text/utf8.h"

namespace velkor::docengine {

namespace {

// Characters from the four-byte form on are surrogate pairs in UTF-16.
constexpr std::uint32_t kFourByteLength = 4;

// Calls `step(byte_len)` for each character until it returns false; false
// when the text ran out first.
template <typename Step>
bool walk_chars(std::string_view text, Step&& step) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Clamped to the bytes left, so a character cut off at the end cannot push the offset past the
    // size.
    const std::size_t len = std::min<std::size_t>(
        platform::text::utf8_lead_length(static_cast<unsigned char>(text[offset])), text.size() - offset);
    offset += len;
    if (!step(len)) return true;
  }
  return false;
}

std::uint64_t utf16_units(std::size_t byte_len) { return byte_len == kFourByteLength ? 2 : 1; }

std::optional<std::uint64_t> unicode_pos_if_within(std::string_view text, std::uint64_t pos) {
  if (pos == 0) return 0;
  std::uint64_t chars = 0;
  // In "ab", position 2 stops on the second character and is accepted; position 3 runs out of text
  // and gives nothing.
  const bool reached = walk_chars(text, [&](std::size_t) { return ++chars < pos; });
  if (!reached) return std::nullopt;
  return pos;
}

}  // namespace

std::optional<std::uint64_t> text_index_to_unicode(std::string_view text, std::uint64_t pos, IndexKind kind) {
  switch (kind) {
    case IndexKind::Bytes: {
      if (pos > text.size()) return std::nullopt;
      std::uint64_t bytes = 0;
      std::uint64_t chars = 0;
      walk_chars(text, [&](std::size_t len) {
        bytes += len;
        if (bytes > pos) return false;
        ++chars;
        return true;
      });
      return chars;
    }
    case IndexKind::Utf16: {
      if (pos == 0) return 0;
      std::uint64_t units = 0;
      std::uint64_t chars = 0;
      // For "a" and then a four-byte character, position 2 falls inside the surrogate pair and
      // gives 1, position 3 gives 2, and position 4 gives nothing.
      const bool stopped = walk_chars(text, [&](std::size_t len) {
        units += utf16_units(len);
        if (units > pos) return false;
        ++chars;
        return units < pos;
      });
      if (!stopped) return std::nullopt;
      return chars;
    }
    case IndexKind::Unicode:
    case IndexKind::Event: return unicode_pos_if_within(text, pos);
    case IndexKind::Entity: break;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unicode_to_text_index(std::string_view text, std::uint64_t pos, IndexKind kind) {
  if (kind == IndexKind::Entity) return std::nullopt;
  if (pos == 0) return 0;
  std::uint64_t chars = 0;
  std::uint64_t result = 0;
  const bool reached = walk_chars(text, [&](std::size_t len) {
    switch (kind) {
      case IndexKind::Bytes: result += len; break;
      case IndexKind::Utf16: result += utf16_units(len); break;
      default: result += 1; break;
    }
    return ++chars < pos;
  });
  if (!reached) return std::nullopt;
  return result;
}

}  // namespace velkor::docengine
