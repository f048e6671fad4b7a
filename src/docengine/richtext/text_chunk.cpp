/*
 * Builds, joins and cuts text chunks, keeping the byte slice, its two lengths and the id of the
 * first character in step. A cut shares the buffer instead of copying text and advances counter
 * and Lamport by one per character. That is the continuity can_merge tests, so the two halves of a
 * cut can be joined again.
 */
#include "docengine/richtext/text_chunk.h"

#include <memory>

#include "docengine/common/debug_text.h"
#include "docengine/common/string_slice.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {

TextChunk TextChunk::make(BytesSlice bytes, IdFull id) {
  const std::string_view text = bytes.as_text();
  fault_unless(platform::text::is_valid_utf8(text),
               "called `Result::unwrap()` on an `Err` value: invalid UTF-8 in a text chunk");
  // Both lengths are counted before `bytes` is moved from, because `text` is a view taken from it.
  const auto unicode = static_cast<std::uint32_t>(platform::text::count_chars(text));
  const auto utf16 = static_cast<std::uint32_t>(utf16_len_of(text));
  return TextChunk{std::move(bytes), unicode, utf16, id};
}

TextChunk TextChunk::empty() {
  return TextChunk{BytesSlice(std::make_shared<const ByteBlock>(0), 0, 0), 0, 0, IdFull{kPeerIdMax, 0, 0}};
}

bool TextChunk::can_merge(const TextChunk& next) const {
  // The sums are formed in 64 bits so that one past the 32-bit range compares unequal instead of
  // wrapping round to a match. A chunk of 3 characters at counter 10 is continued only by one at
  // counter 13.
  return bytes.can_merge(next.bytes) && id.peer == next.id.peer &&
         static_cast<std::int64_t>(id.counter) + unicode_len == next.id.counter &&
         static_cast<std::uint64_t>(id.lamport) + unicode_len == next.id.lamport;
}

void TextChunk::merge(const TextChunk& next) {
  fault_unless(can_merge(next), "text chunk merged with a chunk that does not continue it");
  bytes.merge(next.bytes);
  unicode_len += next.unicode_len;
  utf16_len += next.utf16_len;
}

std::string TextChunk::debug_string() const {
  return "TextChunk { text: " + debug_quoted(bytes.as_text()) + ", unicode_len: " + std::to_string(unicode_len) +
         ", utf16_len: " + std::to_string(utf16_len) + ", id: " + id.debug_string() + " }";
}

TextChunk slice_text_chunk_at_unicode(TextChunk& chunk, std::uint32_t pos) {
  fault_unless(pos <= chunk.unicode_len, "text chunk cut past its end");
  const std::string_view text = chunk.bytes.as_text();
  // When each character is one byte, the byte and UTF-16 offsets both equal the character offset,
  // so these values stand unless a scan below replaces them.
  std::uint32_t offset = pos;
  std::uint32_t left_utf16 = pos;
  // A chunk of one byte per character needs no scan; otherwise the cut is
  // counted from the nearer end (typing and erasing happen at the end).
  if (text.size() != chunk.unicode_len) {
    // For "aéb" (3 characters, 4 bytes) cut at 2, the scan steps back one character from the end
    // to byte 3, and the left UTF-16 length is 3 - 1 = 2. Only the scanned side is counted; the
    // other follows by subtraction.
    if (pos > chunk.unicode_len / 2) {
      offset = static_cast<std::uint32_t>(utf8_offset_of_char_from_end(text, chunk.unicode_len - pos));
      left_utf16 = chunk.utf16_len - static_cast<std::uint32_t>(utf16_len_of(text.substr(offset)));
    } else {
      offset = static_cast<std::uint32_t>(utf8_offset_of_char(text, pos));
      left_utf16 = static_cast<std::uint32_t>(utf16_len_of(text.substr(0, offset)));
    }
  }
  // The right part is built first, since it needs the slice and lengths of `chunk` as they were
  // before the cut.
  TextChunk right{chunk.bytes.slice(offset, chunk.bytes.len()), chunk.unicode_len - pos,
                  chunk.utf16_len - left_utf16,
                  IdFull{chunk.id.peer, chunk.id.lamport + pos, wrapping_add(chunk.id.counter, static_cast<Counter>(pos))}};
  chunk.bytes = chunk.bytes.slice(0, offset);
  chunk.unicode_len = pos;
  chunk.utf16_len = left_utf16;
  return right;
}

TextChunk slice_text_chunk(const TextChunk& chunk, std::uint32_t start, std::uint32_t end) {
  fault_unless(start < end, "assertion failed: range.start < range.end");
  fault_unless(end <= chunk.unicode_len, "assertion failed: end <= max_len");
  TextChunk piece = chunk;
  // The tail is cut off first so that `start` still counts from the chunk's own beginning. For [2,
  // 5) of "abcdef", the cut at 5 leaves "abcde" and the cut at 2 then returns "cde".
  if (end < piece.unicode_len) slice_text_chunk_at_unicode(piece, end);
  if (start == 0) return piece;
  return slice_text_chunk_at_unicode(piece, start);
}

}  // namespace velkor::docengine
