// What a subscriber learns about one container: the event form of a diff,
// with child containers as handlers. Values; not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/tree/tree_diff.h"
#include "docengine/delta_rope/list_delta_rope.h"
#include "docengine/delta_rope/text_delta_rope.h"
#include "docengine/handler/value_or_handler.h"

namespace velkor::docengine {

// Turns a value entering an event into what the event carries: the
// document's handler for a container value, the value itself otherwise.
using ValueResolver = std::function<ValueOrHandler(SorvValue)>;

// One map entry of an event: the value (none: deleted or gone) and the write.
struct ResolvedMapValue {
  std::optional<ValueOrHandler> value;
  IdLp idlp;
};

// Keys in text order, so that events read the same on every run.
struct MapEventDiff {
  std::map<InternalString, ResolvedMapValue> updated;
};

// A counter's increment.
struct CounterEventDiff {
  double delta = 0;
};

// A container of a kind this version does not know: nothing to report.
struct UnknownEventDiff {};

// One alternative per container kind.
class EventDiff {
 public:
  using Variant =
      std::variant<ListDeltaRope, TextDeltaRope, MapEventDiff, CounterEventDiff, UnknownEventDiff, TreeDiff>;

  template <typename Kind>
    requires std::is_constructible_v<Variant, Kind>
  EventDiff(Kind diff) : v_(std::move(diff)) {}  // NOLINT: every kind converts
  EventDiff(EventDiff&&) noexcept = default;
  EventDiff& operator=(EventDiff&&) noexcept = default;
  EventDiff clone() const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // Text and list: no item length; map: no entry; counter: below the f64
  // epsilon; unknown: always.
  bool is_empty() const;
  // This diff followed by `next`, same kinds only. False (and this diff
  // unchanged) for different kinds or two unknown diffs.
  bool compose(const EventDiff& next);

 private:
  Variant v_;
};

}  // namespace velkor::docengine
