// The bridge's container operations: the prologue (poisoned, container
// name), each operation's own checks before the engine is touched, the
// engine call inside the auto-commit transaction, and engine errors as
// Operation (a refused argument marked as such).
#include <limits>

#include "datastore/data_names.h"
#include "platform/base/arith.h"
#include "datastore/engine_error.h"
#include "datastore/engine_value.h"
#include "datastore/open_document.h"
#include "datastore/open_document_engine.h"
#include "docengine/doc/counter_handler.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/text_handler.h"
#include "docengine/doc/transaction.h"
#include "platform/base/internal_fault.h"

namespace velkor::datastore {
namespace {

using docengine::IndexKind;
using docengine::SorvError;

// Turns the engine's error into the data layer's own through engine_operation_error, so the write
// operations below can end in one return. Success carries no value.
std::expected<void, DataError> engine_result(std::expected<void, SorvError> result) {
  if (!result) return std::unexpected(engine_operation_error(result.error()));
  return {};
}

// Limits what a write may carry before the engine sees it. Text and bytes are measured in bytes
// against kMaxValueLen, and a length equal to the limit still passes. An attachment descriptor
// goes to validate_attachment instead, and other kinds keep a size of zero and so pass.
std::expected<void, DataError> check_value(const DataValue& value) {
  std::uint64_t size = 0;
  if (const auto* text = std::get_if<std::string>(&value.v)) size = text->size();
  if (const auto* bytes = std::get_if<Bytes>(&value.v)) size = bytes->size();
  if (size > kMaxValueLen) return std::unexpected(DataError(DataError::ValueTooLarge{size, kMaxValueLen}));
  if (const auto* a = std::get_if<AttachmentDescriptor>(&value.v)) {
    return validate_attachment(a->hash, a->size, a->name, a->mime);
  }
  return {};
}

// Finds the handler in the cache or attaches it on first use. The returned reference points into
// the map, and std::map keeps its elements in place when others are added, so attaching another
// text does not disturb it. It must not be used after the engine's `texts` has gone.
const docengine::TextHandler& root_text(RootTexts& texts, const docengine::SorvDoc& doc, std::string_view name) {
  // The map compares with std::less<>, so this lookup takes the string_view as it is; a
  // std::string is built only for the first attach below.
  if (auto found = texts.find(name); found != texts.end()) return found->second;
  auto text = doc.get_text(name);
  fault_unless(text.has_value(), "a root text always exists");
  return texts.emplace(std::string(name), std::move(*text)).first->second;
}

}  // namespace

// The prologue: poisoned first, then the container name.
#define VELKOR_CONTAINER_PROLOGUE(name)                                                          \
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error())); \
  if (auto named = validate_data_name(name); !named) return std::unexpected(std::move(named.error()))

// Reads one entry. Success has two forms: a value, or an empty optional when there is nothing to
// convert. The error side is left to the prologue's refusals.
std::expected<std::optional<DataValue>, DataError> OpenDocument::map_get(std::string_view name,
                                                                         std::string_view key) {
  VELKOR_CONTAINER_PROLOGUE(name);
  auto found = engine_->doc.get_map(name).get(key);
  // An absent key and an entry that yields no plain value both read as an empty optional, not as
  // an error. The second test also guards the dereference on the next line.
  if (!found || found->value() == nullptr) return std::nullopt;
  return from_engine_value(*found->value());
}

// Checks the key before the value, so a call with both wrong reports the key. Both checks and the
// conversion finish before the transaction opens, so a refused argument leaves the document
// untouched.
std::expected<void, DataError> OpenDocument::map_set(std::string_view name, std::string_view key, DataValue value) {
  VELKOR_CONTAINER_PROLOGUE(name);
  if (auto checked = validate_map_key(key); !checked) return checked;
  if (auto checked = check_value(value); !checked) return checked;
  const docengine::MapHandler map = engine_->doc.get_map(name);
  // The lambda borrows `converted` and `map` by reference, so both must stay alive until with_txn
  // returns.
  const docengine::SorvValue converted = to_engine_value(value);
  return engine_result(engine_->doc.with_txn(
      [&](docengine::Transaction& txn) { return map.insert_with_txn(txn, key, converted); }));
}

// The key goes through validate_key_encoding here, not through the validate_map_key that map_set
// uses, so the two operations need not refuse the same keys.
std::expected<void, DataError> OpenDocument::map_delete(std::string_view name, std::string_view key) {
  VELKOR_CONTAINER_PROLOGUE(name);
  if (auto checked = validate_key_encoding(key); !checked) return checked;
  return engine_result(engine_->doc.get_map(name).delete_key(key));
}

std::expected<std::uint64_t, DataError> OpenDocument::list_len(std::string_view name) {
  VELKOR_CONTAINER_PROLOGUE(name);
  return engine_->doc.get_list(name).len();
}

// Appends at the end, so there is no position to check. The value passes the same size and
// attachment checks as in map_set.
std::expected<void, DataError> OpenDocument::list_push(std::string_view name, DataValue value) {
  VELKOR_CONTAINER_PROLOGUE(name);
  if (auto checked = check_value(value); !checked) return checked;
  const docengine::ListHandler list = engine_->doc.get_list(name);
  const docengine::SorvValue converted = to_engine_value(value);
  return engine_result(
      engine_->doc.with_txn([&](docengine::Transaction& txn) { return list.push_with_txn(txn, converted); }));
}

// Removes `length` items from `position` on. The whole range must lie inside the list: it is
// refused as a whole, not cut down to what exists.
std::expected<void, DataError> OpenDocument::list_delete(std::string_view name, std::uint64_t position,
                                                         std::uint64_t length) {
  VELKOR_CONTAINER_PROLOGUE(name);
  const docengine::ListHandler list = engine_->doc.get_list(name);
  // The sum saturates so that a huge length cannot wrap round to a small end and pass the check.
  // With position 3 and length 4 on a list of 5, end is 7 and the error carries 7 and 5. With
  // length 2, end is 5 and the call goes through.
  const std::uint64_t end = saturating_add<std::uint64_t>(position, length);
  if (const std::uint64_t len = list.len(); end > len) {
    return std::unexpected(DataError(DataError::PositionOutOfRange{end, len}));
  }
  return engine_result(list.delete_range(position, length));
}

std::expected<std::string, DataError> OpenDocument::text_value(std::string_view name) {
  VELKOR_CONTAINER_PROLOGUE(name);
  return root_text(engine_->texts, engine_->doc, name).to_string();
}

// The two limits use different units: the size of `text` is counted in bytes, the position in
// Unicode characters. An "é" stored as two UTF-8 bytes counts two towards the size but moves later
// positions by one.
std::expected<void, DataError> OpenDocument::text_insert(std::string_view name, std::uint64_t position,
                                                         std::string_view text) {
  VELKOR_CONTAINER_PROLOGUE(name);
  if (text.size() > kMaxValueLen) return std::unexpected(DataError(DataError::ValueTooLarge{text.size(), kMaxValueLen}));
  const docengine::TextHandler& handler = root_text(engine_->texts, engine_->doc, name);
  // A position equal to the length is allowed and appends. For a text of 5 characters, 5 is
  // accepted and 6 is refused.
  if (const std::uint64_t len = handler.len_unicode(); position > len) {
    return std::unexpected(DataError(DataError::PositionOutOfRange{position, len}));
  }
  return engine_result(handler.insert(position, text, IndexKind::Unicode));
}

std::expected<void, DataError> OpenDocument::text_delete(std::string_view name, std::uint64_t position,
                                                         std::uint64_t length) {
  VELKOR_CONTAINER_PROLOGUE(name);
  const docengine::TextHandler& handler = root_text(engine_->texts, engine_->doc, name);
  // Saturates for the same reason as in list_delete, with position and length counted in Unicode
  // characters, matching len_unicode and the IndexKind passed below.
  const std::uint64_t end = saturating_add<std::uint64_t>(position, length);
  if (const std::uint64_t len = handler.len_unicode(); end > len) {
    return std::unexpected(DataError(DataError::PositionOutOfRange{end, len}));
  }
  return engine_result(handler.delete_text(position, length, IndexKind::Unicode));
}

std::expected<double, DataError> OpenDocument::counter_value(std::string_view name) {
  VELKOR_CONTAINER_PROLOGUE(name);
  return docengine::counter_value(engine_->doc.get_counter(name));
}

std::expected<void, DataError> OpenDocument::counter_increment(std::string_view name, double amount) {
  VELKOR_CONTAINER_PROLOGUE(name);
  return engine_result(engine_->doc.get_counter(name).increment(amount));
}

#undef VELKOR_CONTAINER_PROLOGUE

// Takes no container name, so it makes the usable check by hand instead of using the prologue,
// which would also validate a name.
std::expected<std::string, DataError> OpenDocument::doc_json() {
  if (auto usable = check_usable(); !usable) return std::unexpected(std::move(usable.error()));
  return engine_->doc.get_deep_value().to_json();
}

}  // namespace velkor::datastore
