// The question an import asks about a decoded batch before merging it:
// whether it is fresh (new peers from their first op, self-contained, plain
// values in root maps nobody touched). Run under the op log's lock.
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

}  // namespace velkor::docengine
