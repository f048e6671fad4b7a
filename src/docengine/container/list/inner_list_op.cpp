/*
 * Measures, cuts, joins and prints the variant that holds one list or text operation. Inserts,
 * text inserts and deletions can span many atoms; the other alternatives count as one atom and can
 * be neither cut nor extended. Text lengths are in Unicode characters while the payload is UTF-8
 * bytes, so a text slice converts its bounds first. Deletions leave the position arithmetic to
 * DeleteSpanWithId and DeleteSpan.
 */
#include "docengine/container/list/inner_list_op.h"

#include <fmt/format.h>

#include "docengine/common/debug_text.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/base/overloaded.h"

namespace velkor::docengine {
namespace {

constexpr const char* kUnreachable = "internal error: entered unreachable code";

// Byte offsets of characters a and b of valid UTF-8 `text` (b may equal the
// character count).
std::pair<std::uint32_t, std::uint32_t> char_range_to_bytes(std::string_view text, std::uint64_t a, std::uint64_t b) {
  std::uint64_t index = 0;
  std::optional<std::uint32_t> start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx; skipping them makes index count characters. In
    // "éa" (three bytes), characters 1 to 2 give bytes 2 to 3.
    if ((static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) continue;
    if (index == a) start = static_cast<std::uint32_t>(i);
    if (index == b) {
      // Reaching b with no start means a > b, which ends in the fault below.
      if (!start) break;
      return {*start, static_cast<std::uint32_t>(i)};
    }
    ++index;
  }
  // The loop visits only positions where a character begins, so a start equal to the character
  // count is resolved here. It gives an empty range at the end of the text.
  if (index == a && !start) start = static_cast<std::uint32_t>(text.size());
  if (!start || index != b) throw InternalFault("unicode index should be valid");
  return {*start, static_cast<std::uint32_t>(text.size())};
}

}  // namespace

InnerListOp::InnerListOp(Insert v) : v_(std::move(v)) {}
InnerListOp::InnerListOp(InsertText v) : v_(std::move(v)) {}
InnerListOp::InnerListOp(Delete v) : v_(std::move(v)) {}
InnerListOp::InnerListOp(Move v) : v_(v) {}
InnerListOp::InnerListOp(Set v) : v_(std::move(v)) {}
InnerListOp::InnerListOp(StyleStart v) : v_(std::move(v)) {}
InnerListOp::InnerListOp(StyleEnd v) : v_(v) {}

std::string SliceRange::debug_string() const { return fmt::format("SliceRange({}..{})", start, end); }

std::uint64_t InnerListOp::atom_len() const {
  // The generic lambda catches the alternatives without an overload of their own, so a new
  // multi-atom alternative needs its own overload here and in slice.
  return std::visit(Overloaded{
                        [](const Insert& v) -> std::uint64_t { return v.slice.atom_len(); },
                        [](const InsertText& v) -> std::uint64_t { return v.unicode_len; },
                        [](const Delete& v) -> std::uint64_t { return v.atom_len(); },
                        [](const auto&) -> std::uint64_t { return 1; },
                    },
                    v_);
}

InnerListOp InnerListOp::slice(std::uint64_t from, std::uint64_t to) const {
  return std::visit(
      Overloaded{
          [&](const Insert& v) -> InnerListOp {
            Insert out = v;
            if (v.slice.is_placeholder()) {
              // The start value is itself the placeholder mark, so it must not move; only the
              // count changes. Slicing 2 to 5 leaves a placeholder of 3 values.
              out.slice.end = SliceRange::kPlaceholderStart + static_cast<std::uint32_t>(to - from);
            } else {
              out.slice.start = v.slice.start + static_cast<std::uint32_t>(from);
              out.slice.end = v.slice.start + static_cast<std::uint32_t>(to);
            }
            out.pos = v.pos + from;
            return out;
          },
          [&](const InsertText& v) -> InnerListOp {
            std::uint32_t byte_start = static_cast<std::uint32_t>(from);
            std::uint32_t byte_end = static_cast<std::uint32_t>(to);
            // Equal byte and character counts mean that each character takes one byte, so the
            // character bounds already serve as byte bounds and the scan is skipped.
            if (v.unicode_len != v.slice.len()) {
              std::tie(byte_start, byte_end) = char_range_to_bytes(v.slice.as_text(), from, to);
            }
            InsertText out = v;
            out.slice = v.slice.slice(byte_start, byte_end);
            // The character start and the insert position both move by from, because atom k of an
            // insert lands at pos + k. Cutting 2 to 5 from text inserted at 10 gives pos 12 and
            // unicode_len 3.
            out.unicode_start = v.unicode_start + static_cast<std::uint32_t>(from);
            out.unicode_len = static_cast<std::uint32_t>(to - from);
            out.pos = v.pos + static_cast<std::uint32_t>(from);
            return out;
          },
          [&](const Delete& v) -> InnerListOp { return v.slice(from, to); },
          [&](const auto& v) -> InnerListOp {
            fault_unless(from == 0 && to == 1, "assertion failed: from == 0 && to == 1");
            return v;
          },
      },
      v_);
}

// Extends this operation in place: an insert keeps its own pos and start, and only its extent
// grows.
void InnerListOp::merge(const InnerListOp& next) {
  if (Insert* a = get<Insert>()) {
    const Insert* b = next.get<Insert>();
    fault_unless(b != nullptr, kUnreachable);
    if (a->slice.is_placeholder()) {
      a->slice.end += b->slice.atom_len();
    } else {
      // Takes over the end of next without comparing the ranges, so the caller must pass ranges
      // that adjoin: 0..3 and 3..5 become 0..5.
      a->slice.end = b->slice.end;
    }
    return;
  }
  if (InsertText* a = get<InsertText>()) {
    const InsertText* b = next.get<InsertText>();
    fault_unless(b != nullptr, kUnreachable);
    a->slice.merge(b->slice);
    a->unicode_len += b->unicode_len;
    return;
  }
  if (Delete* a = get<Delete>()) {
    const Delete* b = next.get<Delete>();
    fault_unless(b != nullptr, kUnreachable);
    // id_start names the target at the lowest position. A backward run reaches lower targets as it
    // goes on, so the later part may hold the smaller counter; the minimum serves both directions.
    a->id_start.counter = std::min(a->id_start.counter, b->id_start.counter);
    a->span.merge(b->span);
    return;
  }
  throw InternalFault(kUnreachable);
}

std::string InnerListOp::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Insert& v) { return fmt::format("Insert {{ slice: {}, pos: {} }}", v.slice.debug_string(), v.pos); },
          [](const InsertText& v) {
            return fmt::format("InsertText {{ slice: {}, unicode_start: {}, unicode_len: {}, pos: {} }}",
                               debug_quoted(v.slice.as_text()), v.unicode_start, v.unicode_len, v.pos);
          },
          [](const Delete& v) { return "Delete(" + v.debug_string() + ")"; },
          [](const Move& v) {
            return fmt::format("Move {{ from: {}, elem_id: {}, to: {} }}", v.from, v.elem_id.to_string(), v.to);
          },
          [](const Set& v) {
            return fmt::format("Set {{ elem_id: {}, value: {} }}", v.elem_id.to_string(), v.value.debug_string());
          },
          [](const StyleStart& v) {
            return fmt::format("StyleStart {{ start: {}, end: {}, key: {}, value: {}, info: {} }}", v.start, v.end,
                               v.key.debug_string(), v.value.debug_string(), v.info.debug_string());
          },
          [](const StyleEnd&) { return std::string("StyleEnd"); },
      },
      v_);
}

}  // namespace velkor::docengine
