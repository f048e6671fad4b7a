// Two questions an import asks about a decoded batch before merging it:
// whether it is fresh (new peers from their first op, self-contained, plain
// values in root maps nobody touched) and which roots its parked changes
// write to. Run under the op log's lock.
#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/internal_string.h"
#include "docengine/oplog/change.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;

struct FreshBatchInfo {
  VersionVector batch_vv;  // per peer, the end counter of its changes
  std::unordered_set<InternalString> root_names;
};

// Nothing when any test fails; a root name that is not valid (peer data)
// makes the batch not fresh.
std::optional<FreshBatchInfo> fresh_batch_info(const OpLog& oplog, const std::vector<Change>& changes);

// The plain root containers written by the changes that will be parked,
// in a fixed order.
std::vector<ContainerID> pending_bound_roots(const OpLog& oplog, const std::vector<Change>& changes);

}  // namespace velkor::docengine
