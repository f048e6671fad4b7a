/*
 * Sorts a change into unknown, wholly known or partly known against the peer's known counter, then
 * keeps, drops or cuts it. The three public functions share that decision and differ only in how
 * they deliver the result.
 */
#include "docengine/oplog/change_trim.h"

namespace velkor::docengine {
namespace {

enum class Known { None, All, Prefix };

Known known_part(Counter known, const Change& change) {
  if (change.id.counter >= known) return Known::None;
  // The test for no ops must come before Prefix, because slicing an empty change would fault.
  if (change.ops.empty() || change.ctr_end() <= known) return Known::All;
  return Known::Prefix;
}

Change unknown_tail(Counter known, const Change& change) {
  // With known 13 and a change starting at 10, the first 3 atoms are dropped and the tail starts
  // at counter 13.
  const auto from = static_cast<std::uint64_t>(static_cast<std::int64_t>(known) - change.id.counter);
  return change.slice(from, change.atom_len());
}

}  // namespace

std::optional<Change> trim_known_prefix(const VersionVector& vv, Change change) {
  const Counter known = vv.get(change.peer());
  switch (known_part(known, change)) {
    case Known::None: return change;
    case Known::All: return std::nullopt;
    case Known::Prefix: return unknown_tail(known, change);
  }
  return std::nullopt;
}

bool trim_known_prefix_for_updates(Counter known, std::vector<Change>& changes, std::size_t index) {
  Change& change = changes.at(index);
  switch (known_part(known, change)) {
    case Known::None: return true;
    case Known::All: return false;
    case Known::Prefix: change = unknown_tail(known, change); return true;
  }
  return false;
}

void push_unknown_part(const VersionVector& vv, std::vector<Change>& out, const Change& change) {
  const Counter known = vv.get(change.peer());
  switch (known_part(known, change)) {
    case Known::None: out.push_back(change); break;
    case Known::All: break;
    case Known::Prefix: out.push_back(unknown_tail(known, change)); break;
  }
}

}  // namespace velkor::docengine
