/*
 * Keeps container states in memory slots in front of a key-value store and moves them between the
 * two. InnerStore does the moving: get_mut() parses a stored entry into its slot,
 * flush_states_to_kv() writes changed slots back, and decode() fills the key-value store from
 * exported bytes. ContainerStore adds typed access on top, creating missing states for edits and
 * answering reads without keeping more than they decoded. A slot is found by position alone, so
 * its wrapper may belong to another container type; code that needs the right one checks
 * matches(). The load state decides whether an empty slot still warrants a look in the key-value
 * store.
 */
#include "docengine/state/container_store.h"

#include <utility>

#include "docengine/arena/shared_arena.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Stored bytes that fail to parse or decode after import end in an InternalFault, since the
// callers here have no error path for them.
[[noreturn]] void undecodable(const SorvError& error) {
  throw InternalFault("snapshot-backed container should decode: " + error.display());
}

// Whether a hidden root's value counts as empty (no value known: not empty).
bool hidden_root_is_empty(ContainerType type, const SorvValue& value) {
  switch (type.kind()) {
    case ContainerType::Kind::Text: {
      const SorvStringValue* text = value.get<SorvStringValue>();
      return text != nullptr && text->str().empty();
    }
    case ContainerType::Kind::Tree: {
      const SorvListValue* list = value.get<SorvListValue>();
      return list != nullptr && list->values().empty();
    }
    case ContainerType::Kind::Counter: {
      const double* number = value.get<double>();
      return number != nullptr && *number == 0.0;
    }
    case ContainerType::Kind::Map:
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
      if (const auto* b = value.get<SorvBinaryValue>()) return b->bytes().empty();
      if (const auto* s = value.get<SorvStringValue>()) return s->str().empty();
      if (const auto* l = value.get<SorvListValue>()) return l->values().empty();
      if (const auto* m = value.get<SorvMapValue>()) return m->entries().empty();
      return false;
    case ContainerType::Kind::Unknown:
      return false;
  }
  return false;
}

}  // namespace

// --- InnerStore -------------------------------------------------------------------

InnerStore::InnerStore(std::shared_ptr<SharedArena> arena, Configure config)
    : arena_(std::move(arena)), config_(std::move(config)) {}

// Growing may reallocate `slots_`, which invalidates wrapper pointers handed out earlier; fetch
// them again after an insert. With 3 slots, position 7 grows the vector to 8 and leaves slots 3 to
// 6 empty.
std::optional<ContainerWrapper> InnerStore::insert_wrapper(ContainerIdx idx, ContainerWrapper wrapper) {
  const std::size_t slot = idx.position();
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  std::optional<ContainerWrapper> previous = std::exchange(slots_[slot], std::move(wrapper));
  return previous;
}

ContainerWrapper* InnerStore::held_mut(ContainerIdx idx) {
  const std::size_t slot = idx.position();
  if (slot >= slots_.size() || !slots_[slot].has_value()) return nullptr;
  return &*slots_[slot];
}

const ContainerWrapper* InnerStore::get(ContainerIdx idx) const {
  const std::size_t slot = idx.position();
  if (slot >= slots_.size() || !slots_[slot].has_value()) return nullptr;
  return &*slots_[slot];
}

void InnerStore::drop_slot(ContainerIdx idx) {
  if (idx.position() < slots_.size()) slots_[idx.position()].reset();
}

void InnerStore::drop_unregistered_slots() {
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    // The slot number lacks the container type, so the full index is rebuilt from the wrapper
    // before the arena is asked.
    if (slots_[slot] && !arena_->idx_to_id(slot_idx(*slots_[slot], slot))) slots_[slot].reset();
  }
}

std::optional<ContainerWrapper> InnerStore::parse_stored(ContainerIdx idx) const {
  // Must come before the arena lookup: once all is loaded, an empty slot means nothing is stored,
  // and an index without an id is no fault.
  if (all_loaded()) return std::nullopt;
  const std::optional<ContainerID> id = arena_->idx_to_id(idx);
  if (!id) throw InternalFault("a container index should have an id in the arena");
  std::optional<BytesSlice> bytes = kv_.get(id->to_bytes());
  if (!bytes) return std::nullopt;
  auto wrapper = ContainerWrapper::from_bytes(std::move(*bytes));
  if (!wrapper) undecodable(wrapper.error());
  return std::move(*wrapper);
}

// An occupied slot is returned as it is, even if its wrapper is of another type; the key-value
// store is consulted only for an empty one.
ContainerWrapper* InnerStore::get_mut(ContainerIdx idx) {
  const std::size_t slot = idx.position();
  if (slot < slots_.size() && slots_[slot].has_value()) return &*slots_[slot];
  std::optional<ContainerWrapper> parsed = parse_stored(idx);
  if (!parsed) return nullptr;
  insert_wrapper(idx, std::move(*parsed));
  return &*slots_[slot];
}

bool InnerStore::kv_contains(const ContainerID& id) const { return !all_loaded() && kv_.contains_key(id.to_bytes()); }

// Joins the type code above the position bits with the slot number: code 1 and slot 5 give (1 <<
// kPositionBits) | 5. The slot must fit in the position bits, or it would alter the type.
ContainerIdx InnerStore::slot_idx(const ContainerWrapper& wrapper, std::size_t slot) {
  return ContainerIdx::from_raw((static_cast<std::uint32_t>(wrapper.container_type().to_idx_code())
                                 << ContainerIdx::kPositionBits) |
                                static_cast<std::uint32_t>(slot));
}

// Each held slot adds to at most one of the two lists, and the key-value store is changed only
// after the pass, when the lock on the hidden root set has been released.
void InnerStore::flush_states_to_kv() {
  std::vector<Bytes> removals;
  std::vector<std::pair<Bytes, Bytes>> writes;
  {
    auto hidden = config_.root_id_set->lock();
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      if (!slots_[slot]) continue;
      ContainerWrapper& wrapper = *slots_[slot];
      const std::optional<ContainerID> id = arena_->idx_to_id(slot_idx(wrapper, slot));
      if (!id) throw InternalFault("a container index should have an id in the arena");
      // This test precedes the is_flushed() check so that a root hidden after it was written still
      // has its entry removed.
      if (id->is_root() && !hidden->empty() && hidden->contains(*id)) {
        std::optional<SorvValue> value;
        if (wrapper.state()) {
          value = container_state_value(*wrapper.state());
        } else if (wrapper.has_decoded_value()) {
          value = wrapper.get_value_readonly(WrapperDecodeContext{}).value_or(SorvValue());
        }
        // With neither a live state nor a decoded value, emptiness is unknown, and the root is
        // treated like any other container rather than being decoded just for this.
        if (value && hidden_root_is_empty(wrapper.container_type(), *value)) {
          removals.push_back(id->to_bytes());
          wrapper.set_flushed(true);
          continue;
        }
      }
      if (wrapper.is_flushed()) continue;
      wrapper.refresh_place(*arena_);
      writes.emplace_back(id->to_bytes(), wrapper.encode());
      wrapper.set_flushed(true);
    }
  }
  for (const Bytes& key : removals) kv_.remove(key);
  kv_.set_all(writes);
}

// Entries that were never parsed into a slot are exported too, because the key-value store still
// holds them.
BytesSlice InnerStore::encode() {
  flush_states_to_kv();
  return kv_.export_all();
}

std::expected<std::optional<Frontiers>, SorvError> InnerStore::decode(BytesSlice bytes) {
  if (!kv_.is_empty()) throw InternalFault("assertion failed: self.kv.is_empty()");
  if (auto imported = kv_.import_all(std::move(bytes)); !imported) {
    return std::unexpected(SorvError::decode_error(imported.error()));
  }
  std::optional<Frontiers> frontiers;
  // The entry has to leave the store here, because load_all() reads each key as a container id.
  if (std::optional<BytesSlice> fr = kv_.remove(as_bytes(kStateFrontiersKey))) {
    auto decoded = Frontiers::decode(fr->bytes());
    if (!decoded) return std::unexpected(decoded.error());
    frontiers = std::move(*decoded);
  }
  KvWrapper kv = kv_;
  // The resolver captures its own KvWrapper instead of `this`, so it does not depend on where this
  // InnerStore lives or whether it is moved. A missing or unreadable entry gives no parent instead
  // of a fault.
  arena_->set_parent_resolver(std::make_shared<const ParentResolver>(
      [kv](const ContainerID& id) -> std::optional<ContainerID> {
        std::optional<BytesSlice> bytes = kv.get(id.to_bytes());
        if (!bytes) return std::nullopt;
        auto wrapper = ContainerWrapper::from_bytes(std::move(*bytes));
        if (!wrapper) return std::nullopt;
        return wrapper->parent();
      }));
  slots_.clear();
  // Leaving AllLoaded is what makes the imported entries reachable: parse_stored() and
  // kv_contains() answer nothing in that state.
  load_state_ = LoadState::NotLoaded;
  return frontiers;
}

void InnerStore::load_all() {
  if (all_loaded()) return;
  for (auto& [key, value] : kv_.scan_all()) {
    auto id = container_id_from_bytes(key.bytes());
    if (!id) undecodable(id.error());
    auto idx = arena_->register_container(*id);
    if (!idx) undecodable(idx.error());
    const ContainerWrapper* held = get(*idx);
    // A held wrapper of another type does not count as this container's and is replaced by the
    // stored one.
    if (held != nullptr && held->matches(*idx)) continue;
    auto wrapper = ContainerWrapper::from_bytes(std::move(value));
    if (!wrapper) undecodable(wrapper.error());
    insert_wrapper(*idx, std::move(*wrapper));
  }
  // Set only after the whole scan; a fault on the way leaves the old state, so entries not yet
  // parsed can still be found.
  load_state_ = LoadState::AllLoaded;
}

void InnerStore::register_stored_containers() {
  if (load_state_ != LoadState::NotLoaded) return;
  for (const auto& [key, value] : kv_.scan_all()) {
    const ByteView bytes = key.bytes();
    // Root keys have the top bit of their first byte set: 0x81 passes, 0x01 is skipped. The
    // emptiness test must come first, as it guards the read of that byte.
    if (bytes.empty() || (bytes[0] & 0x80) == 0) continue;
    auto id = container_id_from_bytes(bytes);
    if (!id) undecodable(id.error());
    if (auto idx = arena_->register_container(*id); !idx) undecodable(idx.error());
  }
  load_state_ = LoadState::RootsRegistered;
}

// --- ContainerStore -------------------------------------------------------------

ContainerStore::ContainerStore(std::shared_ptr<SharedArena> arena, Configure config, PeerCell peer)
    : inner_(arena, config), arena_(std::move(arena)), config_(std::move(config)), peer_(std::move(peer)) {}

WrapperDecodeContext ContainerStore::decode_context(ContainerIdx idx) const {
  // The context points at this store's own `config_`, so it must not outlive the store. The peer
  // is read anew on each call, which picks up a changed peer id.
  return WrapperDecodeContext{idx, &config_, peer_->load(std::memory_order_acquire)};
}

ContainerWrapper ContainerStore::new_empty_wrapper(ContainerIdx idx) const {
  return ContainerWrapper(create_empty_state(idx, config_.text_styles, peer_->load(std::memory_order_acquire)),
                          *arena_);
}

ContainerState& ContainerStore::get_or_create_state_mut(ContainerIdx idx) {
  ContainerWrapper* wrapper = inner_.get_mut(idx);
  // A slot holding another type's wrapper is stale: the idx names this one.
  if (wrapper == nullptr || !wrapper->matches(idx)) {
    inner_.insert_wrapper(idx, new_empty_wrapper(idx));
    // Fetched again because the insert may have moved the slots or replaced the wrapper.
    wrapper = inner_.get_mut(idx);
  }
  // A live state (every edit after the first) needs no decode context.
  if (!wrapper->state().has_value()) {
    if (auto decoded = wrapper->decode_state(decode_context(idx)); !decoded) undecodable(decoded.error());
  }
  return wrapper->state_mut();
}

const ContainerState* ContainerStore::decoded_state(ContainerIdx idx) {
  ContainerWrapper* wrapper = inner_.get_mut(idx);
  if (wrapper == nullptr || !wrapper->matches(idx)) return nullptr;
  if (auto decoded = wrapper->decode_state(decode_context(idx)); !decoded) undecodable(decoded.error());
  return &*wrapper->state();
}

std::expected<ContainerIdx, SorvError> ContainerStore::ensure_container_state(const ContainerID& id) {
  const auto idx = arena_->register_container(id);
  if (!idx.has_value()) return std::unexpected(idx.error());
  const ContainerWrapper* wrapper = inner_.get_mut(*idx);
  if (wrapper != nullptr && wrapper->matches(*idx)) return *idx;
  // A slot of another type's wrapper is stale: the stored state, when there
  // is one, is this container's.
  if (wrapper != nullptr) {
    // get_mut() stopped at the occupied slot and never looked at the stored entry, so it is parsed
    // directly here. When the slot was empty, that look has already been taken.
    if (std::optional<ContainerWrapper> stored = inner_.parse_stored(*idx); stored && stored->matches(*idx)) {
      inner_.insert_wrapper(*idx, std::move(*stored));
      return *idx;
    }
  }
  inner_.insert_wrapper(*idx, new_empty_wrapper(*idx));
  return *idx;
}

std::optional<SorvValue> ContainerStore::get_value(ContainerIdx idx) {
  if (ContainerWrapper* held = inner_.held_mut(idx)) {
    auto value = held->get_value(decode_context(idx));
    if (!value) undecodable(value.error());
    return std::move(*value);
  }
  // Parsed into a temporary that is dropped on return, so asking for many values does not fill the
  // slots.
  std::optional<ContainerWrapper> parsed = inner_.parse_stored(idx);
  if (!parsed) return std::nullopt;
  auto value = parsed->get_value(decode_context(idx));
  if (!value) undecodable(value.error());
  return std::move(*value);
}

bool ContainerStore::contains_id(const ContainerID& id) {
  // A stored container may not be registered in the arena yet, so a missing index is no answer and
  // the key-value store is asked by id.
  if (const std::optional<ContainerIdx> idx = arena_->id_to_idx(id)) {
    const ContainerWrapper* held = inner_.get(*idx);
    if (held != nullptr && held->matches(*idx)) return true;
  }
  return inner_.kv_contains(id);
}

bool ContainerStore::contains_idx(ContainerIdx idx) {
  const ContainerWrapper* held = inner_.get(idx);
  // An occupied slot settles the answer, even when its wrapper is of another type.
  if (held != nullptr) return held->matches(idx);
  if (inner_.all_loaded()) return false;
  const std::optional<ContainerID> id = arena_->idx_to_id(idx);
  return id && inner_.kv_contains(*id);
}

template <typename Read>
auto ContainerStore::lazy_read(ContainerIdx idx, Read&& read, decltype(read(std::declval<ContainerWrapper&>())) none) {
  if (ContainerWrapper* held = inner_.held_mut(idx)) return read(*held);
  std::optional<ContainerWrapper> parsed = inner_.parse_stored(idx);
  if (!parsed) return none;
  auto result = read(*parsed);
  if (parsed->has_decoded_value()) inner_.insert_wrapper(idx, std::move(*parsed));
  return result;
}

SorvValue ContainerStore::with_state_for_handler(ContainerIdx idx) {
  const ContainerType type = idx.get_type();
  // A known type without a stored state reads as that type's default value, so a handler sees the
  // same form either way.
  SorvValue none = type.is_unknown() ? SorvValue::null() : container_default_value(type);
  return lazy_read(
      idx,
      [&](ContainerWrapper& wrapper) {
        auto value = wrapper.get_value(decode_context(idx));
        if (!value) undecodable(value.error());
        return std::move(*value);
      },
      std::move(none));
}

std::size_t ContainerStore::with_state_list_len(ContainerIdx idx) {
  return lazy_read(idx, [&](ContainerWrapper& wrapper) { return wrapper.list_len(decode_context(idx)); },
                   std::size_t{0});
}

// Selector 1 takes the last branch of the query below and counts characters.
std::uint64_t ContainerStore::with_state_len(ContainerIdx idx) { return text_pos_query_lazy(idx, 1); }

std::uint64_t ContainerStore::text_pos_query_lazy(ContainerIdx idx, int selector) {
  // Entities are counted on the live state, so unlike the other selectors this one creates an
  // empty state when none is stored and goes through the editing path.
  if (selector == 4) {
    RichtextState* text = get_or_create_state_mut(idx).richtext();
    return text != nullptr ? text->len_entity() : 0;
  }
  return lazy_read(
      idx,
      [&](ContainerWrapper& wrapper) -> std::uint64_t {
        const WrapperDecodeContext ctx = decode_context(idx);
        // For a text of one ASCII letter and one character outside the Basic Multilingual Plane,
        // selector 0 gives 5, selector 2 gives 3 and selector 1 gives 2.
        std::optional<std::uint64_t> len = selector == 0   ? wrapper.text_len_utf8(ctx)
                                           : selector == 2 ? wrapper.text_len_utf16(ctx)
                                                           : wrapper.text_len_unicode(ctx);
        return len.value_or(0);
      },
      std::uint64_t{0});
}

std::optional<SorvValue> ContainerStore::with_state_map_get(ContainerIdx idx, std::string_view key) {
  return lazy_read(idx, [&](ContainerWrapper& wrapper) { return wrapper.map_get(decode_context(idx), key); },
                   std::optional<SorvValue>());
}

}  // namespace velkor::docengine
