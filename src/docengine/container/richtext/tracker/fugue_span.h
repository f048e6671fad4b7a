// A run of atoms of the tracker's sequence: who inserted them, next to what, their
// visibility in the shown version and a diff target, and their content. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "docengine/common/ids.h"
#include "docengine/container/richtext/tracker/optional_compact_id.h"
#include "docengine/container/richtext/tracker/richtext_chunk.h"

namespace velkor::docengine {

struct Status {
  bool future = false;             // inserted by an op outside the shown version
  std::int16_t delete_times = 0;   // deletions of these atoms in the shown version

  bool is_activated() const { return !future && delete_times == 0; }
  // Status { future: false, delete_times: 0 }
  std::string debug_string() const;
  friend bool operator==(const Status&, const Status&) = default;
};

struct FugueSpan {
  IdFull id;  // of the first atom
  OptionalCompactId real_id;
  Status status;
  std::optional<Status> diff_status;
  OptionalCompactId origin_left;
  OptionalCompactId origin_right;
  RichtextChunk content = RichtextChunk::unknown(0);

  std::uint32_t rle_len() const { return content.rle_len(); }
  bool is_activated() const { return status.is_activated(); }
  // Active length: the whole length when visible, else 0.
  std::uint32_t active_len() const { return is_activated() ? rle_len() : 0; }
  // The compact id of atom k.
  CompactId id_at(std::uint32_t k) const { return ID{id.peer, id.counter + static_cast<Counter>(k)}.compact(); }
  // Whether atom ids [counter, counter + len) of `id.peer` contain `other`.
  bool contains_id(ID other) const;

  // Atoms [from, to): ids advance by `from`; a later piece's left origin is
  // the atom before it.
  FugueSpan slice(std::uint32_t from, std::uint32_t to) const;
  // `right` continues `left` in every respect (the seven conditions).
  static bool can_merge(const FugueSpan& left, const FugueSpan& right);
  // Appends `right`. REQUIRES: can_merge(*this, right).
  void merge_right(const FugueSpan& right);
  // Puts `left` in front, taking its ids and left origin. REQUIRES: can_merge(left, *this).
  void merge_left(const FugueSpan& left);

  std::string debug_string() const;
};

// Each rope leaf holds one span: its size is most of what a walk through the rope reads.
static_assert(sizeof(FugueSpan) <= 72);

}  // namespace velkor::docengine
