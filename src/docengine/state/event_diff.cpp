/*
 * Copies, tests and merges container event diffs by visiting the alternative each one holds. The
 * branch is picked at compile time from the held type, so every kind keeps its own rule. Merging
 * changes the left diff in place, so a chain of diffs must be composed oldest first.
 */
#include "docengine/state/event_diff.h"

#include <cmath>
#include <limits>

namespace velkor::docengine {

EventDiff EventDiff::clone() const {
  return std::visit(
      [](const auto& d) -> EventDiff {
        using T = std::decay_t<decltype(d)>;
        // The ropes are duplicated through their own clone(); the other kinds use their copy
        // constructor.
        if constexpr (std::is_same_v<T, ListDeltaRope> || std::is_same_v<T, TextDeltaRope>) {
          return EventDiff(d.clone());
        } else {
          return EventDiff(T(d));
        }
      },
      v_);
}

bool EventDiff::is_empty() const {
  return std::visit(
      [](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ListDeltaRope> || std::is_same_v<T, TextDeltaRope>) {
          return d.full_len() == 0;
        } else if constexpr (std::is_same_v<T, MapEventDiff>) {
          return d.updated.empty();
        } else if constexpr (std::is_same_v<T, CounterEventDiff>) {
          return std::abs(d.delta) < std::numeric_limits<double>::epsilon();
        } else if constexpr (std::is_same_v<T, TreeDiff>) {
          return d.is_empty();
        } else {
          return true;
        }
      },
      v_);
}

bool EventDiff::compose(const EventDiff& next) {
  // Equal indexes guarantee that std::get<T> below finds the same alternative in `next`; it would
  // throw otherwise.
  if (v_.index() != next.v_.index()) return false;
  return std::visit(
      [&](auto& first) {
        using T = std::decay_t<decltype(first)>;
        const T& second = std::get<T>(next.v_);
        if constexpr (std::is_same_v<T, ListDeltaRope> || std::is_same_v<T, TextDeltaRope>) {
          first.compose(second);
          return true;
        } else if constexpr (std::is_same_v<T, MapEventDiff>) {
          // A key in both diffs takes the later value and idlp whole, so a later deletion replaces
          // an earlier value.
          for (const auto& [key, value] : second.updated) first.updated.insert_or_assign(key, value);
          return true;
        } else if constexpr (std::is_same_v<T, CounterEventDiff>) {
          // Opposite increments cancel: +2 then -2 leaves 0, which is_empty reports as empty.
          first.delta += second.delta;
          return true;
        } else if constexpr (std::is_same_v<T, TreeDiff>) {
          first.diff.insert(first.diff.end(), second.diff.begin(), second.diff.end());
          return true;
        } else {
          return false;
        }
      },
      v_);
}

}  // namespace velkor::docengine
