// The handler of a counter container: a number that concurrent increments
// add up. Attached handlers are thread-safe through the document's locks;
// a detached one holds its value under its own lock.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "docengine/common/engine_lock.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"
#include "docengine/doc/basic_handler.h"

namespace velkor::docengine {

class CounterHandler {
 public:
  explicit CounterHandler(BasicHandler attached) : inner_(std::move(attached)) {}
  static CounterHandler new_detached();

  bool is_attached() const { return std::holds_alternative<BasicHandler>(inner_); }
  // REQUIRES: attached (else std::bad_variant_access).
  const BasicHandler& attached() const { return std::get<BasicHandler>(inner_); }

  // Any amount, 0 included, is recorded.
  std::expected<void, SorvError> increment(double delta) const;
  // Always a double.
  SorvValue get_value() const;
  // "CounterHandler Detached"; attached, "CounterHandler " and the id's text.
  std::string debug_string() const;

 private:
  using DetachedCell = std::shared_ptr<EngineMutex<double>>;
  explicit CounterHandler(DetachedCell detached) : inner_(std::move(detached)) {}

  std::variant<BasicHandler, DetachedCell> inner_;
};

// The counter's value as the DataStore reads it.
double counter_value(const CounterHandler& counter);

}  // namespace velkor::docengine
