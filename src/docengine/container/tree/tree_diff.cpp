/*
 * Renders tree deltas and diffs as text for reading. The lists format their items, the items their
 * action, and the actions the parent and position, so a change to an inner format shows in the
 * outer texts as well.
 */
#include "docengine/container/tree/tree_diff.h"

#include <fmt/format.h>

namespace velkor::docengine {

namespace {

// Keeps the optional visible: the single byte 0x80 gives "Some(FractionalIndex(80))", where
// position_text gives "FractionalIndex(80)".
std::string optional_position_text(const std::optional<FractionalIndex>& position) {
  if (!position) return "None";
  return "Some(FractionalIndex(" + fractional_index_hex(*position) + "))";
}

std::string position_text(const FractionalIndex& position) {
  return "FractionalIndex(" + fractional_index_hex(position) + ")";
}

}  // namespace

std::string TreeDeltaAction::debug_string() const {
  switch (kind) {
    case Kind::Create:
      // Create and Move print the position without "Some", as they are meant to carry one; a
      // missing one prints "None" instead of dereferencing an empty optional.
      return "Create { parent: " + parent.debug_string() + ", position: " +
             (position ? position_text(*position) : std::string("None")) + " }";
    case Kind::UnCreate: return "UnCreate";
    case Kind::Move:
      return "Move { parent: " + parent.debug_string() + ", position: " +
             (position ? position_text(*position) : std::string("None")) + " }";
    case Kind::Delete:
      return "Delete { parent: " + parent.debug_string() + ", position: " + optional_position_text(position) + " }";
    // Leaves the switch for the return below it, so every path out of the function returns a
    // string.
    case Kind::MoveInDelete: break;
  }
  return "MoveInDelete { parent: " + parent.debug_string() + ", position: " + optional_position_text(position) + " }";
}

std::string TreeDeltaItem::debug_string() const {
  return "TreeDeltaItem { target: " + target.debug_string() + ", action: " + action.debug_string() +
         ", last_effective_move_op_id: " + last_effective_move_op_id.debug_string() + " }";
}

// Each item ends with a comma, a space and a newline, the last one too; an empty delta still has
// the newline after the opening bracket.
std::string TreeDelta::debug_string() const {
  std::string out = "TreeDelta{ diff: [\n";
  for (const TreeDeltaItem& item : diff) {
    out += '\t';
    out += item.debug_string();
    out += ", \n";
  }
  out += "]}";
  return out;
}

std::string TreeExternalDiff::debug_string() const {
  switch (kind) {
    case Kind::Create:
      // Doubled braces are fmt's escape for a literal brace; single ones mark arguments.
      return fmt::format("Create {{ parent: {}, index: {}, position: {} }}", parent.debug_string(), index,
                         position_text(position));
    case Kind::Move:
      return fmt::format("Move {{ parent: {}, index: {}, position: {}, old_parent: {}, old_index: {} }}",
                         parent.debug_string(), index, position_text(position), old_parent.debug_string(), old_index);
    case Kind::Delete: break;
  }
  return fmt::format("Delete {{ old_parent: {}, old_index: {} }}", old_parent.debug_string(), old_index);
}

std::string TreeDiffItem::debug_string() const {
  return "TreeDiffItem { target: " + target.debug_string() + ", action: " + action.debug_string() + " }";
}

std::string TreeDiff::debug_string() const {
  std::string out = "TreeDiff { diff: [";
  for (std::size_t i = 0; i < diff.size(); ++i) {
    // The separator goes before every item but the first, so an empty diff prints as "TreeDiff {
    // diff: [] }".
    if (i > 0) out += ", ";
    out += diff[i].debug_string();
  }
  return out + "] }";
}

}  // namespace velkor::docengine
