// Applying a computed diff to a text state: the append fast path, the bulk rebuild,
// the item-by-item path, and the variant that also builds the subscribers' text delta.
#include <algorithm>
#include <bit>
#include <utility>

#include "docengine/container/richtext/richtext_state.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

using RawItem = RawTextDeltaItem;

// Collects pointers so that callers can use plain loops with continue and early return. They point
// into the rope, which must stay alive and unchanged meanwhile.
std::vector<const RawItem*> items_of(const RawTextDeltaRope& diff) {
  std::vector<const RawItem*> out;
  diff.for_each_item([&](const RawItem& item) { out.push_back(&item); });
  return out;
}

// A replace item with such a value inserts nothing; it is a pure deletion, or no change at all if
// delete_len is 0 too.
bool is_empty_text(const RichtextStateChunk& c) { return c.text() != nullptr && c.text()->unicode_len == 0; }

[[noreturn]] void retain_too_long() { throw InternalFault("Delta retain exceeds source length"); }
[[noreturn]] void delete_too_long() { throw InternalFault("Delta delete exceeds source length"); }

// Pending Start anchors of one diff, found by mark equality.
struct PendingStart {
  SharedStyleOp style;
  // Entity and event position of the anchor at the time it went in. Both hold for the rest of the
  // diff, because later items change the state at or behind the place after it.
  std::uint64_t entity = 0;
  std::uint64_t event = 0;
};

// Null means that this diff did not insert the Start, so it was in the state before and the
// callers turn to scan_for_start.
const PendingStart* find_pending(const std::vector<PendingStart>& pending, const StyleOp& style) {
  for (const PendingStart& p : pending) {
    if (same_style(*p.style, style)) return &p;
  }
  return nullptr;
}

}  // namespace

// Weighs one pass over the tree against separate edits, with the bit width of the node count as
// the cost of an edit. For 1000 nodes the width is 10: 1000 edits give 10000 >= 4 * 2000 and pay,
// 512 edits give 5120 < 4 * 1512 and do not. Diffs that average 33 or more units per edit are
// turned down too.
bool rebuild_pays(std::uint64_t nodes, std::uint64_t edits, std::uint64_t diff_len) {
  // Besides sparing small diffs a rebuild, this keeps the division below away from zero.
  if (edits < 256) return false;
  const std::uint64_t n = std::max<std::uint64_t>(nodes, 1);
  const auto b = static_cast<std::uint64_t>(std::bit_width(n));
  const std::uint64_t m = std::max<std::uint64_t>(diff_len, 1);
  // Saturating arithmetic keeps huge counts from wrapping round and turning the comparison over.
  return m / edits <= 32 && saturating_mul(edits, b) >= saturating_mul(std::uint64_t{4}, saturating_add(n, edits));
}

// True if the diff can be pushed onto the loader's element list without building a tree. `sum` is
// the position in the new text and base + appended its current end, which an insert must hit
// exactly. With base 5, a retain of 5 and inserts of 3 and 2 pass: 5 == 5, then 8 == 8.
bool RichtextState::only_appends(const RawTextDeltaRope& diff) const {
  const auto* loader = std::get_if<RichtextStateLoader>(&inner_);
  if (loader == nullptr || !loader->style_ranges.empty() || !loader->open_starts.empty()) return false;
  const std::uint64_t base = loader->entity_len;
  std::uint64_t sum = 0;
  std::uint64_t appended = 0;
  for (const RawItem* item : items_of(diff)) {
    if (const auto* r = item->as_retain()) {
      sum += r->len;
      // This also catches a retain that follows an append. Such diffs take the general path, which
      // throws if a retain really runs past the end.
      if (sum > base) return false;
      continue;
    }
    const auto& rep = *item->as_replace();
    if (rep.delete_len > 0 || rep.value.text() == nullptr) return false;
    if (rep.value.text()->unicode_len == 0) continue;
    if (sum != base + appended) return false;
    sum += rep.value.text()->unicode_len;
    appended += rep.value.text()->unicode_len;
  }
  // A diff that adds nothing goes through the general path as well.
  return appended > 0;
}

// Needs a loaded state. Styles in the state or anchors in the diff rule a rebuild out, because
// rebuild_with_diff sets up no style map.
bool RichtextState::should_rebuild(const RawTextDeltaRope& diff) const {
  const Loaded& l = loaded();
  if (l.style_ranges && l.style_ranges->has_style()) return false;
  std::uint64_t v = 0;
  for (const RawItem* item : items_of(diff)) {
    const auto* rep = item->as_replace();
    if (rep == nullptr) continue;
    if (rep->value.style() != nullptr) return false;
    // An item that both deletes and inserts counts as two edits, as it would take two tree
    // operations.
    if (rep->delete_len > 0) ++v;
    if (!is_empty_text(rep->value)) ++v;
  }
  return rebuild_pays(std::uint64_t{l.tree.internal_arena().len()} + l.tree.leaf_arena().len(), v, diff.full_len());
}

// Merges the old chunks and the diff in one pass, with i and offset marking how far the old chunks
// are used up. For old chunks of 3 and 4 characters, retain 2 then delete 3 emits two characters
// of the first chunk, drops its third and two of the second, and leaves i = 1, offset = 2 for the
// remainder step.
void RichtextState::rebuild_with_diff(const RawTextDeltaRope& diff) {
  std::vector<RichtextStateChunk> old = collect_chunks();
  std::vector<RichtextStateChunk> out;
  out.reserve(old.size() + 16);
  std::size_t i = 0;
  std::uint32_t offset = 0;  // characters of old[i] already passed
  const auto take = [&](std::uint64_t n, bool copy, void (*fail)()) {
    while (n > 0) {
      // `fail` throws, so old[i] below is in range.
      if (i >= old.size()) fail();
      const RichtextStateChunk& c = old[i];
      const std::uint32_t avail = c.len() - offset;
      const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, avail));
      if (copy) {
        // A text chunk used in part is sliced; whole chunks go through as they are, and so do
        // anchors, which cannot be divided.
        if (const TextChunk* t = c.text(); t != nullptr && (offset > 0 || k < avail)) {
          out.emplace_back(slice_text_chunk(*t, offset, offset + k));
        } else {
          out.push_back(c);
        }
      }
      offset += k;
      n -= k;
      if (offset == c.len()) {
        ++i;
        offset = 0;
      }
    }
  };
  for (const RawItem* item : items_of(diff)) {
    if (const auto* r = item->as_retain()) {
      take(r->len, true, retain_too_long);
      continue;
    }
    const auto& rep = *item->as_replace();
    take(rep.delete_len, false, delete_too_long);
    if (!is_empty_text(rep.value)) out.push_back(rep.value);
  }
  // A chunk passed in part must be text, since an anchor has length 1 and is passed in one step.
  if (i < old.size() && offset > 0) {
    out.emplace_back(slice_text_chunk(*old[i].text(), offset, old[i].len()));
    ++i;
  }
  for (; i < old.size(); ++i) out.push_back(std::move(old[i]));
  // The cursor cache starts empty because its leaf belonged to the tree being replaced. No style
  // map is set, which fits the unstyled states and diffs that should_rebuild lets through.
  inner_ = Loaded{RichtextBTree::build_from_elems(std::move(out)), nullptr, std::nullopt};
}

void RichtextState::apply_diff(RawTextDeltaRope&& diff) {
  if (!only_appends(diff)) {
    // The const overload raises update_count_ itself, so this one must not count before handing
    // over.
    apply_diff(std::as_const(diff));
    return;
  }
  ++update_count_;
  auto& l = std::get<RichtextStateLoader>(inner_);
  std::vector<RawItem> items = diff.take_items();
  if (l.elements.empty()) l.elements.reserve(items.size());
  for (RawItem& item : items) {
    auto* rep = item.as_replace();
    // text() is not null here because only_appends has turned down diffs with anchors.
    if (rep != nullptr && rep->value.text()->unicode_len > 0) l.push(std::move(rep->value));
  }
}

void RichtextState::apply_diff(const RawTextDeltaRope& diff) {
  ++update_count_;
  if (only_appends(diff)) {
    auto& l = std::get<RichtextStateLoader>(inner_);
    diff.for_each_item([&](const RawItem& item) {
      const auto* rep = item.as_replace();
      if (rep != nullptr && rep->value.text()->unicode_len > 0) l.push(rep->value);
    });
    return;
  }
  load();
  if (should_rebuild(diff)) {
    rebuild_with_diff(diff);
    return;
  }
  // An entity index in the state as changed so far. Retains and inserts move it on; a deletion
  // does not, because what follows slides up to it.
  std::uint64_t pos = 0;
  std::vector<PendingStart> pending;
  for (const RawItem* item : items_of(diff)) {
    if (const auto* r = item->as_retain()) {
      if (pos + r->len > len_entity()) retain_too_long();
      pos += r->len;
      continue;
    }
    const auto& rep = *item->as_replace();
    if (rep.delete_len > 0) {
      if (pos + rep.delete_len > len_entity()) delete_too_long();
      drain_by_entity_index(pos, rep.delete_len);
    }
    const RichtextStateChunk& value = rep.value;
    if (is_empty_text(value)) continue;
    insert_at_entity_index(pos, value);
    if (const StyleAnchor* a = value.style()) {
      if (a->anchor_type == AnchorType::Start) {
        pending.push_back(PendingStart{a->style, pos, 0});
      } else {
        // The End anchor closes the range. pos + 1 takes in the End itself, just as the range
        // start takes in the Start anchor.
        const PendingStart* p = find_pending(pending, *a->style);
        const std::uint64_t start = p != nullptr ? p->entity : scan_for_start(*a->style).first;
        annotate_style_range(start, pos + 1, a->style);
      }
    }
    pos += value.len();
  }
}

// Applies the items one by one and gathers the changes in event positions, which count text but
// not anchors. `event` holds inserts and deletes; attribute changes are kept apart in positions of
// the new text, and so are composed onto it after the loop.
TextDeltaRope RichtextState::apply_diff_and_convert(const RawTextDeltaRope& diff) {
  ++update_count_;
  TextDeltaRope event;
  TextDeltaRope attr_changes;
  std::vector<TextDeltaRope> end_changes;
  // How far into the new text `event` reaches. retain_to fills the gap up to the next change, and
  // a deletion leaves the value as it is.
  std::uint64_t emitted = 0;
  std::uint64_t pos = 0;
  std::vector<PendingStart> pending;
  const auto retain_to = [&](std::uint64_t event_pos) {
    if (event_pos > emitted) {
      event.push_retain(event_pos - emitted);
      emitted = event_pos;
    }
  };
  // Retains of the stretches of [start, end) with the attributes of their marks.
  const auto attribute_retains = [&](TextDeltaRope& d, std::uint64_t start, std::uint64_t end) {
    ensure_style_map().iter_range(start, end, [&](const Styles& styles, std::uint64_t s, std::uint64_t t) {
      // A stretch that consists of anchors alone has no event length and adds no retain.
      const std::uint64_t n = entity_to_event(t) - entity_to_event(s);
      if (n > 0) d.push_retain(n, styles.to_attributes());
    });
  };
  for (const RawItem* item : items_of(diff)) {
    if (const auto* r = item->as_retain()) {
      if (pos + r->len > len_entity()) retain_too_long();
      pos += r->len;
      continue;
    }
    const auto& rep = *item->as_replace();
    if (rep.delete_len > 0) {
      load();
      if (pos + rep.delete_len > len_entity()) delete_too_long();
      std::vector<RichtextStateChunk> removed;
      const DrainResult dr = drain_by_entity_index(pos, rep.delete_len, &removed);
      retain_to(dr.removed_event_start);
      // Removing anchors can restyle text in front of the cut, which the delete pushed below would
      // not tell subscribers.
      if (dr.styles_changed) {
        TextDeltaRope d;
        d.push_retain(dr.changed_event_start);
        attribute_retains(d, dr.changed_start, dr.changed_end);
        d.chop();
        attr_changes.compose(d);
      }
      event.push_delete(dr.removed_event_end - dr.removed_event_start);
    }
    const RichtextStateChunk& value = rep.value;
    if (is_empty_text(value)) continue;
    load();
    auto [event_pos, styles] = insert_at_entity_index(pos, value);
    if (const TextChunk* t = value.text()) {
      retain_to(event_pos);
      event.push_insert(DeltaText::shared(t->bytes), styles.to_attributes());
      emitted = event_pos + t->unicode_len;
      pos += t->unicode_len;
      continue;
    }
    const StyleAnchor& a = *value.style();
    retain_to(event_pos);
    if (a.anchor_type == AnchorType::Start) {
      pending.push_back(PendingStart{a.style, pos, event_pos});
      pos += 1;
      continue;
    }
    // The count goes up once for the diff and once more for each End anchor.
    ++update_count_;
    const PendingStart* p = find_pending(pending, *a.style);
    const auto [start, start_event] = p != nullptr ? std::pair{p->entity, p->event} : scan_for_start(*a.style);
    clear_cache();
    TextDeltaRope d;
    d.push_retain(start_event);
    // annotate fills the record with stretches that follow one another from `start`, each given by
    // its end and its styles. The loop turns them into retains by taking differences of event
    // positions.
    StyleRecord record{start, {}};
    ensure_style_map().annotate(start, pos + 1, a.style, &record);
    std::uint64_t last_entity = start;
    std::uint64_t last_event = start_event;
    for (const StyleRecordEntry& e : record.entries) {
      // Ends may repeat but must not step back, or the retains would no longer line up with the
      // text.
      if (e.end < last_entity) throw InternalFault("assertion failed: entity_index > last.entity_index");
      const std::uint64_t end_event = entity_to_event(e.end);
      if (end_event > last_event) d.push_retain(end_event - last_event, e.styles.to_attributes());
      last_entity = e.end;
      last_event = end_event;
    }
    d.chop();
    end_changes.push_back(std::move(d));
    pos += 1;
  }
  // The positions in these deltas are still right although more items were applied since, because
  // those items lie behind the End anchor concerned.
  for (const TextDeltaRope& d : end_changes) attr_changes.compose(d);
  event.compose(attr_changes);
  return event;
}

}  // namespace velkor::docengine
