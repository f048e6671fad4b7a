#include "docengine/diff_calc/linear_text_diff.h"

#include <algorithm>
#include <utility>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// Slices of one block share its start; text joins only within a block.
const std::uint8_t* block_of(const BytesSlice& slice) { return slice.bytes().data() - slice.start(); }

IdFull advanced(IdFull id, std::uint32_t n) {
  return IdFull{id.peer, id.lamport + n, wrapping_add(id.counter, static_cast<Counter>(n))};
}

}  // namespace

void LinearTextDiff::insert_text(std::uint64_t pos, const BytesSlice& slice, std::uint32_t unicode_start,
                                 std::uint32_t unicode_len, IdFull id) {
  const auto source = static_cast<std::uint32_t>(sources_.size());
  sources_.emplace_back(TextSource{slice, id, unicode_start, unicode_len, std::nullopt});
  delta_.insert_at(pos, SpanItem::text(block_of(slice), unicode_start, unicode_len, id, source));
}

void LinearTextDiff::insert_anchor(std::uint64_t pos, StyleAnchor anchor) {
  const auto source = static_cast<std::uint32_t>(sources_.size());
  sources_.emplace_back(std::move(anchor));
  delta_.insert_at(pos, SpanItem::anchor(source));
}

TextChunk LinearTextDiff::piece(TextSource& source, std::uint32_t from, std::uint32_t to) {
  if (source.slice.len() == source.unicode_len) {
    // One byte per character: cut without counting.
    return TextChunk{source.slice.slice(from, to), to - from, to - from, advanced(source.id, from)};
  }
  if (!source.counted) source.counted = TextChunk::make(source.slice, source.id);
  return slice_text_chunk(*source.counted, from, to);
}

LinearTextDiff::TextSource& LinearTextDiff::source_holding(const std::uint8_t* block, std::uint32_t at) {
  const auto key = [&](std::uint32_t i) {
    const TextSource& s = std::get<TextSource>(sources_[i]);
    return std::pair{block_of(s.slice), s.unicode_start};
  };
  if (by_arena_.empty()) {
    for (std::uint32_t i = 0; i < sources_.size(); ++i) {
      if (std::holds_alternative<TextSource>(sources_[i])) by_arena_.push_back(i);
    }
    std::sort(by_arena_.begin(), by_arena_.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  }
  const auto after = std::upper_bound(by_arena_.begin(), by_arena_.end(), std::pair{block, at},
                                      [&](const auto& wanted, std::uint32_t i) { return wanted < key(i); });
  if (after != by_arena_.begin()) {
    TextSource& s = std::get<TextSource>(sources_[*std::prev(after)]);
    if (block_of(s.slice) == block && at - s.unicode_start < s.unicode_len) return s;
  }
  throw InternalFault("a text span names arena text no op inserted");
}

TextChunk LinearTextDiff::text_of(const SpanItem& item) {
  TextSource* source = &std::get<TextSource>(sources_[item.source]);
  const auto len = static_cast<std::uint32_t>(item.len);
  std::uint32_t from = item.arena_start - source->unicode_start;
  if (from < source->unicode_len && len <= source->unicode_len - from) return piece(*source, from, from + len);
  // Text joined across ops: one piece from each op, in arena order.
  std::optional<TextChunk> out;
  std::uint32_t at = item.arena_start;
  for (std::uint32_t left = len; left > 0;) {
    if (at - source->unicode_start >= source->unicode_len) source = &source_holding(item.block, at);
    from = at - source->unicode_start;
    const std::uint32_t n = std::min(left, source->unicode_len - from);
    TextChunk next = piece(*source, from, from + n);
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

RawTextDeltaRope LinearTextDiff::take() {
  std::vector<RawTextDeltaItem> items;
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
        items.push_back(RawTextDeltaItem::replace(RichtextStateChunk(std::get<StyleAnchor>(sources_[item.source]))));
        break;
    }
  });
  *this = LinearTextDiff();
  return RawTextDeltaRope::from_items(std::move(items));
}

}  // namespace velkor::docengine
