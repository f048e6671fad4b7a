// The text diff in tracker form: the container's ops replayed in causal order
// into a sequence tracker, whose diff between two versions becomes a raw
// text delta over the document's arena. Not thread-safe; under the op log's lock.
#pragma once

#include "docengine/common/container_idx.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;

RawTextDeltaRope calc_text_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                const VersionVector& to);

}  // namespace velkor::docengine
