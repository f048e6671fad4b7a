/*
 * Reads and edits a rich text that sits either in a document, reached through its locks and
 * transaction slot, or in a detached cell of its own. An edit of an attached text at character
 * positions tries the cheapest road first: continuing the open transaction's typing run, then
 * checking and applying under one hold of the document's locks, then a general road that looks at
 * the state in separate steps and records afterwards. Positions come in the caller's unit and end
 * up as entity positions in the op and event positions in its hint. A detached text is changed in
 * place and records no op.
 */
#include "docengine/doc/text_handler.h"

#include <limits>
#include <ranges>

#include "docengine/doc/locked_txn_doc.h"
#include "docengine/doc/source_position.h"
#include "docengine/doc/text_insert_styles.h"
#include "docengine/doc/transaction.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {

namespace {

// Ranges in either of these units can go to convert_index as Event positions without being
// converted first.
bool counts_characters(IndexKind kind) { return kind == IndexKind::Unicode || kind == IndexKind::Event; }

// Event positions count like Unicode ones.
IndexKind length_kind(IndexKind kind) { return kind == IndexKind::Event ? IndexKind::Unicode : kind; }

// For calls that bring a transaction to a handler without a document: there is no container to
// record the op on.
SorvError misuse_detached() { return SorvError::misuse_detached_container("inner_state"); }

// One byte is valid UTF-8 exactly when it is ASCII: a keystroke needs no scan.
bool is_valid_text(std::string_view text) {
  // The cast matters where char is signed: a lone 0xC3, the lead byte of a two-byte character,
  // would compare as negative and pass for ASCII. An empty text takes the full check.
  return text.size() == 1 ? static_cast<unsigned char>(text.front()) < 0x80 : platform::text::is_valid_utf8(text);
}

SorvError invalid_utf8_text() { return SorvError::arg_err("Text to insert is not valid UTF-8"); }

// Stops at the largest value instead of wrapping. With pos 5 and the maximal len, a wrapped end
// would be 4 and could pass a bound check; the saturated one fails it.
std::uint64_t saturating_end(std::uint64_t pos, std::uint64_t len) {
  return pos > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max() : pos + len;
}

// The reference points into the state, so use it only while the state lock is held.
RichtextState& text_state(DocState& state, ContainerIdx idx) {
  RichtextState* text = state.store().get_or_create_state_mut(idx).richtext();
  if (text == nullptr) throw InternalFault("a text handler's container holds no text state");
  return *text;
}

// Applies the delete op of each range, from the last range on, so the ranges
// not yet deleted keep their places; `event_end` is where the last one ends.
template <typename Apply>
std::expected<void, SorvError> apply_delete_ops(const std::vector<EntityRangeInfo>& ranges, std::uint64_t event_end,
                                                Apply&& apply) {
  // Walks down from the end: with event lengths 2 and 3 and event_end 10, the last range is
  // deleted at event position 7 and the first at 5. This relies on the ranges being in text order
  // and adjacent in event positions.
  std::uint64_t event_pos = event_end;
  for (const EntityRangeInfo& range : std::views::reverse(ranges)) {
    event_pos -= range.event_len;
    const auto entity_len = static_cast<std::int64_t>(range.entity_end - range.entity_start);
    // The op counts in entities and the hint in event positions. The two differ once style anchors
    // lie between the characters, so neither can stand in for the other.
    RawOpContent content = RawListOp{InnerListOp::Delete{
        DeleteSpanWithId{range.id, DeleteSpan{static_cast<std::int64_t>(range.entity_start), entity_len}}}};
    EventHint hint = EventHint::DeleteText{
        DeleteSpan{static_cast<std::int64_t>(event_pos), static_cast<std::int64_t>(range.event_len)},
        static_cast<std::uint64_t>(entity_len)};
    // The first failure ends the walk; ranges further back in the text have been applied by then.
    if (auto applied = apply(std::move(content), std::move(hint)); !applied) return applied;
  }
  return {};
}

}  // namespace

// The state gets its own default style table and a filler container index, since no document is
// there to supply either.
TextHandler TextHandler::new_detached() {
  auto styles = std::make_shared<EngineRwLock<StyleConfigMap>>(StyleConfigMap::default_text_styles());
  return TextHandler(std::make_shared<EngineMutex<Detached>>(
      Detached{std::nullopt, RichtextState(ContainerIdx::from_parts(ContainerType::kText, 0), std::move(styles))}));
}

// Throws instead of returning an error because arriving here detached breaks an invariant: the
// methods that accept a caller's transaction test is_attached before they get this far.
const BasicHandler& TextHandler::attached() const {
  const BasicHandler* handler = std::get_if<BasicHandler>(&inner_);
  if (handler == nullptr) throw InternalFault("the text handler is detached");
  return *handler;
}

// Runs `f` under the document's state lock or the detached cell's lock. The lock is released on
// return, so `f` must not hand out a reference into the state.
template <typename F>
decltype(auto) TextHandler::with_text(F&& f) const {
  if (const BasicHandler* handler = std::get_if<BasicHandler>(&inner_)) {
    return handler->doc.with_state(
        [&](DocState& state) -> decltype(auto) { return std::forward<F>(f)(text_state(state, handler->idx)); });
  }
  auto detached = std::get<DetachedCell>(inner_)->lock();
  return std::forward<F>(f)(detached->state);
}

std::uint64_t TextHandler::len(IndexKind kind) const {
  if (const BasicHandler* handler = std::get_if<BasicHandler>(&inner_)) {
    // Answered from the stored value part while the state is not decoded.
    const IndexKind unit = length_kind(kind);
    // Event has been folded into Unicode by length_kind, so both end at the final 1.
    const int selector = unit == IndexKind::Bytes ? 0 : unit == IndexKind::Utf16 ? 2 : unit == IndexKind::Entity ? 4 : 1;
    return handler->doc.with_state(
        [&](DocState& state) { return state.store().text_pos_query_lazy(handler->idx, selector); });
  }
  return with_text([&](RichtextState& text) { return text.len(length_kind(kind)); });
}

// Converts by way of the Unicode position. In "a😀b", UTF-16 index 3 is character 2, which is byte
// 5. Entity positions, and an index past the end, give no result.
std::optional<std::uint64_t> TextHandler::convert_pos(std::uint64_t index, IndexKind from, IndexKind to) const {
  // Comes before every check, so an index past the end is returned unchanged when both units are
  // the same.
  if (from == to) return index;
  if (from == IndexKind::Entity || to == IndexKind::Entity) return std::nullopt;
  return with_text([&](RichtextState& text) -> std::optional<std::uint64_t> {
    if (index > text.len(length_kind(from))) return std::nullopt;
    const std::uint64_t unicode = counts_characters(from) ? index : text.find_pos_by_kind(index, from);
    if (counts_characters(to)) return unicode;
    return text.unicode_to_kind(unicode, to);
  });
}

// Tests a position by a round trip through characters. In "é", byte 1 maps to character 0 or 1,
// which maps back to byte 0 or 2 and never to 1, so it is refused.
std::expected<void, SorvError> TextHandler::check_pos_boundary(std::uint64_t pos, IndexKind kind) const {
  if (kind != IndexKind::Bytes && kind != IndexKind::Utf16) return {};
  const bool between = with_text([&](RichtextState& text) {
    const std::uint64_t total = text.len(kind);
    // A position past the end passes here because check_bound is the one to report it. Equal
    // lengths mean each character takes one unit, so no position can fall inside one.
    if (pos > total || total == text.len_unicode()) return true;
    const std::uint64_t unicode = text.find_pos_by_kind(pos, kind);
    return text.unicode_to_kind(unicode, kind) == pos;
  });
  if (between) return {};
  if (kind == IndexKind::Bytes) return std::unexpected(SorvError::utf8_in_unicode_code_point(pos));
  return std::unexpected(SorvError::utf16_in_unicode_code_point(pos));
}

// The length itself is a valid position: it is where an append goes and where a delete up to the
// end stops. The error names `where`, not this function.
std::expected<void, SorvError> TextHandler::check_bound(std::uint64_t pos, IndexKind kind,
                                                        std::source_location where) const {
  const std::uint64_t total = len(kind);
  if (pos > total) return std::unexpected(SorvError::out_of_bound(pos, total, "Position: " + source_position(where)));
  return {};
}

std::expected<void, SorvError> TextHandler::insert(std::uint64_t pos, std::string_view text, IndexKind kind) const {
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    if (!platform::text::is_valid_utf8(text)) return std::unexpected(invalid_utf8_text());
    if (auto bound = check_bound(pos, kind); !bound) return bound;
    if (auto boundary = check_pos_boundary(pos, kind); !boundary) return boundary;
    // Locked only after the checks, which lock the same cell themselves when they measure the
    // text.
    auto cell = (*detached)->lock();
    const std::uint64_t entity = cell->state.find_insert_position(pos, kind).first;
    // No op stands behind a detached insert, so the text carries a default id.
    cell->state.insert_text_at_entity_index(entity, BytesSlice::copy_from(as_bytes(text)), IdFull{});
    return {};
  }
  // An empty insert needs no transaction and records nothing, yet a bad position is still
  // reported.
  if (text.empty()) {
    if (auto bound = check_bound(pos, kind); !bound) return bound;
    return check_pos_boundary(pos, kind);
  }
  const BasicHandler& handler = attached();
  // The text is checked once an open transaction is seen: its edit checks
  // that first.
  bool valid = false;
  if (kind == IndexKind::Unicode) {
    // A keystroke continuing the typing run grows it in place, right after
    // the transaction slot is taken.
    const std::shared_ptr<DocBlock>& block = handler.doc.block();
    const bool typed = block->txn.with([&](std::optional<Transaction>& slot) {
      // Remembered for the edit below, which scans the text again only if this stayed false.
      valid = slot.has_value() && is_valid_text(text);
      return valid && LockedTxnDoc::extend_typing_run(*slot, block, handler.idx, pos, text);
    });
    if (typed) return {};
  }
  // with_txn may have to open a transaction first, so with an empty slot a document that cannot
  // edit reports that before any fault in the text or position.
  return handler.doc.with_txn([&](Transaction& txn) -> std::expected<void, SorvError> {
    // Typing at Unicode positions takes the locked road straight away: it
    // reports no styles back.
    if (!valid && !is_valid_text(text)) return std::unexpected(invalid_utf8_text());
    if (kind == IndexKind::Unicode) {
      // An engaged result is final, failure included. No value means the road declined before
      // applying anything, for example for a marked text or a position past the end, and the
      // general road takes over.
      if (std::optional<std::expected<void, SorvError>> typed = insert_plain_locked(txn, pos, text)) {
        return std::move(*typed);
      }
    }
    auto inserted = insert_off_typing_road(txn, pos, text, kind);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
}

// Works on the caller's transaction and leaves the slot alone. Unlike insert, an empty text
// succeeds before the position is looked at. The returned list of styles is empty on every
// successful path.
std::expected<std::vector<std::pair<InternalString, SorvValue>>, SorvError> TextHandler::insert_with_txn(
    Transaction& txn, std::uint64_t pos, std::string_view text, IndexKind kind) const {
  using Styled = std::vector<std::pair<InternalString, SorvValue>>;
  if (text.empty()) return Styled{};
  if (!is_valid_text(text)) return std::unexpected(invalid_utf8_text());
  if (kind == IndexKind::Unicode) {
    if (!is_attached()) return std::unexpected(misuse_detached());
    const BasicHandler& handler = attached();
    if (LockedTxnDoc::extend_typing_run(txn, handler.doc.block(), handler.idx, pos, text)) return Styled{};
    if (const std::optional<std::expected<void, SorvError>> typed = insert_plain_locked(txn, pos, text)) {
      if (!*typed) return std::unexpected(std::move(typed->error()));
      return Styled{};
    }
  }
  return insert_off_typing_road(txn, pos, text, kind);
}

// Checks and position searches take the state lock and release it before record_insert runs. For
// Unicode positions the bound check waits, so that an unmarked text is measured and searched for
// marks in a single look.
std::expected<std::vector<std::pair<InternalString, SorvValue>>, SorvError> TextHandler::insert_off_typing_road(
    Transaction& txn, std::uint64_t pos, std::string_view text, IndexKind kind) const {
  using Styled = std::vector<std::pair<InternalString, SorvValue>>;
  // Entity positions are checked too: past the end the position search
  // fails inside the state lock.
  if (kind != IndexKind::Unicode) {
    if (auto bound = check_bound(pos, kind); !bound) return std::unexpected(std::move(bound.error()));
  }
  if (kind == IndexKind::Unicode) {
    // A text that never had a mark has no anchors: entity, event and
    // Unicode positions coincide.
    const auto plain = with_text([&](RichtextState& state) -> std::optional<std::uint64_t> {
      state.load();
      const StyleRangeMap* ranges = state.style_ranges();
      if (ranges != nullptr && ranges->has_style()) return std::nullopt;
      return state.len_unicode();
    });
    if (plain.has_value()) {
      // In a text of five characters, position 5 appends and 6 is refused.
      if (pos > *plain) {
        return std::unexpected(SorvError::out_of_bound(
            pos, *plain, "Position: " + source_position()));
      }
      // The same number serves as entity and event position, and without marks there are no styles
      // to pass on.
      if (auto recorded = record_insert(txn, text, pos, pos, {}); !recorded) {
        return std::unexpected(std::move(recorded.error()));
      }
      return Styled{};
    }
    if (auto bound = check_bound(pos, kind); !bound) return std::unexpected(std::move(bound.error()));
  }
  // Must come before the search below, which would otherwise be asked for a place inside a
  // character.
  if (auto boundary = check_pos_boundary(pos, kind); !boundary) return std::unexpected(std::move(boundary.error()));
  if (!is_attached()) return std::unexpected(misuse_detached());

  std::uint64_t entity = 0;
  std::uint64_t event = 0;
  TextStyleMap styles;
  with_text([&](RichtextState& state) {
    state.load();
    entity = state.find_insert_position(pos, kind).first;
    if (kind == IndexKind::Event) {
      event = pos;
    } else if (state.len_entity() != 0) {
      // In an empty state the event position stays 0, the only position the bound check lets
      // through.
      event = state.find_pos_by_kind(pos, kind);
    }
    // Read at the entity just found and under the same lock, so position and styles describe the
    // same state.
    styles = text_styles_at_insert(state, entity);
  });
  if (auto recorded = record_insert(txn, text, entity, event, std::move(styles)); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return Styled{};
}

// Checks and applies within one LockedTxnDoc run, so the length and the absence of marks still
// hold when the op is made. Returns no value when it declines, and an engaged result once it has
// tried to apply.
std::optional<std::expected<void, SorvError>> TextHandler::insert_plain_locked(Transaction& txn, std::uint64_t pos,
                                                                              std::string_view text) const {
  const BasicHandler& handler = attached();
  if (!txn.belongs_to(handler.doc.block())) return std::nullopt;
  using Outcome = std::optional<std::expected<void, SorvError>>;
  return LockedTxnDoc::run(txn, *handler.doc.block(), [&](LockedTxnDoc& locked) -> Outcome {
    RichtextState& state = locked.text_state(handler.idx);
    state.load();
    const StyleRangeMap* ranges = state.style_ranges();
    // Declines before anything is applied: marks call for the search that knows anchors, and a
    // position past the end gets its error text on the general road.
    if ((ranges != nullptr && ranges->has_style()) || pos > state.len_unicode()) return std::nullopt;
    if (locked.extend_typed_insert(handler.idx, state, pos, text)) return std::expected<void, SorvError>();
    return locked.insert_plain(handler.idx, state, pos, text);
  });
}

// Lengths are in characters, not bytes: "né" has three bytes but a length of 2. The hint repeats
// that number because event positions count characters as well.
std::pair<RawOpContent, EventHint> TextHandler::insert_op(std::string_view text, std::uint64_t entity_pos,
                                                          std::uint64_t event_pos, TextStyleMap styles) {
  const auto unicode_len = static_cast<std::uint32_t>(platform::text::count_chars(text));
  return {RawListOp{RawTextInsert{std::string(text), unicode_len, static_cast<std::uint32_t>(entity_pos)}},
          EventHint::InsertText{std::move(styles), static_cast<std::uint32_t>(event_pos), unicode_len, unicode_len}};
}

// Checks nothing itself: the positions must already be validated and the handler attached.
std::expected<void, SorvError> TextHandler::record_insert(Transaction& txn, std::string_view text,
                                                          std::uint64_t entity_pos, std::uint64_t event_pos,
                                                          TextStyleMap styles) const {
  const BasicHandler& handler = attached();
  auto [content, hint] = insert_op(text, entity_pos, event_pos, std::move(styles));
  return txn.apply_local_op(handler.idx, std::move(content), std::move(hint), handler.doc);
}

std::expected<void, SorvError> TextHandler::delete_text(std::uint64_t pos, std::uint64_t len, IndexKind kind) const {
  // Deleting nothing succeeds at any position, even one past the end.
  if (len == 0) return {};
  if (counts_characters(kind) && is_attached()) {
    // A Delete or Backspace of the open transaction's typing run first.
    const std::shared_ptr<DocBlock>& block = attached().doc.block();
    const bool continued = block->txn.with([&](std::optional<Transaction>& slot) {
      return slot.has_value() && delete_run_locked(*slot, pos, len);
    });
    if (continued) return {};
    // Characters within the text are checked under the locks that delete
    // them; anything else, and a refused transaction, meets the checks below.
    std::optional<std::expected<void, SorvError>> deleted;
    // The edit itself reports success, so `opened` tells only whether a transaction was to be had;
    // the outcome of the delete travels in `deleted`.
    const auto opened = attached().doc.with_txn([&](Transaction& txn) -> std::expected<void, SorvError> {
      deleted = delete_chars_locked(txn, pos, len);
      return {};
    });
    // Without a transaction the position checks run next and the last with_txn reports the
    // refusal, so a bad range is named ahead of it.
    if (opened && deleted) return *deleted;
  }
  // Checking the end covers the start too, since pos is never greater than the saturated end.
  const std::uint64_t end = saturating_end(pos, len);
  if (auto bound = check_bound(end, kind); !bound) return bound;
  if (auto boundary = check_pos_boundary(pos, kind); !boundary) return boundary;
  if (auto boundary = check_pos_boundary(end, kind); !boundary) return boundary;
  if (const auto* detached = std::get_if<DetachedCell>(&inner_)) {
    auto cell = (*detached)->lock();
    const std::vector<EntityRangeInfo> ranges = cell->state.convert_index(pos, len, kind);
    // Draining from the back keeps the entity positions of the earlier ranges valid.
    for (const EntityRangeInfo& range : std::views::reverse(ranges)) {
      cell->state.drain_by_entity_index(range.entity_start, range.entity_end - range.entity_start);
    }
    return {};
  }
  return attached().doc.with_txn(
      [&](Transaction& txn) { return delete_text_with_txn(txn, pos, len, kind); });
}

bool TextHandler::delete_run_locked(Transaction& txn, std::uint64_t pos, std::uint64_t len) const {
  const BasicHandler& handler = attached();
  // Steps aside while logging is on, because the record of a delete is written in
  // delete_text_with_txn.
  if (platform::log::enabled() || !txn.belongs_to(handler.doc.block())) return false;
  // The cut lies inside the cached chunk: within the text.
  return LockedTxnDoc::run(txn, *handler.doc.block(), [&](LockedTxnDoc& locked) {
    return locked.continue_typed_delete(handler.idx, locked.text_state(handler.idx), pos, len);
  });
}

// Takes pos and len in characters. No value means nothing was applied and the general road should
// decide; an engaged result is final.
std::optional<std::expected<void, SorvError>> TextHandler::delete_chars_locked(Transaction& txn, std::uint64_t pos,
                                                                              std::uint64_t len) const {
  const BasicHandler& handler = attached();
  // The general road logs the delete, outside the locks.
  if (platform::log::enabled() || !txn.belongs_to(handler.doc.block())) return std::nullopt;
  using Outcome = std::optional<std::expected<void, SorvError>>;
  return LockedTxnDoc::run(txn, *handler.doc.block(), [&](LockedTxnDoc& locked) -> Outcome {
    RichtextState& state = locked.text_state(handler.idx);
    const std::uint64_t end = saturating_end(pos, len);
    // A range past the end is left to the general road, which words the error. A sum that would
    // overflow has been saturated and is caught here as well.
    if (end > state.len(IndexKind::Unicode)) return std::nullopt;
    // A Delete or Backspace inside the cached chunk needs no list of ranges.
    const std::optional<EntityRangeInfo> cached = state.cached_char_range(pos, len, IndexKind::Event);
    std::vector<EntityRangeInfo> ranges;
    if (!cached) ranges = state.convert_index(pos, len, IndexKind::Event);
    // A delete that maps to several entity ranges cannot extend the typed delete; each range then
    // gets its own op below.
    const EntityRangeInfo* single = cached ? &*cached : ranges.size() == 1 ? &ranges.front() : nullptr;
    if (single != nullptr && locked.extend_typed_delete(handler.idx, state, *single, pos)) {
      return std::expected<void, SorvError>();
    }
    // The list was skipped for a cached range, so it is filled now for the loop that both cases
    // share.
    if (cached) ranges.push_back(*cached);
    return apply_delete_ops(ranges, end, [&](RawOpContent&& content, EventHint&& hint) {
      return locked.apply(handler.idx, std::move(content), std::move(hint));
    });
  });
}

// Deletes within the caller's transaction, trying the two quick roads before the general one. The
// general road checks the range, finds its entity ranges and only then applies the ops.
std::expected<void, SorvError> TextHandler::delete_text_with_txn(Transaction& txn, std::uint64_t pos,
                                                                 std::uint64_t len, IndexKind kind) const {
  if (len == 0) return {};
  if (counts_characters(kind) && is_attached()) {
    if (delete_run_locked(txn, pos, len)) return {};
    if (std::optional<std::expected<void, SorvError>> deleted = delete_chars_locked(txn, pos, len)) return *deleted;
  }
  const std::uint64_t end = saturating_end(pos, len);
  // Already right for character positions; the other units overwrite both values once the range
  // has been checked.
  std::uint64_t event_start = pos;
  std::uint64_t event_len = len;
  // Character positions need no boundary check: one look at the state
  // measures the text and finds the ranges.
  std::vector<EntityRangeInfo> ranges;
  const std::uint64_t total = with_text([&](RichtextState& state) {
    const std::uint64_t measured = state.len(length_kind(kind));
    // Searched only when the range fits, so convert_index is not asked for characters past the
    // end; the error follows after the lock is released.
    if (end <= measured && counts_characters(kind)) ranges = state.convert_index(pos, len, IndexKind::Event);
    return measured;
  });
  if (end > total) {
    platform::log::error(kDocLogTarget, "pos=" + std::to_string(pos) + " len=" + std::to_string(len) +
                                            " len=" + std::to_string(total));
    return std::unexpected(SorvError::out_of_bound(end, total, "Position: " + source_position()));
  }
  if (auto boundary = check_pos_boundary(pos, kind); !boundary) return boundary;
  if (auto boundary = check_pos_boundary(end, kind); !boundary) return boundary;
  // Tested after the bounds, so a bad range on a detached text is reported as out of bound.
  if (!is_attached()) return std::unexpected(misuse_detached());
  if (platform::log::enabled()) {
    platform::log::info(kDocLogTarget, "delete",
                        {platform::log::field("message", "pos=" + std::to_string(pos) + " len=" + std::to_string(len))});
  }
  // Both ends are known to lie between characters here, so they convert exactly: in "aéb", bytes 1
  // to 3 become event start 1 and length 1.
  if (!counts_characters(kind)) {
    ranges = with_text([&](RichtextState& state) {
      event_start = state.find_pos_by_kind(pos, kind);
      event_len = state.find_pos_by_kind(end, kind) - event_start;
      return state.convert_index(event_start, event_len, IndexKind::Event);
    });
  }

  const BasicHandler& handler = attached();
  // The sum is the event position where the last range ends. It cannot overflow, as the range was
  // found to lie within the text.
  return apply_delete_ops(ranges, event_start + event_len, [&](RawOpContent&& content, EventHint&& hint) {
    return txn.apply_local_op(handler.idx, std::move(content), std::move(hint), handler.doc);
  });
}

std::string TextHandler::to_string() const {
  return with_text([](RichtextState& state) { return state.to_string(); });
}

// Reads only the handler's own id and takes no state lock.
std::string TextHandler::debug_string() const {
  if (const BasicHandler* handler = std::get_if<BasicHandler>(&inner_)) {
    return "TextHandler(" + handler->id.debug_string() + ")";
  }
  return "TextHandler(Unattached)";
}

}  // namespace velkor::docengine
