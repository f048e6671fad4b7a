// The content of an op on a text, list or movable-list container: inserts,
// deletions, moves, sets and style marks. Values sharing immutable payloads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list/delete_span.h"
#include "docengine/container/list/text_style_info.h"

namespace velkor::docengine {

// Positions [start, end) in the document's shared value list. A start of
// kPlaceholderStart names end - start values that are not stored.
struct SliceRange {
  static constexpr std::uint32_t kPlaceholderStart = 0x7FFF'FFFF;

  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool is_placeholder() const { return start == kPlaceholderStart; }
  std::uint32_t atom_len() const { return end < start ? 0 : end - start; }
  std::string debug_string() const;
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};

class InnerListOp {
 public:
  struct Insert {
    SliceRange slice;
    std::uint64_t pos = 0;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct InsertText {
    BytesSlice slice;  // UTF-8 in the document's text store
    std::uint32_t unicode_start = 0;
    std::uint32_t unicode_len = 0;
    std::uint32_t pos = 0;
    friend bool operator==(const InsertText&, const InsertText&) = default;
  };
  using Delete = DeleteSpanWithId;
  struct Move {
    std::uint32_t from = 0;
    IdLp elem_id;
    std::uint32_t to = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Set {
    IdLp elem_id;
    SorvValue value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct StyleStart {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    InternalString key;
    SorvValue value;
    TextStyleInfo info;
    friend bool operator==(const StyleStart&, const StyleStart&) = default;
  };
  struct StyleEnd {
    friend bool operator==(const StyleEnd&, const StyleEnd&) = default;
  };
  using Variant = std::variant<Insert, InsertText, Delete, Move, Set, StyleStart, StyleEnd>;

  // Out of line: GCC 12 reports false maybe-uninitialized warnings when it
  // sees one alternative built and the whole variant moved afterwards.
  InnerListOp(Insert v);      // NOLINT: every variant converts
  InnerListOp(InsertText v);  // NOLINT
  InnerListOp(Delete v);      // NOLINT
  InnerListOp(Move v);        // NOLINT
  InnerListOp(Set v);         // NOLINT
  InnerListOp(StyleStart v);  // NOLINT
  InnerListOp(StyleEnd v);    // NOLINT

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get() {
    return std::get_if<T>(&v_);
  }

  std::uint64_t atom_len() const;
  // The content of atoms [from, to). REQUIRES: from < to <= atom_len()
  // (single-atom variants: exactly 0..1, else InternalFault).
  InnerListOp slice(std::uint64_t from, std::uint64_t to) const;
  // Appends `next`, whose atoms follow this content's in one change. Only
  // two inserts, two text inserts or two deletions merge (else InternalFault).
  void merge(const InnerListOp& next);

  // "Insert { slice: SliceRange(0..3), pos: 2 }", …
  std::string debug_string() const;

  friend bool operator==(const InnerListOp&, const InnerListOp&) = default;

 private:
  Variant v_;
};

}  // namespace velkor::docengine
