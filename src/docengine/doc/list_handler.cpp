/*
 * Carries out list reads and edits on one of two backings. A detached handler works directly on
 * its shared vector under that vector's lock. An attached one reads the list state under the
 * document's state lock and turns edits into ops on a transaction, opening one itself when the
 * caller passes none. Edits check their bounds first, and attached deletes look up element ids
 * before they issue an op.
 */
#include "docengine/doc/list_handler.h"

#include <limits>

#include "docengine/doc/plain_value_check.h"
#include "docengine/doc/source_position.h"
#include "docengine/doc/transaction.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kListDetachedMethod = "inner_state";

SorvError list_out_of_bound(std::uint64_t pos, std::uint64_t len, const std::source_location& where) {
  return SorvError::out_of_bound(pos, len, "Position: " + source_position(where));
}

// Saturates instead of wrapping: pos 5 with the largest len would wrap to 4 and pass a bounds
// check, while the saturated end fails it.
std::uint64_t range_end(std::uint64_t pos, std::uint64_t len) {
  return len > std::numeric_limits<std::uint64_t>::max() - pos ? std::numeric_limits<std::uint64_t>::max()
                                                                : pos + len;
}

// The reference points into the document's state, so use it only inside the with_state call that
// supplied `state`. The mutable getter is needed because looking up a container may create its
// state.
const ListState& list_state_of(DocState& state, ContainerIdx idx) {
  const ListState* list = state.store().get_or_create_state_mut(idx).list();
  if (list == nullptr) throw InternalFault("a list handler's container holds no list state");
  return *list;
}

}  // namespace

ListHandler ListHandler::new_detached() {
  return ListHandler(std::make_shared<EngineMutex<std::vector<ValueOrHandler>>>());
}

std::uint64_t ListHandler::len() const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) return (*detached)->lock()->size();
  const BasicHandler& h = std::get<BasicHandler>(inner_);
  return h.doc.with_state([&](DocState& state) { return std::uint64_t{list_state_of(state, h.idx).len()}; });
}

std::vector<SorvValue> ListHandler::values() const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    std::vector<SorvValue> out;
    for (const ValueOrHandler& v : *(*detached)->lock()) {
      // Child handlers are skipped, so the result can be shorter than len().
      if (const SorvValue* plain = v.value()) out.push_back(*plain);
    }
    return out;
  }
  const BasicHandler& h = std::get<BasicHandler>(inner_);
  return h.doc.with_state([&](DocState& state) { return list_state_of(state, h.idx).values(); });
}

std::expected<void, SorvError> ListHandler::push(const SorvValue& value) const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    // Checked before the lock is taken, so a refused value leaves the vector untouched.
    if (auto checked = ensure_not_container_value(value); !checked) return checked;
    (*detached)->lock()->push_back(ValueOrHandler(value));
    return {};
  }
  const BasicHandler& h = std::get<BasicHandler>(inner_);
  return h.doc.with_txn([&](Transaction& txn) { return push_with_txn(txn, value); });
}

std::expected<void, SorvError> ListHandler::push_with_txn(Transaction& txn, const SorvValue& value) const {
  // On a detached handler this reads the vector's size, and the insert below then returns the
  // misuse error.
  const std::uint64_t end = len();
  return insert_with_txn(txn, end, value);
}

std::expected<void, SorvError> ListHandler::insert_with_txn(Transaction& txn, std::uint64_t pos, const SorvValue& value,
                                                            std::source_location where) const {
  const std::uint64_t length = len();
  // The position is judged before attachment: a detached handler reports OutOfBound for a position
  // past its end and misuse for any other.
  if (pos > length) return std::unexpected(list_out_of_bound(pos, length, where));
  const BasicHandler* h = std::get_if<BasicHandler>(&inner_);
  if (h == nullptr) return std::unexpected(SorvError::misuse_detached_container(std::string(kListDetachedMethod)));
  if (auto checked = ensure_not_container_value(value); !checked) return checked;
  return txn.apply_local_op(h->idx, RawListOp(RawListInsert{{value}, pos}),
                            EventHint(EventHint::InsertList{pos, 1}), h->doc);
}

std::expected<void, SorvError> ListHandler::delete_range(std::uint64_t pos, std::uint64_t len) const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    auto values = (*detached)->lock();
    const std::uint64_t end = range_end(pos, len);
    // Testing the end alone is enough, since the saturating sum is never below pos.
    if (end > values->size()) {
      return std::unexpected(list_out_of_bound(end, values->size(), std::source_location::current()));
    }
    values->erase(values->begin() + static_cast<std::ptrdiff_t>(pos), values->begin() + static_cast<std::ptrdiff_t>(end));
    return {};
  }
  const BasicHandler& h = std::get<BasicHandler>(inner_);
  return h.doc.with_txn([&](Transaction& txn) { return delete_with_txn(txn, pos, len); });
}

std::expected<void, SorvError> ListHandler::delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                                            std::source_location where) const {
  // An empty range succeeds before anything else is looked at, whatever pos is and even when
  // detached.
  if (len == 0) return {};
  const std::uint64_t end = range_end(pos, len);
  const std::uint64_t length = this->len();
  if (end > length) return std::unexpected(list_out_of_bound(end, length, where));
  const BasicHandler* h = std::get_if<BasicHandler>(&inner_);
  if (h == nullptr) return std::unexpected(SorvError::misuse_detached_container(std::string(kListDetachedMethod)));
  // The ids are collected in one go before the first delete, because each delete shifts the
  // elements behind it. With pos 2 and len 3 this takes the ids at 2, 3 and 4.
  const std::vector<ID> ids = h->doc.with_state([&](DocState& state) {
    const ListState& list = list_state_of(state, h->idx);
    std::vector<ID> out;
    out.reserve(end - pos);
    for (std::uint64_t i = pos; i < end; ++i) out.push_back(list.get(i).id.id());
    return out;
  });
  // Each op uses the same position: once the element at pos is gone, the next one has moved into
  // its place.
  const auto at = static_cast<std::int64_t>(pos);
  for (const ID& id : ids) {
    if (auto applied = txn.apply_local_op(h->idx, RawListOp(DeleteSpanWithId{id, DeleteSpan{at, 1}}),
                                          EventHint(EventHint::DeleteList{DeleteSpan{at, 1}}), h->doc);
        !applied) {
      // Stops at the first failure; deletes already applied to the transaction are not undone
      // here.
      return applied;
    }
  }
  return {};
}

std::string ListHandler::debug_string() const {
  if (const BasicHandler* handler = std::get_if<BasicHandler>(&inner_)) return "ListHandler " + handler->id.to_string();
  return "ListHandler Detached";
}

}  // namespace velkor::docengine
