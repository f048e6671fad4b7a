/*
 * Decides when two neighbouring edit hints form one run, and joins them. can_merge holds the rules
 * and merge_right relies on them, so the earlier hint must be the one called and the later one the
 * argument. The continues and grow methods are shortcuts that extend a typing or deleting run in
 * place without a second hint. Positions and event lengths decide whether hints touch; unicode
 * lengths are only summed.
 */
#include "docengine/doc/event_hint.h"

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

enum class SpanShape : std::uint8_t { Single, Forward, Backward };

// A one-atom delete has no direction yet, whichever sign it carries, so it can start a run either
// way.
SpanShape span_shape(const DeleteSpan& span) {
  if (span.signed_len == 1 || span.signed_len == -1) return SpanShape::Single;
  return span.signed_len > 1 ? SpanShape::Forward : SpanShape::Backward;
}

}  // namespace

bool delete_spans_can_merge(const DeleteSpan& last, const DeleteSpan& next) {
  // For a backward span this is where the next Backspace lands: position 10 with length -3 has
  // removed 10, 9 and 8, and ends at 7.
  const std::int64_t last_end = wrapping_add(last.pos, last.signed_len);
  const std::int64_t next_after = wrapping_add<std::int64_t>(next.pos, 1);
  switch (span_shape(last)) {
    case SpanShape::Single:
      switch (span_shape(next)) {
        // Delete pressed twice stays at 5 and 5, as the text closes up; Backspace pressed twice
        // goes from 5 to 4.
        case SpanShape::Single: return last.pos == next.pos || last.pos == next_after;
        case SpanShape::Forward: return last.pos == next.pos;
        case SpanShape::Backward: return last.pos == next_after;
      }
      break;
    // Once a run has a direction, only a single delete or one of the same direction may join it.
    case SpanShape::Forward: return span_shape(next) != SpanShape::Backward && last.pos == next.pos;
    case SpanShape::Backward: return span_shape(next) != SpanShape::Forward && last_end == next.pos;
  }
  return false;
}

std::uint64_t EventHint::len() const {
  return std::visit(
      [](const auto& hint) -> std::uint64_t {
        using T = std::decay_t<decltype(hint)>;
        // Text counts by unicode length, not event length, since the two units can differ.
        if constexpr (std::is_same_v<T, InsertText> || std::is_same_v<T, DeleteText>) {
          return hint.unicode_len;
        } else if constexpr (std::is_same_v<T, InsertList>) {
          return hint.len;
        } else if constexpr (std::is_same_v<T, DeleteList>) {
          return hint.span.atom_len();
        } else {
          return 1;
        }
      },
      hint_);
}

bool EventHint::can_merge(const EventHint& next) const {
  if (const auto* last = std::get_if<InsertText>(&hint_)) {
    const auto* following = std::get_if<InsertText>(&next.hint_);
    // An insert at 3 with event length 4 is continued at 7. Styles compare with their lamport and
    // peer, so equal values given by different marks keep the hints apart.
    return following != nullptr && wrapping_add(last->pos, last->event_len) == following->pos &&
           last->styles == following->styles;
  }
  if (const auto* last = std::get_if<InsertList>(&hint_)) {
    const auto* following = std::get_if<InsertList>(&next.hint_);
    return following != nullptr && wrapping_add<std::uint64_t>(last->pos, last->len) == following->pos;
  }
  if (const auto* last = std::get_if<DeleteText>(&hint_)) {
    const auto* following = std::get_if<DeleteText>(&next.hint_);
    return following != nullptr && delete_spans_can_merge(last->span, following->span);
  }
  if (const auto* last = std::get_if<DeleteList>(&hint_)) {
    const auto* following = std::get_if<DeleteList>(&next.hint_);
    return following != nullptr && delete_spans_can_merge(last->span, following->span);
  }
  // The remaining kinds stay separate: two counter increments in a row remain two hints.
  return false;
}

void EventHint::merge_right(const EventHint& next) {
  // Checked before anything changes, so a refused merge leaves this hint as it was. It also proves
  // both hints are of one kind, which the std::get calls below rely on.
  if (!can_merge(next)) throw InternalFault("merging event hints that cannot merge");
  if (auto* last = std::get_if<InsertText>(&hint_)) {
    const auto& following = std::get<InsertText>(next.hint_);
    last->event_len = wrapping_add(last->event_len, following.event_len);
    last->unicode_len = wrapping_add(last->unicode_len, following.unicode_len);
  } else if (auto* last_list = std::get_if<InsertList>(&hint_)) {
    last_list->len = wrapping_add(last_list->len, std::get<InsertList>(next.hint_).len);
  } else if (auto* last_delete = std::get_if<DeleteText>(&hint_)) {
    const auto& following = std::get<DeleteText>(next.hint_);
    last_delete->span.merge(following.span);
    last_delete->unicode_len = wrapping_add(last_delete->unicode_len, following.unicode_len);
  } else {
    // Only list deletes can get here, as can_merge refuses the kinds not handled above.
    std::get<DeleteList>(hint_).span.merge(std::get<DeleteList>(next.hint_).span);
  }
}

bool EventHint::continues_plain_insert(std::uint32_t pos) const {
  const auto* last = std::get_if<InsertText>(&hint_);
  return last != nullptr && wrapping_add(last->pos, last->event_len) == pos && last->styles.empty();
}

// Adds the same amount to both lengths, so it fits only text whose event and unicode lengths are
// equal. Only the kind of hint is checked here; position and styles are up to
// continues_plain_insert.
void EventHint::grow_plain_insert(std::uint32_t len) {
  auto* last = std::get_if<InsertText>(&hint_);
  if (last == nullptr) throw InternalFault("merging event hints that cannot merge");
  last->event_len = wrapping_add(last->event_len, len);
  last->unicode_len = wrapping_add(last->unicode_len, len);
}

bool EventHint::grow_text_delete(std::int64_t pos, std::uint64_t len) {
  auto* last = std::get_if<DeleteText>(&hint_);
  // From position 5 with length 1, deleting 2 at 5 gives length 3, and deleting 1 at 4 gives
  // length -2. Deleting 2 at 4 does not continue it.
  const std::optional<DeleteSpan> grown = last != nullptr ? continued_delete_span(last->span, pos, len) : std::nullopt;
  if (!grown) return false;
  last->span = *grown;
  last->unicode_len = wrapping_add(last->unicode_len, len);
  return true;
}

}  // namespace velkor::docengine
