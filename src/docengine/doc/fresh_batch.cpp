/*
 * Tests a batch in two passes, giving up at the first failure. The first checks the ops while it
 * builds the per-peer end counters and the set of root names; the second compares dependencies
 * with the finished counters. The change store is asked about the names last, once the set is
 * complete.
 */
#include "docengine/doc/fresh_batch.h"

#include "docengine/common/mergeable.h"
#include "docengine/dag/op_log.h"
#include "docengine/doc/root_container_name.h"

namespace velkor::docengine {

namespace {

bool is_plain_root(const ContainerID& id) { return id.is_root() && !id.is_mergeable_child(); }

// Adds the root map's name when the op only sets a plain value in it.
bool fresh_op(const SharedArena& arena, const Op& op, std::unordered_set<InternalString>& root_names) {
  const std::optional<ContainerID> id = arena.idx_to_id(op.container);
  if (!id || !is_plain_root(*id) || id->container_type() != ContainerType::kMap) return false;
  const MapSet* set = op.content.map();
  if (set == nullptr) return false;
  // A set without a value skips these tests, but its root name is still recorded.
  if (set->value.has_value()) {
    if (set->value->get<ContainerID>() != nullptr) return false;
    if (!is_valid_root_container_name(id->name().as_str())) return false;
    if (mergeable_marker_container_type(*id, set->key.as_str(), *set->value)) return false;
  }
  root_names.insert(id->name());
  return true;
}

}  // namespace

std::optional<FreshBatchInfo> fresh_batch_info(const OpLog& oplog, const std::vector<Change>& changes) {
  if (changes.empty() || !oplog.dag().shallow_root_vv().empty()) return std::nullopt;
  FreshBatchInfo info;
  const VersionVector& known = oplog.dag().vv();
  for (const Change& change : changes) {
    if (known.get(change.peer()) != 0) return std::nullopt;
    // A peer's changes must follow each other without a gap: after one that ends at 5, the next
    // must start at 5.
    if (change.id.counter != info.batch_vv.get(change.peer())) return std::nullopt;
    info.batch_vv.insert(change.peer(), change.ctr_end());
    for (const Op& op : change.ops) {
      if (!fresh_op(*oplog.arena(), op, info.root_names)) return std::nullopt;
    }
  }
  // Needs its own pass, since a dependency may point at a peer whose changes come later in the
  // batch.
  for (const Change& change : changes) {
    for (const ID& dep : change.deps.ids()) {
      if (dep.counter >= info.batch_vv.get(dep.peer)) return std::nullopt;
    }
  }
  if (oplog.change_store().mentions_any_root_name(info.root_names)) return std::nullopt;
  return info;
}

}  // namespace velkor::docengine
