// The events a document state produces: recorded batches of per-container
// diffs and the DocDiff they become, with each container's path from a
// root. Values; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/state/event_diff.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

enum class TriggerKind : std::uint8_t { Local = 0, Import = 1, Checkout = 2 };

// Where a child sits in its parent: a map key (also a root's name), a list
// position, or the tree node whose metadata map it is.
class PathIndex {
 public:
  using Variant = std::variant<InternalString, std::uint64_t, TreeID>;

  static PathIndex key(InternalString key) { return PathIndex(Variant(std::in_place_index<0>, std::move(key))); }
  static PathIndex seq(std::uint64_t pos) { return PathIndex(Variant(std::in_place_index<1>, pos)); }
  static PathIndex node(TreeID node) { return PathIndex(Variant(std::in_place_index<2>, node)); }

  const InternalString* as_key() const { return std::get_if<0>(&v_); }
  const std::uint64_t* as_seq() const { return std::get_if<1>(&v_); }
  const TreeID* as_node() const { return std::get_if<2>(&v_); }
  friend bool operator==(const PathIndex&, const PathIndex&) = default;

 private:
  explicit PathIndex(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// From the root down to the container itself.
using ContainerPath = std::vector<std::pair<ContainerID, PathIndex>>;

struct ContainerDiffEntry {
  ContainerIdx idx;
  EventDiff diff;
};

// Diffs applied or committed together, with one origin and trigger.
struct PendingDiffBatch {
  InternalString origin;
  TriggerKind trigger = TriggerKind::Local;
  std::vector<ContainerDiffEntry> entries;
  Frontiers version_after;
};

// One container in an event.
struct ContainerChange {
  ContainerID id;
  ContainerPath path;
  ContainerIdx idx;
  bool is_unknown = false;
  EventDiff diff;
};

// One event: what changed between two versions, parents before children.
struct DocDiff {
  Frontiers from;
  Frontiers to;
  InternalString origin;
  TriggerKind trigger = TriggerKind::Local;
  std::vector<ContainerChange> changes;
};

}  // namespace velkor::docengine
