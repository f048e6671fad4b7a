// Stop texts of the B-tree's broken-invariant faults, thrown as InternalFault.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/internal_fault.h"

namespace velkor::docengine::btree_fault {

// Builds the message for a broken tree invariant and throws it as an InternalFault. Since these
// functions do not return, callers such as leaf_position can end on one without a return
// statement, and gnu::cold tells the compiler to treat the paths leading here as unlikely.
inline constexpr const char* kUnreachable = "internal error: entered unreachable code";

[[noreturn, gnu::cold]] inline void stale_index() {
  throw InternalFault("btree: arena index does not resolve to a live node");
}

[[noreturn, gnu::cold]] inline void not_a_child() {
  throw InternalFault("btree: node is not among its parent's children");
}

[[noreturn, gnu::cold]] inline void wrong_node_kind(const char* what) { throw InternalFault(what); }

[[noreturn, gnu::cold]] inline void slot_not_packable(std::size_t slot) {
  throw InternalFault("btree: node slot " + std::to_string(slot) + " exceeds the packed index range");
}

[[noreturn, gnu::cold]] inline void unreachable() { throw InternalFault(kUnreachable); }

// Callers pass (0, 0) when they need the first entry of an empty sequence, which reads as len 0,
// index 0.
[[noreturn, gnu::cold]] inline void index_out_of_bounds(std::size_t len, std::size_t index) {
  throw InternalFault("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                      std::to_string(index));
}

// An index equal to len is legal for an insertion, where it means append, so the text says <= len.
[[noreturn, gnu::cold]] inline void insertion_out_of_bounds(std::size_t len, std::size_t index) {
  throw InternalFault("insertion index (is " + std::to_string(index) + ") should be <= len (is " +
                      std::to_string(len) + ")");
}

[[noreturn, gnu::cold]] inline void capacity_exceeded(std::size_t capacity) {
  throw InternalFault("capacity exceeded: the vector holds at most " + std::to_string(capacity) +
                      " entries");
}

}  // namespace velkor::docengine::btree_fault
