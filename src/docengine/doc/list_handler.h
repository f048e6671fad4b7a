// The handler of a list container: values addressed by position. Attached,
// its edits become list ops of the document's transaction; detached, they
// change its private vector. A value; thread-safe through the document's
// locks or the detached vector's own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include "docengine/common/engine_lock.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"
#include "docengine/doc/basic_handler.h"
#include "docengine/handler/value_or_handler.h"

namespace velkor::docengine {

class Transaction;

class ListHandler {
 public:
  explicit ListHandler(BasicHandler attached) : inner_(std::move(attached)) {}
  static ListHandler new_detached();

  bool is_attached() const { return std::holds_alternative<BasicHandler>(inner_); }
  // REQUIRES: is_attached().
  const BasicHandler& attached() const { return std::get<BasicHandler>(inner_); }
  // "ListHandler Detached"; attached, "ListHandler " and the id's text.
  std::string debug_string() const;

  std::uint64_t len() const;
  // Container values are refused (ArgErr).
  std::expected<void, SorvError> push(const SorvValue& value) const;
  std::expected<void, SorvError> push_with_txn(Transaction& txn, const SorvValue& value) const;
  // pos == len() appends; past it is OutOfBound.
  std::expected<void, SorvError> insert_with_txn(Transaction& txn, std::uint64_t pos, const SorvValue& value,
                                                 std::source_location where = std::source_location::current()) const;
  // Removes [pos, pos + len): one op per element, all at pos. A range past
  // the end is OutOfBound naming the range's end.
  std::expected<void, SorvError> delete_range(std::uint64_t pos, std::uint64_t len) const;
  std::expected<void, SorvError> delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                                 std::source_location where = std::source_location::current()) const;
  // The plain values in order.
  std::vector<SorvValue> values() const;

 private:
  using DetachedCell = std::shared_ptr<EngineMutex<std::vector<ValueOrHandler>>>;
  explicit ListHandler(DetachedCell detached) : inner_(std::move(detached)) {}

  std::variant<BasicHandler, DetachedCell> inner_;
};

}  // namespace velkor::docengine
