// List deltas whose inserts carry element ids, and the atom stack the event
// conversion composes them with. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list/inner_list_op.h"

namespace velkor::docengine {

// Inserted values with the id of the first atom, as a range of the arena's
// value list or as one value.
struct SliceWithId {
  std::variant<SliceRange, SorvValue> values;
  std::optional<CompactIdLp> elem_id;
  IdFull id;

  std::uint64_t atom_len() const;
};

struct SeqDelta {
  struct Retain {
    std::uint64_t len = 0;
  };
  struct Insert {
    SliceWithId value;
  };
  struct Delete {
    std::uint64_t len = 0;
  };
  using Item = std::variant<Retain, Insert, Delete>;

  static std::uint64_t atom_len(const Item& item);
};

// A delta's items in reverse order: the next item is the last element.
using AtomStack = std::vector<SeqDelta::Item>;

// Takes the next `count` atoms (all of the next item when none is given),
// splitting that item when it is longer. An empty stack gives a retain of
// everything. Splitting a one-value insert is an InternalFault.
SeqDelta::Item pop_back_op_atoms(AtomStack& stack, std::optional<std::uint64_t> count);

}  // namespace velkor::docengine
