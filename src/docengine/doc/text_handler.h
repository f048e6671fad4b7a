// The handler of a text container: lengths and position conversion in
// bytes, characters and UTF-16 units, inserts and deletes recorded in the
// document's transaction. Attached handlers are thread-safe through the
// document's locks; a detached one holds its text under its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "docengine/common/engine_lock.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/richtext/richtext_state.h"
#include "docengine/doc/basic_handler.h"
#include "docengine/doc/event_hint.h"
#include "docengine/oplog/op.h"

namespace velkor::docengine {

class Transaction;

class TextHandler {
 public:
  explicit TextHandler(BasicHandler attached) : inner_(std::move(attached)) {}
  // A text of its own, not in any document.
  static TextHandler new_detached();

  bool is_attached() const { return std::holds_alternative<BasicHandler>(inner_); }
  // REQUIRES: attached (else InternalFault).
  const BasicHandler& attached() const;

  std::uint64_t len(IndexKind kind) const;
  std::uint64_t len_unicode() const { return len(IndexKind::Unicode); }
  std::uint64_t len_utf8() const { return len(IndexKind::Bytes); }
  std::uint64_t len_utf16() const { return len(IndexKind::Utf16); }

  // Position `index` of kind `from` counted in `to`: unchanged between equal
  // kinds, none for entity positions and past the end.
  std::optional<std::uint64_t> convert_pos(std::uint64_t index, IndexKind from, IndexKind to) const;
  // Byte and UTF-16 positions must fall between characters.
  std::expected<void, SorvError> check_pos_boundary(std::uint64_t pos, IndexKind kind) const;

  std::expected<void, SorvError> insert(std::uint64_t pos, std::string_view text, IndexKind kind) const;
  // The styles the inserted text took from the marks around it, as (key,
  // value) pairs to apply afterwards: none, as no caller passes attributes.
  std::expected<std::vector<std::pair<InternalString, SorvValue>>, SorvError> insert_with_txn(
      Transaction& txn, std::uint64_t pos, std::string_view text, IndexKind kind) const;
  // Deletes [pos, pos + len) of `kind`; one op per entity range, last first.
  std::expected<void, SorvError> delete_text(std::uint64_t pos, std::uint64_t len, IndexKind kind) const;
  std::expected<void, SorvError> delete_text_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                                      IndexKind kind) const;

  std::string to_string() const;
  // "TextHandler(Unattached)"; attached, "TextHandler(" id debug text ")".
  std::string debug_string() const;

 private:
  struct Detached {
    std::optional<BasicHandler> attached;  // none until inserted into a document
    RichtextState state;
  };
  using DetachedCell = std::shared_ptr<EngineMutex<Detached>>;

  explicit TextHandler(DetachedCell detached) : inner_(std::move(detached)) {}

  // Runs `f` on the text state under the lock that guards it.
  template <typename F>
  decltype(auto) with_text(F&& f) const;
  std::expected<void, SorvError> check_bound(std::uint64_t pos, IndexKind kind,
                                             std::source_location where = std::source_location::current()) const;
  std::expected<void, SorvError> record_insert(Transaction& txn, std::string_view text, std::uint64_t entity_pos,
                                               std::uint64_t event_pos, TextStyleMap styles) const;
  // The op and event hint of inserting `text`.
  static std::pair<RawOpContent, EventHint> insert_op(std::string_view text, std::uint64_t entity_pos,
                                                      std::uint64_t event_pos, TextStyleMap styles);
  // Typing into a text without marks at a character position, checked and
  // applied under one hold of the document's locks; none when that road does
  // not apply (another document's transaction, marks, a position past the
  // end), which leaves everything to the general road and nothing changed.
  std::optional<std::expected<void, SorvError>> insert_plain_locked(Transaction& txn, std::uint64_t pos,
                                                                    std::string_view text) const;
  // `insert_with_txn` of valid, non-empty text that the typing road above
  // declined (or never takes: positions other than Unicode ones).
  std::expected<std::vector<std::pair<InternalString, SorvValue>>, SorvError> insert_off_typing_road(
      Transaction& txn, std::uint64_t pos, std::string_view text, IndexKind kind) const;
  // A Delete or Backspace continuing the typing run of `txn` in this
  // attached text, deleting characters [pos, pos + len): checked and applied
  // under one hold of the op log and state locks, true when done; false
  // (nothing changed) when it does not continue the run.
  bool delete_run_locked(Transaction& txn, std::uint64_t pos, std::uint64_t len) const;
  // The same as insert_plain_locked for deleting characters [pos, pos + len)
  // of an attached text, when delete_run_locked declined.
  std::optional<std::expected<void, SorvError>> delete_chars_locked(Transaction& txn, std::uint64_t pos,
                                                                    std::uint64_t len) const;

  std::variant<BasicHandler, DetachedCell> inner_;
};

}  // namespace velkor::docengine
