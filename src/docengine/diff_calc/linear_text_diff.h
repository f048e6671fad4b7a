// The diff of a text along one line of history, folded op by op into a span
// delta: text is cut into chunks only once, at the end, and only where it
// survived, straight from the slice of the op that inserted it. Gives the raw
// text delta the rope folding of the same ops gives (see SpanDelta for the one
// place the joins differ). Not thread-safe.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/ids.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"
#include "docengine/delta_rope/span_delta.h"
#include "docengine/richtext/richtext_state_chunk.h"

namespace velkor::docengine {

class LinearTextDiff {
 public:
  // Text `slice` (characters [unicode_start, unicode_start + unicode_len) of
  // the arena, the first with id `id`) inserted at `pos`. REQUIRES: unicode_len > 0.
  void insert_text(std::uint64_t pos, const BytesSlice& slice, std::uint32_t unicode_start,
                   std::uint32_t unicode_len, IdFull id);
  void insert_anchor(std::uint64_t pos, StyleAnchor anchor);
  void remove(std::uint64_t pos, std::uint64_t len) { delta_.remove(pos, len); }

  // The delta so far; leaves this diff empty.
  RawTextDeltaRope take();

 private:
  struct TextSource {
    BytesSlice slice;
    IdFull id;
    std::uint32_t unicode_start = 0;
    std::uint32_t unicode_len = 0;
  };

  // Characters [from, to) of text source `index`, as a chunk.
  TextChunk piece(std::uint32_t index, std::uint32_t from, std::uint32_t to);
  TextChunk text_of(const SpanItem& item);
  // The text source holding arena character `at` in `block`: for text joined
  // across ops (rare), found in the sources sorted once.
  std::uint32_t source_holding(const std::uint8_t* block, std::uint32_t at);

  SpanDelta delta_;
  // What the items' `source` names: a text item's op text, an anchor item's anchor.
  std::vector<TextSource> texts_;
  std::vector<StyleAnchor> anchors_;
  // Multi-byte sources counted whole once a cut of them needed it, by index.
  std::unordered_map<std::uint32_t, TextChunk> counted_;
  std::vector<std::uint32_t> by_arena_;  // text sources by (block, arena start), built on demand
};

}  // namespace velkor::docengine
