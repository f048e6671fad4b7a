/*
 * Splits, joins and prints the value arrays of list delta items, moving values from array to array
 * rather than copying them. Going past 8 values faults in the two joins, while try_insert_value
 * reports it by returning false.
 */
#include "docengine/delta_rope/list_delta_item.h"

#include <utility>

namespace velkor::docengine {

std::string debug_string(const ArrayVec& values) {
  std::string out = "ArrayVec { vec: [";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i].debug_string();
  }
  return out + "] }";
}

std::string ListDeltaMeta::debug_string() const {
  return std::string("ListDeltaMeta { from_move: ") + (from_move ? "true" : "false") + " }";
}

ArrayVec ListDeltaPolicy::split_value(ArrayVec& v, std::uint64_t p) {
  ArrayVec tail;
  for (std::size_t i = static_cast<std::size_t>(p); i < v.size(); ++i) tail.push_back(std::move(v[i]));
  // The values from `p` on are only moved-from shells by now, so they are dropped; 5 values cut at
  // 3 leave 3 and 2.
  v.truncate(static_cast<std::size_t>(p));
  return tail;
}

void ListDeltaPolicy::append_value(ArrayVec& left, ArrayVec&& right) {
  if (!values_join(left, right)) btree_fault::unreachable();
  for (ValueOrHandler& value : right) left.push_back(std::move(value));
}

void ListDeltaPolicy::prepend_value(ArrayVec& right, ArrayVec&& left) {
  if (!values_join(left, right)) btree_fault::unreachable();
  // Growing `left` and handing it back keeps the order without shifting `right`.
  for (ValueOrHandler& value : right) left.push_back(std::move(value));
  right = std::move(left);
}

bool ListDeltaPolicy::try_insert_value(ArrayVec& into, std::uint64_t at, ArrayVec& v) {
  // A refusal leaves both arrays untouched.
  if (!values_join(into, v) || at > into.size()) return false;
  std::size_t pos = static_cast<std::size_t>(at);
  for (ValueOrHandler& value : v) into.insert(pos++, std::move(value));
  v.clear();
  return true;
}

}  // namespace velkor::docengine
