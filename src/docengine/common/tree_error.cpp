/*
 * Turns a tree error into its message, choosing by kind and filling in the id or numbers that kind
 * carries.
 */
#include "docengine/common/tree_error.h"

#include <fmt/format.h>

namespace velkor::docengine {

std::string SorvTreeError::display() const {
  switch (kind_) {
    case Kind::CyclicMoveError: return "`Cycle move` occurs when moving tree nodes.";
    case Kind::InvalidParent: return "The provided parent id is invalid";
    case Kind::TreeNodeParentNotFound: return "The parent of tree node is not found " + tree_id_.debug_string();
    case Kind::TreeNodeNotExist: return "TreeID " + tree_id_.debug_string() + " doesn't exist";
    case Kind::IndexOutOfBound:
      // The index comes first in the text, then the length: index 5 with length 3 reads "The
      // index(5) should be <= the length of children (3)".
      return fmt::format("The index({}) should be <= the length of children ({})", index_, len_);
    case Kind::FractionalIndexNotEnabled:
      return "Fractional index is not enabled, you should enable it first by "
             "`SorvTree::set_enable_fractional_index`";
    case Kind::TreeNodeDeletedOrNotExist: return "TreeID " + tree_id_.debug_string() + " is deleted or does not exist";
  }
  // Only a value outside the listed enumerators gets here.
  return {};
}

}  // namespace velkor::docengine
