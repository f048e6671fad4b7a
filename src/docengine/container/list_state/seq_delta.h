// The internal diff of a sequence: retains, inserts of stored values and
// deletions over the old sequence, kept in a normal form. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list/inner_list_op.h"

namespace velkor::docengine {

// The values of one insert: a range of the shared value list or one value
// held here, with the id of the first value's insert and, for movable lists,
// the element id of the first value.
struct SliceWithId {
  std::variant<SliceRange, SorvValue> values;
  std::optional<CompactIdLp> elem_id;
  IdFull id;

  // The value count: end - start for a range (0 when reversed), else 1.
  std::uint64_t atom_len() const;
  friend bool operator==(const SliceWithId&, const SliceWithId&) = default;
};

class SeqDelta {
 public:
  struct Retain {
    std::uint64_t len = 0;
    friend bool operator==(const Retain&, const Retain&) = default;
  };
  struct Insert {
    SliceWithId value;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct Delete {
    std::uint64_t len = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  using Item = std::variant<Retain, Insert, Delete>;

  static std::uint64_t atom_len(const Item& item);

  // Appends in normal form: neighbours of one kind join (inserts only when
  // they continue each other), and an insert goes before a deletion at the
  // same place. Items of length 0 are kept; callers do not push them.
  void push(Item item);
  void reserve(std::size_t n) { items_.reserve(n); }

  const std::vector<Item>& items() const { return items_; }
  std::vector<Item>& items_mut() { return items_; }
  bool is_empty() const { return items_.empty(); }
  // "[R2, I(SliceRange(3..5) from 10@7 L20), D1]".
  std::string debug_string() const;

  friend bool operator==(const SeqDelta&, const SeqDelta&) = default;

 private:
  std::vector<Item> items_;
};

}  // namespace velkor::docengine
