// The atom stack the event conversion composes list deltas with. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list_state/seq_delta.h"

namespace velkor::docengine {

// A delta's items in reverse order: the next item is the last element.
using AtomStack = std::vector<SeqDelta::Item>;

// Takes the next `count` atoms (all of the next item when none is given),
// splitting that item when it is longer. An empty stack gives a retain of
// everything. Splitting a one-value insert is an InternalFault.
SeqDelta::Item pop_back_op_atoms(AtomStack& stack, std::optional<std::uint64_t> count);

}  // namespace velkor::docengine
