/*
 * Keeps the winning write of each map key and turns diffs into events. Local operations and diffs
 * both go through MapState::insert or remove, which update the entries, the child index and the
 * count of present values together; editing the entries directly would leave the other two behind.
 * The entries and the index each start as a vector, move to a tree or hash map past four elements,
 * and return when removals bring them down to four. Stored values stay raw, and mergeable markers
 * are resolved only while an event is built.
 */
#include "docengine/state/map_state.h"

#include <algorithm>
#include <limits>

#include "docengine/common/mergeable.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Null for a tombstone and for a value that is no container. The pointer aims into `value`, so it
// must not be used once that value is moved or destroyed.
const ContainerID* container_of(const std::optional<SorvValue>& value) {
  return value.has_value() ? value->get<ContainerID>() : nullptr;
}

// The idlp an event reports for a key that has no entry at the target.
constexpr IdLp kAbsentEntryIdLp{0, std::numeric_limits<Lamport>::max()};

}  // namespace

std::string MapValue::debug_string() const {
  return "MapValue { value: " + (value ? "Some(" + value->debug_string() + ")" : std::string("None")) +
         ", lamp: " + std::to_string(lamp) + ", peer: " + std::to_string(peer) + " }";
}

// --- CompactOrderedMap -------------------------------------------------------

const MapValue* CompactOrderedMap::get(const InternalString& key) const {
  if (large_form_) {
    const auto it = large_.find(key);
    return it == large_.end() ? nullptr : &it->second;
  }
  const auto it = std::lower_bound(small_.begin(), small_.end(), key,
                                   [](const Entry& e, const InternalString& k) { return e.first < k; });
  return it != small_.end() && it->first == key ? &it->second : nullptr;
}

std::optional<MapValue> CompactOrderedMap::insert(const InternalString& key, MapValue value) {
  if (large_form_) {
    // try_emplace gets a copy of the value, so the original is still there to be exchanged in when
    // the key already exists.
    auto [it, inserted] = large_.try_emplace(key, value);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, std::move(value));
  }
  const auto it = std::lower_bound(small_.begin(), small_.end(), key,
                                   [](const Entry& e, const InternalString& k) { return e.first < k; });
  // Replacing comes before the size check, so overwriting a key in a full vector of four does not
  // switch forms.
  if (it != small_.end() && it->first == key) return std::exchange(it->second, std::move(value));
  if (small_.size() < kSmallMapEntries) {
    // `it` is the lower bound of the key, so inserting there keeps the vector sorted for the
    // binary searches.
    small_.insert(it, Entry{key, std::move(value)});
    return std::nullopt;
  }
  // Reached by a fifth distinct key: the four held entries move to the tree, then the new one
  // joins them. The flag must be set as well, since every lookup picks its container by it.
  for (Entry& entry : small_) large_.emplace(std::move(entry.first), std::move(entry.second));
  small_.clear();
  small_.shrink_to_fit();
  large_.emplace(key, std::move(value));
  large_form_ = true;
  return std::nullopt;
}

std::optional<MapValue> CompactOrderedMap::remove(const InternalString& key) {
  std::optional<MapValue> removed;
  if (large_form_) {
    const auto it = large_.find(key);
    if (it == large_.end()) return std::nullopt;
    removed = std::move(it->second);
    large_.erase(it);
    // Going from five entries to four returns to the vector form.
    if (large_.size() <= kSmallMapEntries) {
      small_.reserve(large_.size());
      // The tree is walked in key order, so the vector comes out sorted without a sort. Keys are
      // copied because a map's keys are const; only the values can be moved.
      for (auto& [k, v] : large_) small_.emplace_back(k, std::move(v));
      large_.clear();
      large_form_ = false;
    }
    return removed;
  }
  const auto it = std::lower_bound(small_.begin(), small_.end(), key,
                                   [](const Entry& e, const InternalString& k) { return e.first < k; });
  if (it == small_.end() || !(it->first == key)) return std::nullopt;
  removed = std::move(it->second);
  small_.erase(it);
  return removed;
}

// --- CompactHashMap ------------------------------------------------------------

const InternalString* CompactHashMap::get(const ContainerID& id) const {
  if (large_form_) {
    const auto it = large_.find(id);
    return it == large_.end() ? nullptr : &it->second;
  }
  for (const auto& [child, key] : small_) {
    if (child == id) return &key;
  }
  return nullptr;
}

void CompactHashMap::insert(const ContainerID& id, InternalString key) {
  if (large_form_) {
    large_.insert_or_assign(id, std::move(key));
    return;
  }
  // Looks for the container first, so a known id gets its new key in place and never a second
  // element.
  for (auto& [child, held] : small_) {
    if (child == id) {
      held = std::move(key);
      return;
    }
  }
  if (small_.size() < kSmallMapEntries) {
    small_.emplace_back(id, std::move(key));
    return;
  }
  for (auto& [child, held] : small_) large_.emplace(std::move(child), std::move(held));
  small_.clear();
  large_.emplace(id, std::move(key));
  large_form_ = true;
}

void CompactHashMap::remove(const ContainerID& id) {
  if (large_form_) {
    // An unknown id, or more than four elements left after the erase, keeps the hash form;
    // otherwise what remains moves back to the vector.
    if (large_.erase(id) == 0 || large_.size() > kSmallMapEntries) return;
    for (auto& [child, held] : large_) small_.emplace_back(child, std::move(held));
    large_.clear();
    large_form_ = false;
    return;
  }
  for (auto it = small_.begin(); it != small_.end(); ++it) {
    if (it->first == id) {
      *it = std::move(small_.back());
      small_.pop_back();
      return;
    }
  }
}

// --- MapState --------------------------------------------------------------------

std::optional<MapValue> MapState::insert(const InternalString& key, MapValue value) {
  const bool new_present = value.value.has_value();
  const ContainerID* new_child = container_of(value.value);
  if (new_child != nullptr) child_container_to_key_.insert(*new_child, key);
  // `new_child` points into `value`, which is moved on the next line, so the id is copied for the
  // comparison further down.
  const std::optional<ContainerID> kept_child = new_child ? std::optional<ContainerID>(*new_child) : std::nullopt;
  std::optional<MapValue> previous = map_.insert(key, std::move(value));
  if (previous.has_value()) {
    const ContainerID* old_child = container_of(previous->value);
    // Writing the same child to its key again must not drop the index entry that was just added
    // above.
    if (old_child != nullptr && !(kept_child.has_value() && *kept_child == *old_child)) {
      child_container_to_key_.remove(*old_child);
    }
  }
  const bool old_present = previous.has_value() && previous->value.has_value();
  // size_ counts only keys with a value. A value over a tombstone or a new key adds one, a
  // tombstone over a value takes one away, and value over value or tombstone over tombstone
  // changes nothing.
  if (new_present && !old_present) ++size_;
  if (!new_present && old_present) --size_;
  return previous;
}

std::optional<MapValue> MapState::remove(const InternalString& key) {
  std::optional<MapValue> removed = map_.remove(key);
  // A removed tombstone was not counted and holds no child, so only an entry with a value touches
  // the count and the index.
  if (removed.has_value() && removed->value.has_value()) {
    --size_;
    if (const ContainerID* child = container_of(removed->value)) child_container_to_key_.remove(*child);
  }
  return removed;
}

std::optional<ContainerID> MapState::apply_local_op(const OpContent& op, IdFull id) {
  const MapSet* set = op.map();
  if (set == nullptr) throw InternalFault("a map state was given an operation that is no map set");
  // No comparison with the current record is made here; the operation's lamport and peer become
  // the key's record as they are.
  std::optional<MapValue> previous = insert(set->key, MapValue{set->value, id.lamport, id.peer});
  if (previous.has_value()) {
    if (const ContainerID* child = container_of(previous->value)) return *child;
  }
  return std::nullopt;
}

SorvValue resolve_mergeable_marker(const std::optional<ContainerID>& map_id, const InternalString& key,
                                   SorvValue value) {
  // Only a binary value can be a marker, and without the map's id the child's id cannot be
  // derived, so other input passes through unchanged.
  if (!map_id.has_value() || value.kind() != SorvValue::Kind::Binary) return value;
  const std::optional<ContainerType> type = mergeable_marker_container_type(*map_id, key.as_str(), value);
  if (!type.has_value()) return value;
  return SorvValue(mergeable_child_id(*map_id, key.as_str(), *type));
}

namespace {

ResolvedMapValue resolved_entry(const std::optional<ContainerID>& self_id, const InternalString& key,
                                const MapValue& entry) {
  // A tombstone keeps the idlp of the write that deleted the key, unlike a key with no entry,
  // which is reported with kAbsentEntryIdLp.
  ResolvedMapValue out{std::nullopt, IdLp{entry.peer, entry.lamp}};
  if (entry.value.has_value()) out.value = ValueOrHandler(resolve_mergeable_marker(self_id, key, *entry.value));
  return out;
}

}  // namespace

MapEventDiff MapState::apply_diff_and_convert(const MapDelta& delta, DiffMode mode,
                                              const std::optional<ContainerID>& self_id) {
  MapEventDiff out;
  for (const auto& [key, incoming] : delta) {
    if (!incoming.has_value()) {
      if (mode != DiffMode::Checkout) throw InternalFault("assertion failed: mode == DiffMode::Checkout");
      // Erases the entry itself, tombstone included, where a deletion inside `incoming` would be
      // stored as a tombstone. The key is reported even if it had no entry.
      remove(key);
      out.updated.insert_or_assign(key, ResolvedMapValue{std::nullopt, kAbsentEntryIdLp});
      continue;
    }
    if (mode == DiffMode::Import || mode == DiffMode::ImportGreaterUpdates) {
      const MapValue* current = get(key);
      // Imports keep the current record only if it is strictly later, and then report nothing.
      // With (lamp 5, peer 2) held, an incoming (5, 1) is skipped and (5, 3) is applied; an
      // identical record is applied and reported again. In other modes the incoming record
      // replaces even a later one.
      if (current != nullptr && !current->is_before_or_equal(*incoming)) continue;
    }
    // The state stores the value as it came, while the event gets the resolved one, so to_diff can
    // resolve the marker again later.
    insert(key, *incoming);
    out.updated.insert_or_assign(key, resolved_entry(self_id, key, *incoming));
  }
  return out;
}

MapEventDiff MapState::to_diff(const std::optional<ContainerID>& self_id) const {
  MapEventDiff out;
  map_.for_each([&](const InternalString& key, const MapValue& entry) {
    out.updated.emplace(key, resolved_entry(self_id, key, entry));
  });
  return out;
}

SorvValue MapState::get_value() const {
  SorvMap values;
  map_.for_each([&](const InternalString& key, const MapValue& entry) {
    // Values are copied out unresolved, so a mergeable marker appears here as its binary value,
    // unlike in to_diff.
    if (entry.value.has_value()) values.emplace(std::string(key.as_str()), *entry.value);
  });
  return SorvValue::map(std::move(values));
}

}  // namespace velkor::docengine
