/*
 * Reads and writes one map through either of two backings held in a variant: a mutex-guarded map
 * of its own, or a document's state. Detached calls lock that map and change it in place. Attached
 * writes go through `with_txn` into the `_with_txn` methods, which hand a `MapSet` op and a
 * matching event hint to the transaction. Attached reads copy the entry out under `with_state`,
 * then resolve a mergeable marker. Copies of a detached handler share one map, so a write through
 * one shows in the others.
 */
#include "docengine/doc/map_handler.h"

#include "docengine/doc/handler.h"
#include "docengine/doc/plain_value_check.h"
#include "docengine/doc/transaction.h"
#include "docengine/state/map_state.h"
#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {

namespace {

// The name both `_with_txn` methods put in their error when the handler is detached.
constexpr std::string_view kDetachedMethod = "inner_state";

// Stored changes hold keys as UTF-8 text: any other key would make a change
// that no store can read back.
std::expected<void, SorvError> check_key(std::string_view key) {
  if (platform::text::is_valid_utf8(key)) return {};
  return std::unexpected(SorvError::arg_err("Map key is not valid UTF-8"));
}

}  // namespace

// The map's transparent `std::less<>` lets the methods below look up a `string_view` without
// building a string.
MapHandler MapHandler::new_detached() {
  return MapHandler(std::make_shared<EngineMutex<std::map<std::string, ValueOrHandler, std::less<>>>>());
}

// The reference points into this handler, so it must not outlive it or an assignment to it.
const BasicHandler& MapHandler::attached() const {
  const BasicHandler* handler = std::get_if<BasicHandler>(&inner_);
  if (handler == nullptr) throw InternalFault("a detached map handler has no document");
  return *handler;
}

SorvValue resolve_map_value(const ContainerID& map_id, std::string_view key, SorvValue value) {
  return resolve_mergeable_marker(map_id, InternalString(key), std::move(value));
}

std::expected<void, SorvError> MapHandler::insert(std::string_view key, const SorvValue& value) const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    // Only the detached branch checks here; an attached write has its key checked in
    // `insert_with_txn`.
    if (auto checked = check_key(key); !checked) return checked;
    auto map = (*detached)->lock();
    if (auto checked = ensure_not_container_value(value); !checked) return checked;
    // Replaces whatever the key held, a child handler included.
    map->insert_or_assign(std::string(key), ValueOrHandler(value));
    return {};
  }
  const BasicHandler& handler = std::get<BasicHandler>(inner_);
  return handler.doc.with_txn([&](Transaction& txn) { return insert_with_txn(txn, key, value); });
}

// Both checks come before the read and the op, so a refused key or value records nothing.
std::expected<void, SorvError> MapHandler::insert_with_txn(Transaction& txn, std::string_view key,
                                                           const SorvValue& value) const {
  if (auto checked = check_key(key); !checked) return checked;
  if (auto checked = ensure_not_container_value(value); !checked) return checked;
  const BasicHandler* handler = std::get_if<BasicHandler>(&inner_);
  if (handler == nullptr) {
    // Without a document there is no op to record, so this succeeds only where nothing would
    // change: with "a" holding 1, writing 1 returns success and writing 2 the misuse error.
    if (const std::optional<SorvValue> current = get_value(key); current && *current == value) return {};
    return std::unexpected(SorvError::misuse_detached_container(std::string(kDetachedMethod)));
  }
  // Interned once: the lookup and the op share the handle.
  const InternalString interned(key);
  // The comparison sees the resolved value. A key holding a mergeable child reads as a container,
  // which `value` cannot be after the check above, so a plain write over a child is never skipped
  // as equal.
  if (const std::optional<SorvValue> current = attached_value(*handler, interned); current && *current == value) {
    return {};
  }
  return txn.apply_local_op(handler->idx, MapSet{interned, value}, EventHint::MapSet{interned, value}, handler->doc);
}

std::expected<void, SorvError> MapHandler::delete_key(std::string_view key) const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    if (auto checked = check_key(key); !checked) return checked;
    auto map = (*detached)->lock();
    // An absent key is no error and leaves the map as it was.
    if (const auto found = map->find(key); found != map->end()) map->erase(found);
    return {};
  }
  const BasicHandler& handler = std::get<BasicHandler>(inner_);
  return handler.doc.with_txn([&](Transaction& txn) { return delete_with_txn(txn, key); });
}

// Unlike an insert, this does not read the key first, so repeated deletes each submit an op. A
// detached handler is always refused, even when the key is absent.
std::expected<void, SorvError> MapHandler::delete_with_txn(Transaction& txn, std::string_view key) const {
  if (auto checked = check_key(key); !checked) return checked;
  const BasicHandler* handler = std::get_if<BasicHandler>(&inner_);
  if (handler == nullptr) return std::unexpected(SorvError::misuse_detached_container(std::string(kDetachedMethod)));
  const InternalString op_key(key);
  const InternalString hint_key(key);
  // The empty optional in the op and in its hint is what marks a deletion.
  return txn.apply_local_op(handler->idx, MapSet{op_key, std::nullopt}, EventHint::MapSet{hint_key, std::nullopt},
                            handler->doc);
}

std::optional<SorvValue> MapHandler::get_value(std::string_view key) const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    auto map = (*detached)->lock();
    const auto found = map->find(key);
    if (found == map->end()) return std::nullopt;
    if (const SorvValue* value = found->second.value()) return *value;
    // A detached child has no id yet: the placeholder of peer u64::MAX.
    const auto& child = *found->second.handler();
    // Children of one kind all read as the same id here, so equal results do not mean the same
    // child; `get` returns the child's own handler.
    return SorvValue(ContainerID::normal(UINT64_MAX, 0, child->kind()));
  }
  return attached_value(std::get<BasicHandler>(inner_), InternalString(key));
}

std::optional<SorvValue> MapHandler::attached_value(const BasicHandler& handler, const InternalString& key) {
  // `entry` points into the state, so its value is copied out before the callback ends; the marker
  // is resolved on that copy afterwards.
  std::optional<SorvValue> stored = handler.doc.with_state([&](DocState& state) -> std::optional<SorvValue> {
    const MapValue* entry = state.map_entry(handler.idx, key);
    if (entry == nullptr) return std::nullopt;
    return entry->value;
  });
  if (!stored) return std::nullopt;
  return resolve_mergeable_marker(handler.id, key, std::move(*stored));
}

std::optional<ValueOrHandler> MapHandler::get(std::string_view key) const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    auto map = (*detached)->lock();
    const auto found = map->find(key);
    if (found == map->end()) return std::nullopt;
    return found->second;
  }
  std::optional<SorvValue> value = get_value(key);
  if (!value) return std::nullopt;
  // Built after the state read has finished, from the copied value.
  return value_or_handler_from_value(std::get<BasicHandler>(inner_).doc, std::move(*value));
}

std::string MapHandler::debug_string() const {
  if (const BasicHandler* handler = std::get_if<BasicHandler>(&inner_)) return "MapHandler " + handler->id.to_string();
  return "MapHandler Detached";
}

}  // namespace velkor::docengine
