/*
 * Builds, cuts, joins and prints two-word chunks. start_ doubles as the kind tag: up to
 * kMaxTextStart it is a text start, above that it marks an anchor or unknown content, and end_
 * then holds a style's id or an unknown run's length. Both merges fault unless can_merge holds for
 * the pair in that order.
 */
#include "docengine/container/richtext/tracker/richtext_chunk.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

RichtextChunk RichtextChunk::text(std::uint32_t start, std::uint32_t end) {
  // A larger start would read back as an anchor or as unknown content.
  fault_unless(start <= end && start <= kMaxTextStart, "assertion failed: a text chunk range must be in order");
  return {start, end};
}

RichtextChunk RichtextChunk::slice(std::uint32_t from, std::uint32_t to) const {
  if (is_text()) {
    if (from > to || to > rle_len()) {
      throw InternalFault("range: " + std::to_string(from) + ".." + std::to_string(to) + ", self: " + debug_string());
    }
    // Offsets count from the chunk's own start: slice(2, 5) of Text(10..20) is Text(12..15).
    return {start_ + from, start_ + to};
  }
  // Unknown content has no offsets, so only the length survives: slice(3, 7) of Unknown(10) is
  // Unknown(4).
  if (is_unknown()) {
    fault_unless(from <= to && to - from <= end_, "assertion failed: range.len() <= self.len()");
    return unknown(to - from);
  }
  fault_unless(from == 0 && to == 1, "assertion failed: an anchor is sliced only whole");
  return *this;
}

bool RichtextChunk::can_merge(const RichtextChunk& left, const RichtextChunk& right) {
  if (left.is_text() && right.is_text()) return left.end_ == right.start_;
  return left.is_unknown() && right.is_unknown();
}

void RichtextChunk::merge_right(const RichtextChunk& right) {
  fault_unless(can_merge(*this, right), "internal error: entered unreachable code");
  if (is_text()) {
    end_ = right.end_;
  } else {
    end_ += right.end_;
  }
}

void RichtextChunk::merge_left(const RichtextChunk& left) {
  fault_unless(can_merge(left, *this), "internal error: entered unreachable code");
  if (is_text()) {
    start_ = left.start_;
  } else {
    // Unknown runs carry no position, so 3 put in front of 4 just gives 7.
    end_ += left.end_;
  }
}

std::string RichtextChunk::debug_string() const {
  std::string value;
  if (is_move_anchor()) {
    value = "MoveAnchor";
  } else if (is_style_anchor()) {
    value = "StyleAnchor { id: " + std::to_string(end_) +
            ", anchor_type: " + (start_ == kStyleStart ? "Start" : "End") + " }";
  } else if (is_unknown()) {
    value = "Unknown(" + std::to_string(end_) + ")";
  } else {
    value = "Text(" + std::to_string(start_) + ".." + std::to_string(end_) + ")";
  }
  return "RichtextChunk { value: " + value + " }";
}

}  // namespace velkor::docengine
