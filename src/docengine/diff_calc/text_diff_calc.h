// The text diff in tracker form: the container's ops replayed in causal order
// into a sequence tracker, whose diff between two versions becomes a raw
// text delta over the document's arena. The tracker is kept between calls and
// fed only the ops it has not seen. Not thread-safe; under the op log's lock.
#pragma once

#include "docengine/common/container_idx.h"
#include "docengine/container/richtext/tracker/tracker.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;

class TextDiffCalculator {
 public:
  // The delta that takes the text from `from` to `to`. A tracker fed past
  // `to` (after a rollback) starts over from the empty version.
  RawTextDeltaRope calculate(const OpLog& oplog, ContainerIdx idx, const VersionVector& from, const VersionVector& to);

 private:
  Tracker tracker_;
  VersionVector fed_;
};

}  // namespace velkor::docengine
