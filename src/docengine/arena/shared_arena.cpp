/*
 * Gives each container id a dense index and keeps its parent link and depth, next to the
 * document's list values and text. Public methods take a lock and hand the tables to the _locked
 * functions, which rely on the caller holding it for writing. Links that registration cannot
 * derive from the id are filled in later, by set_parent or by asking the resolver. A checkpoint
 * records only lengths and totals; rolling back cuts the lists to those lengths, which works
 * because they only grow in between.
 */
#include "docengine/arena/shared_arena.h"

#include <limits>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

constexpr std::uint32_t kMaxDepth = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxMergeableChainNameBytes = std::size_t{16} << 20;

bool is_plain_root(const ContainerID& id) { return id.is_root() && !id.is_mergeable_child(); }

// The depth below a parent of depth `parent_depth` (0: unknown).
std::uint16_t child_depth(std::uint32_t parent_depth) {
  // A parent at 65534 gives 65535, the largest depth a table entry can hold; a parent at 65535
  // gives 0, so anything deeper counts as unknown.
  return parent_depth == 0 || parent_depth >= kMaxDepth ? 0 : static_cast<std::uint16_t>(parent_depth + 1);
}

// Runs `work` under `guard`. A fault raised by a range check (which found
// the state unchanged) releases the lock before it travels on, so the lock
// stays usable for the rollback that follows a failed import.
template <typename Guard, typename Work>
decltype(auto) unpoisoned(Guard guard, Work&& work) {
  try {
    // The result is built before the guard goes, so values copied out of the state are copied
    // under the lock. Exceptions other than InternalFault are not caught and unwind through the
    // guard itself.
    return work(*guard);
  } catch (const InternalFault&) {
    { Guard released = std::move(guard); }
    throw;
  }
}

const ContainerID& id_at(const std::vector<ContainerID>& ids, ContainerIdx idx) {
  fault_unless(idx.position() < ids.size(), "unknown container position in the shared arena");
  return ids[idx.position()];
}

}  // namespace

SharedArena::SharedArena() : str_(std::make_shared<EngineMutex<StrArena>>()) {}

// Returns the index of id itself, new or old. Every check that can refuse the id comes before the
// first write, so an error leaves the tables as they were.
std::expected<ContainerIdx, SorvError> SharedArena::register_locked(Tables& t, const ContainerID& id) {
  if (auto found = t.idx_by_id.find(id); found != t.idx_by_id.end()) return found->second;

  // A mergeable child brings its unregistered ancestors along. Walked
  // iteratively: the chain comes from a name that peers control.
  // Each ancestor's name is a prefix of its child's, so a long name would
  // cost memory quadratic in its length: the chain's names are budgeted.
  std::vector<ContainerID> chain{id};
  // Set only when the walk meets a registered ancestor. If it ends at an id that is no mergeable
  // child instead, that id becomes the last entry of the chain and this stays empty.
  std::optional<ContainerIdx> registered_top_parent;
  std::size_t chain_name_bytes = 0;
  while (chain.back().is_mergeable_child()) {
    ContainerID parent = *chain.back().mergeable_parent();
    if (auto found = t.idx_by_id.find(parent); found != t.idx_by_id.end()) {
      registered_top_parent = found->second;
      break;
    }
    // Counts the ancestors to be added, not the name of id itself or of an ancestor that is
    // already registered.
    chain_name_bytes += parent.name().size();
    if (chain_name_bytes > kMaxMergeableChainNameBytes) {
      return std::unexpected(SorvError::decode_error("Mergeable container path too long"));
    }
    chain.push_back(std::move(parent));
  }
  // Its state could never be stored; a mergeable child's ancestors are
  // shorter prefixes of it.
  if (!id.fits_state_key()) {
    return std::unexpected(SorvError::decode_error("Container id longer than 65535 bytes"));
  }
  // Tests the whole chain at once, so it is added completely or not at all: with 134217726
  // containers held, a chain of two still fits and a chain of three is refused.
  if (t.container_ids.size() + chain.size() > ContainerIdx::kMaxContainers) {
    return std::unexpected(SorvError::decode_error("Too many containers: a document holds at most 134217728"));
  }

  // Positions go child first, then each parent, as registration reaches them.
  std::vector<ContainerIdx> indices;
  indices.reserve(chain.size());
  for (const ContainerID& cid : chain) {
    // The position is the place in both container_ids and depths, so each turn must push to both
    // exactly once. With 10 containers held, a child, its parent and its top ancestor get 10, 11
    // and 12.
    const auto position = static_cast<std::uint32_t>(t.container_ids.size());
    const ContainerIdx idx = ContainerIdx::from_parts(cid.container_type(), position);
    t.container_ids.push_back(cid);
    t.idx_by_id.emplace(cid, idx);
    indices.push_back(idx);
    if (cid.is_normal()) {
      // Its parent comes later, from set_parent or get_parent.
      t.depths.push_back(0);
    } else if (cid.is_mergeable_child()) {
      // Listed among the roots but not the top-level ones. The depth of 0 stands until the linking
      // loop below.
      t.root_containers.push_back(idx);
      t.depths.push_back(0);
    } else {
      t.root_containers.push_back(idx);
      t.top_level_roots.push_back(idx);
      // An entry holding nothing means the container is known to have no parent; a missing entry
      // means the parent has not been found yet. The lookups below depend on the difference.
      t.parents.insert_or_assign(idx, std::nullopt);
      t.depths.push_back(1);
    }
  }
  // Link each mergeable child to its parent, topmost first, so depths flow down.
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (!chain[i].is_mergeable_child()) continue;
    // Only the last chain entry has no successor, and if it is a mergeable child the walk stopped
    // at a registered parent, so the dereference has a value. Under a new root at depth 1, the
    // next entries down get 2 and 3.
    const ContainerIdx parent = i + 1 < chain.size() ? indices[i + 1] : *registered_top_parent;
    set_parent_locked(t, indices[i], parent);
  }
  return indices.front();
}

std::expected<ContainerIdx, SorvError> SharedArena::register_container(const ContainerID& id) {
  auto tables = tables_.write();
  return register_locked(*tables, id);
}

std::expected<ContainerIdx, SorvError> SharedArena::register_child_container(const ContainerID& child,
                                                                             ContainerIdx parent) {
  auto tables = tables_.write();
  auto idx = register_locked(*tables, child);
  // Replaces the link that registration derived for a mergeable child, and any link an earlier
  // call stored.
  if (idx) set_parent_locked(*tables, *idx, parent);
  return idx;
}

void SharedArena::set_parent_locked(Tables& t, ContainerIdx child, std::optional<ContainerIdx> parent) {
  fault_unless(child.position() < t.depths.size(), "unknown container position in the shared arena");
  t.parents.insert_or_assign(child, parent);
  if (!parent) {
    // No parent means the container counts as a root, which has depth 1.
    t.depths[child.position()] = 1;
    return;
  }
  fault_unless(parent->position() < t.depths.size(), "unknown container position in the shared arena");
  // A parent of unknown depth leaves the child at 0 too; depth_locked works it out when somebody
  // asks.
  t.depths[child.position()] = child_depth(t.depths[parent->position()]);
}

void SharedArena::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) {
  unpoisoned(tables_.write(), [&](Tables& t) { set_parent_locked(t, child, parent); });
}

// Answers from the table if it can; otherwise asks the resolver, registers the parent it names and
// stores the link, so that the next call finds it in the table.
std::optional<ContainerIdx> SharedArena::get_parent(ContainerIdx idx) {
  ContainerID id;
  std::shared_ptr<const ParentResolver> resolver;
  {
    auto tables = tables_.read();
    // Copied, not referenced: once the lock is released, a registration may reallocate
    // container_ids.
    id = id_at(tables->container_ids, idx);
    if (auto entry = tables->parents.find(idx); entry != tables->parents.end()) return entry->second;
    if (is_plain_root(id)) return std::nullopt;
    // Sharing ownership keeps this resolver alive through the call even if set_parent_resolver
    // replaces it meanwhile.
    resolver = tables->parent_resolver;
  }
  // The read lock is released: the resolver may use the arena.
  std::optional<ContainerID> parent_id = resolver ? (*resolver)(id) : std::nullopt;
  if (!parent_id) throw InternalFault("InternalError: Parent is not registered: " + id.to_string());
  auto tables = tables_.write();
  auto parent = register_locked(*tables, *parent_id);
  if (!parent) throw InternalFault("InternalError: Parent is not registered: " + parent.error().display());
  set_parent_locked(*tables, idx, *parent);
  return *parent;
}

// Takes the same path as get_parent, but no resolver, no answer from it and a refused registration
// all give Unknown. The index itself must still be registered: an unknown position faults.
SharedArena::ParentLookup SharedArena::find_parent(ContainerIdx idx) {
  ContainerID id;
  std::shared_ptr<const ParentResolver> resolver;
  {
    auto tables = tables_.read();
    id = id_at(tables->container_ids, idx);
    if (auto entry = tables->parents.find(idx); entry != tables->parents.end()) {
      // A default ParentLookup has kind None, the answer for a container known to have no parent.
      if (!entry->second) return {};
      return ParentLookup{ParentLookup::Kind::Parent, *entry->second};
    }
    if (is_plain_root(id)) return {};
    resolver = tables->parent_resolver;
  }
  std::optional<ContainerID> parent_id = resolver ? (*resolver)(id) : std::nullopt;
  if (!parent_id) return ParentLookup{ParentLookup::Kind::Unknown, {}};
  auto tables = tables_.write();
  auto parent = register_locked(*tables, *parent_id);
  if (!parent) return ParentLookup{ParentLookup::Kind::Unknown, {}};
  set_parent_locked(*tables, idx, *parent);
  return ParentLookup{ParentLookup::Kind::Parent, *parent};
}

std::uint16_t SharedArena::depth_locked(Tables& t, ContainerIdx idx) {
  // Walk up to a container of known depth, then assign depths on the way
  // back down. Iterative, and bounded by the largest depth, so parent links
  // from peer data (long chains or cycles) cannot exhaust the stack or loop.
  std::vector<ContainerIdx> chain;
  // For C below B below the root A, with only A's depth known, the walk collects C and B and stops
  // with base 1; the way back stores 2 for B and 3 for C.
  ContainerIdx current = idx;
  std::uint32_t base = 0;
  while (true) {
    // This refers into container_ids, which register_locked may reallocate further down, so it
    // must not be used after that call. The next turn looks it up afresh.
    const ContainerID& id = id_at(t.container_ids, current);
    if (const std::uint16_t known = t.depths[current.position()]; known != 0) {
      base = known;
      break;
    }
    if (auto entry = t.parents.find(current); entry != t.parents.end()) {
      if (!entry->second) {
        base = 1;
        t.depths[current.position()] = 1;
        break;
      }
      chain.push_back(current);
      current = *entry->second;
    } else if (is_plain_root(id)) {
      base = 1;
      t.depths[current.position()] = 1;
      break;
    } else {
      // Giving up stores nothing for the containers collected so far. They keep depth 0, and a
      // later call tries again, perhaps with a resolver in place.
      if (!t.parent_resolver) return 0;
      std::optional<ContainerID> parent_id = (*t.parent_resolver)(id);
      if (!parent_id) return 0;
      ContainerIdx parent;
      if (auto found = t.idx_by_id.find(*parent_id); found != t.idx_by_id.end()) {
        parent = found->second;
        if (is_plain_root(*parent_id)) {
          // Makes sure the root is marked as parentless and has a depth, so the next turn ends the
          // walk there.
          t.parents.insert_or_assign(parent, std::nullopt);
          if (t.depths[parent.position()] == 0) t.depths[parent.position()] = 1;
        }
      } else {
        auto registered = register_locked(t, *parent_id);
        if (!registered) return 0;
        parent = *registered;
      }
      // Only the depth is kept from the resolver's answer. The link is not written to parents, so
      // get_parent still has to ask for it.
      chain.push_back(current);
      current = parent;
    }
    // A cycle adds one entry per turn, so it ends here with 0 after 65536 of them.
    if (chain.size() > kMaxDepth) return 0;
  }
  std::uint16_t depth = static_cast<std::uint16_t>(base);
  for (std::size_t i = chain.size(); i-- > 0;) {
    depth = child_depth(depth);
    // Past the largest depth the rest of the chain stays at 0: with base 65534 the first container
    // down gets 65535 and the one below it ends the loop.
    if (depth == 0) return 0;
    t.depths[chain[i].position()] = depth;
  }
  return depth;
}

std::uint16_t SharedArena::get_depth(ContainerIdx idx) {
  return unpoisoned(tables_.write(), [&](Tables& t) { return depth_locked(t, idx); });
}

std::optional<ContainerID> SharedArena::idx_to_id(ContainerIdx idx) const {
  auto tables = tables_.read();
  // A position past the table is an answer here, not a fault as in id_at.
  if (idx.position() >= tables->container_ids.size()) return std::nullopt;
  return tables->container_ids[idx.position()];
}

bool SharedArena::is_plain_root_idx(ContainerIdx idx) const {
  const std::uint64_t known = kKnownPlainRoot | idx.to_raw();
  // The flag bit keeps raw index 0 apart from the empty value 0. Poisoned tables skip the shortcut
  // and go through read(), as other calls do.
  if (known_plain_root_.load(std::memory_order_acquire) == known && !tables_.is_poisoned()) return true;
  auto tables = tables_.read();
  const bool plain =
      idx.position() < tables->container_ids.size() && is_plain_root(tables->container_ids[idx.position()]);
  // Stored under the table lock, so a rollback (which clears it under the
  // write lock) cannot be overtaken.
  if (plain) known_plain_root_.store(known, std::memory_order_release);
  return plain;
}

std::optional<ContainerIdx> SharedArena::id_to_idx(const ContainerID& id) const {
  auto tables = tables_.read();
  auto found = tables->idx_by_id.find(id);
  if (found == tables->idx_by_id.end()) return std::nullopt;
  return found->second;
}

std::vector<ContainerIdx> SharedArena::top_level_roots() const { return tables_.read()->top_level_roots; }

std::vector<ContainerIdx> SharedArena::root_containers() const { return tables_.read()->root_containers; }

void SharedArena::set_parent_resolver(std::shared_ptr<const ParentResolver> resolver) {
  tables_.write()->parent_resolver = std::move(resolver);
}

// Size and insertion share one lock, so the range is contiguous: three values added to five give
// {5, 8}, and an empty vector gives {5, 5}.
std::pair<std::size_t, std::size_t> SharedArena::alloc_values(std::vector<SorvValue> values) {
  auto list = values_.lock();
  const std::size_t start = list->size();
  list->insert(list->end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  return {start, list->size()};
}

std::optional<SorvValue> SharedArena::get_value(std::size_t index) const {
  auto list = values_.lock();
  if (index >= list->size()) return std::nullopt;
  return (*list)[index];
}

std::vector<SorvValue> SharedArena::get_values(std::size_t start, std::size_t end) const {
  return unpoisoned(values_.lock(), [&](const std::vector<SorvValue>& list) {
    // An empty range is allowed, even right at the end of the list.
    fault_unless(start <= end && end <= list.size(), "value range past the end of the shared arena");
    return std::vector<SorvValue>(list.begin() + static_cast<std::ptrdiff_t>(start),
                                  list.begin() + static_cast<std::ptrdiff_t>(end));
  });
}

void SharedArena::visit_value_containers(std::size_t start, std::size_t end,
                                         const std::function<void(const ContainerID&)>& visitor) const {
  // The visitor runs with the value lock held, so it must not call back for values. An
  // InternalFault it throws also releases the lock through unpoisoned.
  unpoisoned(values_.lock(), [&](const std::vector<SorvValue>& list) {
    fault_unless(start <= end && end <= list.size(), "value range past the end of the shared arena");
    for (std::size_t i = start; i < end; ++i) {
      if (const auto* id = list[i].get<ContainerID>()) visitor(*id);
    }
  });
}

StrArena::Allocated SharedArena::alloc_str(std::string_view text) {
  // Checks its input before it appends anything.
  return unpoisoned(str_->lock(), [&](StrArena& str) { return str.alloc(text); });
}

StrArena::Allocated SharedArena::alloc_checked_str(std::string_view text) {
  return unpoisoned(str_->lock(), [&](StrArena& str) { return str.alloc_checked(text); });
}

BytesSlice SharedArena::slice_str(std::uint32_t unicode_start, std::uint32_t unicode_end) const {
  return unpoisoned(str_->lock(),
                    [&](const StrArena& str) { return str.slice_by_unicode(unicode_start, unicode_end); });
}

ArenaCheckpoint SharedArena::checkpoint() const {
  // The locks are taken in turn, not together, so the lengths describe one moment only if no other
  // thread writes meanwhile.
  ArenaCheckpoint c;
  {
    auto tables = tables_.read();
    c.container_ids_len = tables->container_ids.size();
    c.root_containers_len = tables->root_containers.size();
    c.top_level_roots_len = tables->top_level_roots.size();
  }
  c.values_len = values_.lock()->size();
  {
    auto str = str_->lock();
    c.str_len = str->len_bytes();
    c.str_index_len = str->index().size();
    c.str_bytes_total = str->totals().bytes;
    c.str_utf16_total = str->totals().utf16;
    c.str_unicode_total = str->totals().unicode;
  }
  return c;
}

void SharedArena::rollback_to(const ArenaCheckpoint& c) {
  unpoisoned(tables_.write(), [this, &c](Tables& t) {
    fault_unless(c.container_ids_len <= t.container_ids.size(), "rollback past the end of the container tables");
    // Positions past the cut are handed out again, so a remembered index could soon name a
    // different container.
    known_plain_root_.store(0, std::memory_order_release);
    // Needs the ids that the resize below removes, so it has to run first. Going from 13
    // containers back to 10, it forgets those at 10, 11 and 12.
    for (std::size_t p = c.container_ids_len; p < t.container_ids.size(); ++p) t.idx_by_id.erase(t.container_ids[p]);
    t.container_ids.resize(c.container_ids_len);
    t.depths.resize(c.container_ids_len);
    // Guarded because resizing to a greater length would add default entries instead of cutting.
    if (c.root_containers_len < t.root_containers.size()) t.root_containers.resize(c.root_containers_len);
    if (c.top_level_roots_len < t.top_level_roots.size()) t.top_level_roots.resize(c.top_level_roots_len);
    // A container that stays also loses its link if the parent goes: one at 4 linked to 12 is
    // unlinked by a cut to 10, and a lookup has to find the parent again.
    std::erase_if(t.parents, [&c](const auto& entry) {
      return entry.first.position() >= c.container_ids_len ||
             (entry.second && entry.second->position() >= c.container_ids_len);
    });
  });
  {
    auto list = values_.lock();
    if (c.values_len < list->size()) list->resize(c.values_len);
  }
  unpoisoned(str_->lock(), [&c](StrArena& str) {
    fault_unless(c.str_len <= str.len_bytes(), "rollback past the end of the string arena");
    // The cast loses nothing, since the length was just checked against a 32-bit one.
    str.rollback(static_cast<std::uint32_t>(c.str_len), c.str_index_len,
                 {c.str_bytes_total, c.str_utf16_total, c.str_unicode_total});
  });
}

bool SharedArena::can_import_snapshot() const {
  // Only text and values count; registered containers do not make the answer false. The string
  // lock is released at the end of this condition, before the value lock is taken.
  if (str_->lock()->totals().bytes != 0) return false;
  return values_.lock()->empty();
}

}  // namespace velkor::docengine
