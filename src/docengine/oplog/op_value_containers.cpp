/*
 * Reports the containers that one op brings into being, chosen by the kind of its content: a
 * container value written to a map key, the metadata map of a created tree node, or container
 * values a list op inserts or sets. Map deletes, tree moves and counter increments report nothing.
 */
#include "docengine/oplog/op_value_containers.h"

#include "docengine/arena/shared_arena.h"

namespace velkor::docengine {

void visit_op_value_containers(const OpContent& content, const SharedArena& arena,
                               const std::function<void(const ContainerID&)>& visitor) {
  if (const MapSet* m = content.map()) {
    if (m->value) {
      if (const ContainerID* id = m->value->get<ContainerID>()) visitor(*id);
    }
    return;
  }
  if (const TreeOp* t = content.tree()) {
    if (const auto* create = std::get_if<TreeOp::Create>(&t->action)) {
      visitor(ContainerID::normal(create->target.peer, create->target.counter, ContainerType::kMap));
    }
    return;
  }
  const InnerListOp* l = content.list();
  if (l == nullptr) return;
  if (const auto* insert = l->get<InnerListOp::Insert>()) {
    // A placeholder range carries only a length, not arena positions, so there are no values to
    // look up.
    if (!insert->slice.is_placeholder() && insert->slice.start < insert->slice.end) {
      arena.visit_value_containers(insert->slice.start, insert->slice.end, visitor);
    }
  } else if (const auto* set = l->get<InnerListOp::Set>()) {
    if (const ContainerID* id = set->value.get<ContainerID>()) visitor(*id);
  }
}

}  // namespace velkor::docengine
