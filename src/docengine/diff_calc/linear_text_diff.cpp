/*
 * Gathers text and style anchors into one delta and builds the real chunks only when the result is
 * taken. Each insertion stores its content in a side table and puts a light span with that table
 * index into the delta. take() then walks the spans and text_of() cuts the text back out of the
 * stored sources, also where one span covers several of them.
 */
#include "docengine/diff_calc/linear_text_diff.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// Slices of one block share its start; text joins only within a block.
const std::uint8_t* block_of(const BytesSlice& slice) { return slice.bytes().data() - slice.start(); }

// Lamport and counter move together, so a piece cut n characters into an op keeps the ids its
// characters were given.
IdFull advanced(IdFull id, std::uint32_t n) {
  return IdFull{id.peer, id.lamport + n, wrapping_add(id.counter, static_cast<Counter>(n))};
}

}  // namespace

void LinearTextDiff::insert_text(std::uint64_t pos, const BytesSlice& slice, std::uint32_t unicode_start,
                                 std::uint32_t unicode_len, IdFull id) {
  // Read before the push, so the index names the entry about to be added.
  const auto source = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back(TextSource{slice, id, unicode_start, unicode_len});
  delta_.insert_at(pos, SpanItem::text(block_of(slice), unicode_start, unicode_len, id, source));
}

void LinearTextDiff::insert_anchor(std::uint64_t pos, StyleAnchor anchor) {
  const auto source = static_cast<std::uint32_t>(anchors_.size());
  anchors_.push_back(std::move(anchor));
  delta_.insert_at(pos, SpanItem::anchor(source));
}

// `from` and `to` count characters from the start of the source, not from the start of the block.
TextChunk LinearTextDiff::piece(std::uint32_t index, std::uint32_t from, std::uint32_t to) {
  const TextSource& source = texts_[index];
  if (source.slice.len() == source.unicode_len) {
    // One byte per character: cut without counting.
    return TextChunk{source.slice.slice(from, to), to - from, to - from, advanced(source.id, from)};
  }
  // With multi-byte text the whole source is counted once and kept, so further cuts of it reuse
  // that chunk.
  auto counted = counted_.find(index);
  if (counted == counted_.end()) counted = counted_.emplace(index, TextChunk::make(source.slice, source.id)).first;
  return slice_text_chunk(counted->second, from, to);
}

// Finds the source covering character `at` of a block. The sorted index is built on the first call
// and not updated by later insertions, so lookups belong after the last one.
std::uint32_t LinearTextDiff::source_holding(const std::uint8_t* block, std::uint32_t at) {
  const auto key = [&](std::uint32_t i) { return std::pair{block_of(texts_[i].slice), texts_[i].unicode_start}; };
  if (by_arena_.empty()) {
    by_arena_.resize(texts_.size());
    for (std::uint32_t i = 0; i < texts_.size(); ++i) by_arena_[i] = i;
    std::sort(by_arena_.begin(), by_arena_.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  }
  const auto after = std::upper_bound(by_arena_.begin(), by_arena_.end(), std::pair{block, at},
                                      [&](const auto& wanted, std::uint32_t i) { return wanted < key(i); });
  // The candidate is the last source starting at or before `at`: with starts 0, 10 and 25,
  // position 12 gives the one at 10.
  if (after != by_arena_.begin()) {
    const std::uint32_t i = *std::prev(after);
    const TextSource& s = texts_[i];
    if (block_of(s.slice) == block && at - s.unicode_start < s.unicode_len) return i;
  }
  throw InternalFault("a text span names arena text no op inserted");
}

TextChunk LinearTextDiff::text_of(const SpanItem& item) {
  std::uint32_t index = item.source;
  const auto len = static_cast<std::uint32_t>(item.len);
  // Unsigned on purpose of the test below: a span starting before its source wraps to a huge
  // offset and fails it, as 5 - 8 does.
  std::uint32_t from = item.arena_start - texts_[index].unicode_start;
  if (from < texts_[index].unicode_len && len <= texts_[index].unicode_len - from) {
    return piece(index, from, from + len);
  }
  // Text joined across ops: one piece from each op, in arena order.
  std::optional<TextChunk> out;
  std::uint32_t at = item.arena_start;
  for (std::uint32_t left = len; left > 0;) {
    // A span of 10 characters at 20, over sources covering 20 to 24 and 24 to 34, yields a piece
    // of 4, then one of 6.
    if (at - texts_[index].unicode_start >= texts_[index].unicode_len) index = source_holding(item.block, at);
    from = at - texts_[index].unicode_start;
    const std::uint32_t n = std::min(left, texts_[index].unicode_len - from);
    TextChunk next = piece(index, from, from + n);
    if (out) {
      out->merge(next);
    } else {
      out = std::move(next);
    }
    at += n;
    left -= n;
  }
  return std::move(*out);
}

// Leaves the object empty for reuse; the spans' table indices are resolved into chunks before the
// tables are dropped.
RawTextDeltaRope LinearTextDiff::take() {
  std::vector<RawTextDeltaItem> items;
  items.reserve(delta_.item_count());
  delta_.for_each([&](const SpanItem& item) {
    switch (item.kind) {
      case SpanItem::Kind::Retain:
        items.push_back(RawTextDeltaItem::retain(item.len));
        break;
      case SpanItem::Kind::Delete:
        items.push_back(RawTextDeltaItem::pure_delete(item.deleted));
        break;
      case SpanItem::Kind::Text:
        items.push_back(RawTextDeltaItem::replace(RichtextStateChunk(text_of(item))));
        break;
      case SpanItem::Kind::Anchor:
        items.push_back(RawTextDeltaItem::replace(RichtextStateChunk(anchors_[item.source])));
        break;
    }
  });
  *this = LinearTextDiff();
  return RawTextDeltaRope::from_items(std::move(items));
}

}  // namespace velkor::docengine
