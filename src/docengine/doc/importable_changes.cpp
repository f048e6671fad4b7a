/*
 * Walks the ops of each change in order and refuses the first that names an unknown container type
 * or holds half of a text mark. Marks are judged from both sides: a start looks at the op after it
 * and an end at the op before it, so either half alone is enough to fail the change. The changes
 * themselves are only read.
 */
#include "docengine/doc/importable_changes.h"

#include <optional>
#include <string>

#include "docengine/arena/shared_arena.h"
#include "docengine/oplog/op_value_containers.h"

namespace velkor::docengine {
namespace {

bool is_style(const Op& op, bool start) {
  const InnerListOp* list = op.content.list();
  if (list == nullptr) return false;
  return start ? list->get<InnerListOp::StyleStart>() != nullptr : list->get<InnerListOp::StyleEnd>() != nullptr;
}

SorvError unknown_type(const std::string& what) {
  return SorvError::decode_error("a change names a container of a type this version does not know: " + what);
}

}  // namespace

std::expected<void, SorvError> check_importable_change(const Change& change, const SharedArena& arena,
                                                       bool starts_at_trimmed_history) {
  const std::vector<Op>& ops = change.ops;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const Op& op = ops[k];
    if (op.container.get_type().is_unknown()) return std::unexpected(unknown_type(op.container.debug_string()));
    std::optional<ContainerID> unknown_child;
    // The visitor has no way to stop early, so the first unknown child is kept and later ones are
    // passed over.
    visit_op_value_containers(op.content, arena, [&](const ContainerID& child) {
      if (!unknown_child && child.container_type().is_unknown()) unknown_child = child;
    });
    if (unknown_child) return std::unexpected(unknown_type(unknown_child->debug_string()));
    // A mark is its start op followed at once by its end op.
    const bool unpaired_start =
        is_style(op, true) && (k + 1 == ops.size() || !is_style(ops[k + 1], false) || !(ops[k + 1].container == op.container));
    // For an end at k == 0 there is no earlier op to look at, so the flag alone decides. Elsewhere
    // the op before must be a start in the same container: in start, insert, end, the start
    // already fails at its own index.
    const bool unpaired_end =
        is_style(op, false) && (k == 0 ? !starts_at_trimmed_history
                                       : !is_style(ops[k - 1], true) || !(ops[k - 1].container == op.container));
    if (unpaired_start || unpaired_end) {
      return std::unexpected(SorvError::decode_error("text mark " + ID{change.peer(), op.counter}.to_string() +
                                                     " does not have its start and end side by side in its change"));
    }
  }
  return {};
}

// Leaves the trimmed-history flag at false, so a change here may not open with a mark's end.
std::expected<void, SorvError> check_importable_changes(const std::vector<Change>& changes, const SharedArena& arena) {
  for (const Change& change : changes) {
    if (auto importable = check_importable_change(change, arena); !importable) return importable;
  }
  return {};
}

}  // namespace velkor::docengine
