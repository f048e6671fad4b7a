// The containers an op creates: container values it sets or inserts, and the
// metadata map of a node a tree create makes. Reads the arena under its locks.
#pragma once

#include <functional>

#include "docengine/common/container_id.h"
#include "docengine/oplog/op.h"

namespace velkor::docengine {

class SharedArena;

// Calls `visitor` once per created container, in order; values of a list
// insert are read from `arena` (the visitor runs holding its value list).
void visit_op_value_containers(const OpContent& content, const SharedArena& arena,
                               const std::function<void(const ContainerID&)>& visitor);

}  // namespace velkor::docengine
