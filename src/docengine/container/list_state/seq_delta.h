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

  std::uint64_t value_count() const;
  friend bool operator==(const SliceWithId&, const SliceWithId&) = default;
};

struct SeqRetain {
  std::uint64_t len = 0;
  friend bool operator==(const SeqRetain&, const SeqRetain&) = default;
};
struct SeqInsert {
  SliceWithId slice;
  friend bool operator==(const SeqInsert&, const SeqInsert&) = default;
};
struct SeqDelete {
  std::uint64_t len = 0;
  friend bool operator==(const SeqDelete&, const SeqDelete&) = default;
};
using SeqDeltaItem = std::variant<SeqRetain, SeqInsert, SeqDelete>;

class SeqDelta {
 public:
  // Appends in normal form: neighbours of one kind join (inserts only when
  // they continue each other), and an insert goes before a deletion at the
  // same place. Items of length 0 are kept; callers do not push them.
  void push(SeqDeltaItem item);

  const std::vector<SeqDeltaItem>& items() const { return items_; }
  std::vector<SeqDeltaItem>& items_mut() { return items_; }
  bool is_empty() const { return items_.empty(); }
  // "[R2, I(3..5 from 10@7 L20), D1]".
  std::string debug_string() const;

  friend bool operator==(const SeqDelta&, const SeqDelta&) = default;

 private:
  std::vector<SeqDeltaItem> items_;
};

}  // namespace velkor::docengine
