/*
 * Appends UTF-8 text to one buffer and turns character positions into byte ranges of it. Text is
 * added in pieces that end on a character; after each piece the totals grow, and an index entry is
 * added once 129 bytes have passed since the last. A lookup starts from the nearest entry at or
 * before the position and steps over characters from there. Buffer, totals and index describe the
 * same text, so they must change together.
 */
#include "docengine/arena/str_arena.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

// Works only on the first byte of a character; a continuation byte such as 0xA9 would give 2.
std::uint32_t utf8_char_len(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// The counts of valid UTF-8 text: characters are the bytes that are no
// continuation bytes, and each four-byte lead adds a second UTF-16 unit.
// Eight bytes at a time, skipping words of ASCII.
StrArenaPoint count_units(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::uint32_t continuations = 0;
  std::uint32_t four_byte_leads = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    // Bits that a shift carries in from a neighbouring byte land below bit 7, so this mask drops
    // them.
    const std::uint64_t high = word & kHighBits;
    if (high == 0) continue;
    // Bit 7 of each byte, and'ed with the bits below it shifted up into place.
    continuations += static_cast<std::uint32_t>(std::popcount(high & ~(word << 1)));
    // Counts bytes whose top four bits are all set: 0xF0 qualifies, while the three-byte lead 0xE2
    // has bit 4 clear.
    four_byte_leads += static_cast<std::uint32_t>(std::popcount(high & (word << 1) & (word << 2) & (word << 3)));
  }
  for (; i < text.size(); ++i) {
    continuations += is_continuation(text[i]) ? 1 : 0;
    four_byte_leads += static_cast<std::uint8_t>(text[i]) >= 0xF0 ? 1 : 0;
  }
  const auto bytes = static_cast<std::uint32_t>(text.size());
  // One character each of one, two and four bytes: 7 bytes, 4 continuations and 1 four-byte lead
  // give 4 UTF-16 units and 3 characters.
  return {bytes, bytes - continuations + four_byte_leads, bytes - continuations};
}

}  // namespace

StrArena::Allocated StrArena::alloc(std::string_view text) {
  fault_unless(platform::text::is_valid_utf8(text), "invalid UTF-8 inserted into the string arena");
  return alloc_checked(text);
}

StrArena::Allocated StrArena::alloc_checked(std::string_view text) {
  // Added in 64 bits so that the sum cannot wrap, and checked before anything is appended.
  fault_unless(static_cast<std::uint64_t>(buffer_.len()) + text.size() <= std::numeric_limits<std::uint32_t>::max(),
               "string arena past 4 GiB");
  const std::uint32_t start_byte = buffer_.len();
  const std::uint32_t start_unicode = totals_.unicode;
  append_chunks(text);
  return {buffer_.slice(start_byte, buffer_.len()), start_unicode, totals_.unicode};
}

std::optional<StrArenaPoint> StrArena::append_text_behind(BytesSlice& tail, std::string_view text) {
  // Asks for room for the whole text up front, before any piece of it is appended.
  if (!buffer_.continues(tail, text.size())) return std::nullopt;
  StrArenaPoint counts;
  if (text.size() <= kIndexStep) {
    // A keystroke is one chunk: no cutting.
    counts = count_units(text);
    push_chunk(text, counts);
  } else {
    counts = append_chunks(text);
  }
  tail.grow(static_cast<std::uint32_t>(text.size()));
  return counts;
}

StrArenaPoint StrArena::append_chunks(std::string_view text) {
  const StrArenaPoint before = totals_;
  // Cut into chunks of at least kIndexStep bytes, each ending on a character.
  std::size_t start = 0;
  while (start < text.size()) {
    // 300 ASCII bytes become pieces of 129, 129 and 42; in an empty arena that leaves index
    // entries at bytes 0, 129 and 258. Continuation bytes can stretch a piece to 132.
    std::size_t end = std::min<std::size_t>(text.size(), start + kIndexStep);
    while (end < text.size() && is_continuation(text[end])) ++end;
    const std::string_view chunk = text.substr(start, end - start);
    push_chunk(chunk, count_units(chunk));
    start = end;
  }
  return {totals_.bytes - before.bytes, totals_.utf16 - before.utf16, totals_.unicode - before.unicode};
}

void StrArena::push_chunk(std::string_view chunk, StrArenaPoint counts) {
  buffer_.append(as_bytes(chunk));
  count_chunk(counts);
}

std::uint32_t StrArena::unicode_to_byte(std::uint32_t pos) const {
  if (index_.empty()) {
    fault_unless(pos == 0, "character position past the end of the string arena");
    return 0;
  }
  // The last entry whose character count is at most `pos`.
  auto it = std::upper_bound(index_.begin(), index_.end(), pos,
                             [](std::uint32_t p, const StrArenaPoint& e) { return p < e.unicode; });
  // The first entry is all zeros, so upper_bound never returns the beginning and a previous entry
  // exists. In 300 ASCII bytes, position 200 starts at byte 129 and steps over 71 characters.
  const StrArenaPoint& entry = *std::prev(it);
  std::uint32_t offset = entry.bytes;
  const ByteView bytes = buffer_.bytes();
  for (std::uint32_t left = pos - entry.unicode; left > 0; --left) {
    fault_unless(offset < bytes.size(), "character position past the end of the string arena");
    offset += utf8_char_len(bytes[offset]);
  }
  // The loop checks where each character starts; this checks where the last one ends.
  fault_unless(offset <= bytes.size(), "character position past the end of the string arena");
  return offset;
}

BytesSlice StrArena::slice_by_unicode(std::uint32_t start, std::uint32_t end) const {
  if (index_.empty()) return buffer_.slice(0, 0);
  return buffer_.slice(unicode_to_byte(start), unicode_to_byte(end));
}

void StrArena::rollback(std::uint32_t byte_len, std::size_t index_len, StrArenaPoint totals) {
  if (byte_len == 0) {
    buffer_ = SharedByteBuffer();
    // Drops the zero entry as well; the next append puts it back.
    index_.clear();
    totals_ = {};
    return;
  }
  if (byte_len < buffer_.len()) buffer_.truncate_into_fresh_block(byte_len);
  if (index_len < index_.size()) index_.resize(index_len);
  // Taken as given, not recounted, so all three arguments must come from the same checkpoint.
  totals_ = totals;
}

}  // namespace velkor::docengine
