// A run of inserted text in a shared byte buffer with its lengths and the id of its first
// character. A value; safe to read from any thread (the buffer is immutable).
#pragma once

#include <cstdint>
#include <string>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/ids.h"

namespace velkor::docengine {

struct TextChunk {
  BytesSlice bytes;
  std::uint32_t unicode_len = 0;
  std::uint32_t utf16_len = 0;
  IdFull id;  // of the first character

  // `TextChunk::new`: counts the lengths. REQUIRES: valid UTF-8 (else InternalFault).
  static TextChunk make(BytesSlice bytes, IdFull id);
  // An empty chunk over a fresh empty buffer, owned by the reserved peer.
  static TextChunk empty();

  // `next` continues this chunk: the same buffer, bytes that touch, the same
  // peer, and counter and Lamport both following on by this chunk's length.
  bool can_merge(const TextChunk& next) const;
  // Appends `next`. REQUIRES: can_merge(next) (else InternalFault).
  void merge(const TextChunk& next);

  // TextChunk { text: "ab", unicode_len: 2, utf16_len: 2, id: … }
  std::string debug_string() const;
};

// Characters [start, end) as a new chunk over the same buffer, its id advanced
// by `start`. REQUIRES: start < end <= chunk.unicode_len (else InternalFault).
TextChunk slice_text_chunk(const TextChunk& chunk, std::uint32_t start, std::uint32_t end);

// Keeps the first `pos` characters in `chunk` and returns the rest, whose id
// is advanced by `pos`. REQUIRES: pos <= chunk.unicode_len.
TextChunk slice_text_chunk_at_unicode(TextChunk& chunk, std::uint32_t pos);

}  // namespace velkor::docengine
