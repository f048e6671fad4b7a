/*
 * Lets a counter be incremented and read, whether or not it belongs to a document. Each operation
 * branches on the variant: a detached counter works on its own locked cell, while an attached one
 * writes through the document's transaction and reads from the document's state.
 */
#include "docengine/doc/counter_handler.h"

#include "docengine/doc/transaction.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

CounterHandler CounterHandler::new_detached() { return CounterHandler(std::make_shared<EngineMutex<double>>(0.0)); }

std::expected<void, SorvError> CounterHandler::increment(double delta) const {
  // Copies of a detached handler share this cell, so an increment through one shows in the others.
  // No operation is recorded for it.
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    *(*detached)->lock() += delta;
    return {};
  }
  const BasicHandler& handler = std::get<BasicHandler>(inner_);
  // The delta goes in twice: as the operation to apply, and as the hint from which the commit's
  // events are made.
  return handler.doc.with_txn([&](Transaction& txn) {
    return txn.apply_local_op(handler.idx, CounterIncrement{delta}, EventHint::Counter{delta}, handler.doc);
  });
}

SorvValue CounterHandler::get_value() const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) return SorvValue::f64(*(*detached)->lock());
  const BasicHandler& handler = std::get<BasicHandler>(inner_);
  return handler.doc.with_state([&](DocState& state) {
    // A container without a state gets one here, so even a read may add to the store. Null then
    // means a state of another kind, which is a fault and not a zero.
    const CounterState* counter = state.store().get_or_create_state_mut(handler.idx).counter();
    if (counter == nullptr) throw InternalFault("a counter handler's container holds no counter state");
    return counter->get_value();
  });
}

std::string CounterHandler::debug_string() const {
  if (const BasicHandler* handler = std::get_if<BasicHandler>(&inner_)) return "CounterHandler " + handler->id.to_string();
  return "CounterHandler Detached";
}

double counter_value(const CounterHandler& counter) {
  const SorvValue value = counter.get_value();
  const double* number = value.get<double>();
  if (number == nullptr) throw InternalFault("a counter's value should be a double");
  return *number;
}

}  // namespace velkor::docengine
