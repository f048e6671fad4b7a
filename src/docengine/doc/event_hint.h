// What one local edit (or a run of them) did, noted by the transaction for
// the events of its commit; adjacent notes of a container merge. Values.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list/delete_span.h"
#include "docengine/container/tree/tree_diff.h"

namespace velkor::docengine {

// The style a key carries on inserted text, with the mark that gave it.
struct StyleMetaItem {
  Lamport lamport = 0;
  PeerID peer = 0;
  SorvValue value;

  friend bool operator==(const StyleMetaItem&, const StyleMetaItem&) = default;
};

// Style key -> style of inserted text. Equal when both hold the same keys
// with equal items.
using TextStyleMap = std::unordered_map<InternalString, StyleMetaItem>;

// Whether delete `next` continues delete `last`: one run of Delete-key
// presses at one position, or of Backspace presses moving left.
bool delete_spans_can_merge(const DeleteSpan& last, const DeleteSpan& next);
// What deleting `len` atoms at `pos` makes of delete `last` when it continues
// it, as merging their span would: Delete presses at its position grow it
// forward, one Backspace right before it backward. None otherwise.
// Inline: every Delete or Backspace of a run asks it twice, for its op and
// its hint.
inline std::optional<DeleteSpan> continued_delete_span(const DeleteSpan& last, std::int64_t pos, std::uint64_t len) {
  const std::int64_t done = last.signed_len < 0 ? -last.signed_len : last.signed_len;
  const bool single = done == 1;
  if ((single || last.signed_len > 1) && pos == last.pos) return DeleteSpan{pos, done + static_cast<std::int64_t>(len)};
  if (len == 1 && (single || last.signed_len < 0) && pos == last.pos - done) return DeleteSpan{last.pos, -(done + 1)};
  return std::nullopt;
}

class EventHint {
 public:
  struct Mark {
    InternalString key;
    SorvValue value;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };
  struct InsertText {
    TextStyleMap styles;
    std::uint32_t pos = 0;  // event positions
    std::uint32_t event_len = 0;
    std::uint32_t unicode_len = 0;
  };
  struct DeleteText {
    DeleteSpan span;  // event positions
    std::uint64_t unicode_len = 0;
  };
  struct InsertList {
    std::uint64_t pos = 0;
    std::uint32_t len = 0;
  };
  struct SetList {
    SorvValue value;
    std::uint64_t index = 0;
  };
  struct MoveList {
    SorvValue value;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
  };
  struct DeleteList {
    DeleteSpan span;
  };
  struct MapSet {
    InternalString key;
    std::optional<SorvValue> value;  // none: the key was deleted
  };
  struct MarkEnd {};
  struct Counter {
    double delta = 0;
  };
  // The external items of one tree op.
  struct Tree {
    std::vector<TreeDiffItem> items;
  };
  using Variant = std::variant<Mark, InsertText, DeleteText, InsertList, SetList, MoveList, DeleteList, MapSet,
                               MarkEnd, Counter, Tree>;

  template <typename Kind>
    requires std::is_constructible_v<Variant, Kind>
  EventHint(Kind hint) : hint_(std::move(hint)) {}  // NOLINT: every kind converts

  const Variant& variant() const { return hint_; }
  // The atoms of the operations the hint stands for.
  std::uint64_t len() const;

  // Whether `next`, the hint of the following edit of the same container,
  // extends this one.
  bool can_merge(const EventHint& next) const;
  // REQUIRES: can_merge(next) (else InternalFault).
  void merge_right(const EventHint& next);
  // Typing on, without building the next hint: whether characters typed at
  // event position `pos` continue this hint (a text insert without styles
  // ending there), and taking `len` of them. REQUIRES for the latter: the
  // former held for the same position (else InternalFault).
  bool continues_plain_insert(std::uint32_t pos) const;
  void grow_plain_insert(std::uint32_t len);
  // Deleting on, without building the next hint: when deleting `len`
  // characters at event position `pos` continues this text delete hint, it
  // takes them as merge_right would and true comes back; false (nothing
  // changed) otherwise.
  bool grow_text_delete(std::int64_t pos, std::uint64_t len);

 private:
  Variant hint_;
};

}  // namespace velkor::docengine
