// The handler of a map container: string keys to values. Attached, its
// writes become map-set ops of the document's transaction; detached, they
// change its private map. A value; thread-safe through the document's locks
// or the detached map's own.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "docengine/common/engine_lock.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"
#include "docengine/doc/basic_handler.h"
#include "docengine/handler/value_or_handler.h"

namespace velkor::docengine {

class Transaction;

class MapHandler {
 public:
  explicit MapHandler(BasicHandler attached) : inner_(std::move(attached)) {}
  static MapHandler new_detached();

  bool is_attached() const { return std::holds_alternative<BasicHandler>(inner_); }
  // REQUIRES: attached (else InternalFault).
  const BasicHandler& attached() const;

  // Keys that are not UTF-8 and container values are refused (ArgErr);
  // writing the value the key holds records nothing.
  std::expected<void, SorvError> insert(std::string_view key, const SorvValue& value) const;
  std::expected<void, SorvError> insert_with_txn(Transaction& txn, std::string_view key, const SorvValue& value) const;
  // Records a deletion even for a key that was never written; a key that is
  // not UTF-8 is refused (ArgErr).
  std::expected<void, SorvError> delete_key(std::string_view key) const;
  std::expected<void, SorvError> delete_with_txn(Transaction& txn, std::string_view key) const;
  // A child container comes back as its attached handler.
  std::optional<ValueOrHandler> get(std::string_view key) const;
  // A mergeable-child marker reads as the child's container value.
  std::optional<SorvValue> get_value(std::string_view key) const;
  // "MapHandler Detached"; attached, "MapHandler " and the id's text.
  std::string debug_string() const;

 private:
  using DetachedCell = std::shared_ptr<EngineMutex<std::map<std::string, ValueOrHandler, std::less<>>>>;
  explicit MapHandler(DetachedCell detached) : inner_(std::move(detached)) {}
  static std::optional<SorvValue> attached_value(const BasicHandler& handler, const InternalString& key);

  std::variant<BasicHandler, DetachedCell> inner_;
};

// `value` as a read of `map_id`'s key reports it: the mergeable-child marker
// for that map and key becomes the child's container value.
SorvValue resolve_map_value(const ContainerID& map_id, std::string_view key, SorvValue value);

}  // namespace velkor::docengine
