// The diff of a text container between two versions, as a raw text delta.
// Tracker form: the ops are replayed into a sequence tracker kept between
// calculations, whose diff is read out. Linear form: for one line of
// history, the delta is built straight from the ops as they arrive.
// Not thread-safe: used under the op log's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "docengine/container/richtext/tracker/tracker.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"
#include "docengine/diff_calc/diff_calc_types.h"
#include "docengine/diff_calc/linear_text_diff.h"
#include "docengine/richtext/style_op.h"
#include "docengine/state/container_diff.h"

namespace velkor::docengine {

class OpLog;

// A style mark met while feeding, with the position of its end.
struct TrackedStyle {
  SharedStyleOp style;
  std::uint32_t end = 0;
};

// The start that belongs to the style end op `end_id` of text `idx` (its
// start is the op just before it), read from the stored changes, or below a
// shallow root from the root's text; none when it is in neither.
std::optional<TrackedStyle> style_start_for_end(const OpLog& oplog, ContainerIdx idx, ID end_id);

class RichtextDiffCalculator {
 public:
  RichtextDiffCalculator();

  // Linear mode switches to the linear form; other modes keep (or reset)
  // the tracker so that it can take ops made on top of `vv`.
  void start_tracking(const OpLog& oplog, ContainerIdx idx, const VersionVector& vv, DiffMode mode);
  // Feeds one op; `vv` (first op of this container in its change) is the
  // version the op was made at.
  void apply_change(const OpLog& oplog, const OpInChange& op, const VersionVector* vv);
  std::pair<InternalDiff, DiffMode> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                   const DiffCalcVersionInfo& info);
  void finish_pass();

  // An op was fed at a version that does not include the diff's source.
  void set_needs_replay();
  bool is_linear() const { return linear_ != nullptr; }

 private:
  struct TrackerForm {
    std::vector<TrackedStyle> styles;
    Tracker tracker;
    VersionVector start_vv;
    bool needs_replay = false;
    // A shallow document's text at its root, whose spans the tracker knows
    // by id only.
    std::vector<TextChunk> root_text;
  };
  // Puts the shallow root's text into a fresh tracker as spans known by id.
  static void prime_from_shallow_root(const OpLog& oplog, ContainerIdx idx, TrackerForm& form,
                                      const VersionVector& target);
  struct LinearForm {
    LinearTextDiff diff;
    std::optional<TrackedStyle> last_style_start;
  };

  void apply_linear(const OpLog& oplog, const OpInChange& op);
  // A tracker started at the empty version takes the ops of `vv` it lacks.
  void catch_up(const OpLog& oplog, ContainerIdx idx, const VersionVector& vv);
  // A fresh tracker fed every op of the container up to `vv`.
  void replay(const OpLog& oplog, ContainerIdx idx, const VersionVector& vv);

  std::unique_ptr<TrackerForm> tracked_;
  std::unique_ptr<LinearForm> linear_;
};

}  // namespace velkor::docengine
