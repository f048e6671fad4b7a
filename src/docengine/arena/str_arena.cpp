#include "docengine/arena/str_arena.h"

#include <algorithm>
#include <limits>

#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

std::uint32_t utf8_char_len(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

StrArena::Allocated StrArena::alloc(std::string_view text) {
  fault_unless(platform::text::is_valid_utf8(text), "invalid UTF-8 inserted into the string arena");
  fault_unless(static_cast<std::uint64_t>(buffer_.len()) + text.size() <= std::numeric_limits<std::uint32_t>::max(),
               "string arena past 4 GiB");
  const std::uint32_t start_byte = buffer_.len();
  const std::uint32_t start_unicode = totals_.unicode;
  append_chunks(text);
  return {buffer_.slice(start_byte, buffer_.len()), start_unicode, totals_.unicode};
}

std::optional<StrArenaPoint> StrArena::append_behind(BytesSlice& tail, std::string_view text) {
  if (!buffer_.continues(tail, text.size())) return std::nullopt;
  const StrArenaPoint counts = append_chunks(text);
  tail.grow(static_cast<std::uint32_t>(text.size()));
  return counts;
}

StrArenaPoint StrArena::append_chunks(std::string_view text) {
  const StrArenaPoint before = totals_;
  // Cut into chunks of at least 129 bytes, each ending on a character.
  std::size_t chunk_start = 0;
  StrArenaPoint counts;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint32_t n = utf8_char_len(static_cast<std::uint8_t>(text[i]));
    i += n;
    counts.bytes += n;
    counts.utf16 += n == 4 ? 2 : 1;
    counts.unicode += 1;
    if (counts.bytes > kIndexStep - 1) {
      push_chunk(text.substr(chunk_start, i - chunk_start), counts);
      chunk_start = i;
      counts = {};
    }
  }
  if (chunk_start < text.size()) push_chunk(text.substr(chunk_start), counts);
  return {totals_.bytes - before.bytes, totals_.utf16 - before.utf16, totals_.unicode - before.unicode};
}

void StrArena::push_chunk(std::string_view chunk, StrArenaPoint counts) {
  totals_.bytes += counts.bytes;
  totals_.utf16 += counts.utf16;
  totals_.unicode += counts.unicode;
  buffer_.append(as_bytes(chunk));
  if (index_.empty()) index_.push_back({});
  if (totals_.bytes - index_.back().bytes >= kIndexStep) index_.push_back(totals_);
}

std::uint32_t StrArena::unicode_to_byte(std::uint32_t pos) const {
  if (index_.empty()) {
    fault_unless(pos == 0, "character position past the end of the string arena");
    return 0;
  }
  // The last entry whose character count is at most `pos`.
  auto it = std::upper_bound(index_.begin(), index_.end(), pos,
                             [](std::uint32_t p, const StrArenaPoint& e) { return p < e.unicode; });
  const StrArenaPoint& entry = *std::prev(it);
  std::uint32_t offset = entry.bytes;
  const ByteView bytes = buffer_.bytes();
  for (std::uint32_t left = pos - entry.unicode; left > 0; --left) {
    fault_unless(offset < bytes.size(), "character position past the end of the string arena");
    offset += utf8_char_len(bytes[offset]);
  }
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
    index_.clear();
    totals_ = {};
    return;
  }
  if (byte_len < buffer_.len()) buffer_.truncate_into_fresh_block(byte_len);
  if (index_len < index_.size()) index_.resize(index_len);
  totals_ = totals;
}

}  // namespace velkor::docengine
