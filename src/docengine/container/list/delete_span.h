// A run of deletions in a list or text, forward (Delete key) or backward
// (Backspace), with the id of its lowest-positioned target. Plain values.
#pragma once

#include <cstdint>
#include <string>

#include "docengine/common/ids.h"

namespace velkor::docengine {

// signed_len > 0: every atom deleted at `pos`. signed_len <= 0: atom k is
// deleted at pos - k, covering pos + signed_len + 1 ..= pos.
struct DeleteSpan {
  enum class Direction : std::uint8_t { Forward, Backward };

  std::int64_t pos = 0;
  std::int64_t signed_len = 0;

  std::uint64_t atom_len() const;
  Direction direction() const { return signed_len > 0 ? Direction::Forward : Direction::Backward; }
  // Where a continuing deletion starts.
  std::int64_t next_pos() const;
  // Where a deletion just before this one would have been.
  std::int64_t prev_pos() const;

  // Absorbs `next`, the deletion that follows this one. The positions must
  // continue each other (InternalFault with the failed assertion otherwise).
  void merge(const DeleteSpan& next);

  // "DeleteSpan { pos: 7, signed_len: -2 }"
  std::string debug_string() const;
  friend bool operator==(const DeleteSpan&, const DeleteSpan&) = default;
};

struct DeleteSpanWithId {
  ID id_start;  // target at the lowest position of the range
  DeleteSpan span;

  std::uint64_t atom_len() const { return span.atom_len(); }
  // Atoms [from, to) of the deletion, in its own order.
  DeleteSpanWithId slice(std::uint64_t from, std::uint64_t to) const;

  std::string debug_string() const;
  friend bool operator==(const DeleteSpanWithId&, const DeleteSpanWithId&) = default;
};

}  // namespace velkor::docengine
