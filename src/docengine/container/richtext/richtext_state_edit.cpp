// One-edit-at-a-time changes of a text state: insert positions among style anchors,
// inserts, marks, removals and local ops.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "docengine/common/string_slice.h"
#include "docengine/container/richtext/chunk_positions.h"
#include "docengine/container/richtext/richtext_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Whether text typed in front of this anchor moves behind it.
bool text_passes(const StyleAnchor& a) {
  const StyleOp& s = *a.style;
  // Text typed in front of an End stays inside the mark if the mark expands after; otherwise it
  // moves behind the End and so out of the mark.
  if (a.anchor_type == AnchorType::End) return !s.info.expand_after();
  // A null or false value counts as switched off, and text then stays in front of the Start even
  // when expand_before is set.
  const bool off = s.value.is_null() || (s.value.get<bool>() != nullptr && !*s.value.get<bool>());
  return s.info.expand_before() && !off;
}

}  // namespace

// Returns the entity index, and the cursor for it, at which typing at `index` of the given kind
// should insert. An anchor takes up an entity position but no text, so one text index can match
// several entity positions, and the walk at the end chooses among them. An empty tree gives 0 and
// no cursor.
std::pair<std::uint64_t, std::optional<BTreeCursor>> RichtextState::find_insert_position(std::uint64_t index,
                                                                                         IndexKind kind) {
  load();
  const RichtextBTree& tree = loaded().tree;
  if (tree.is_empty()) return {0, std::nullopt};
  if (const std::optional<BTreeCursor> hit = cache_lookup(index, kind)) {
    // The hit gives an offset within the leaf. The leaf's entity start is worked out when missing
    // and stays in the cache for later calls.
    std::optional<std::uint64_t>& start = loaded().cursor_cache->positions[static_cast<std::size_t>(IndexKind::Entity)];
    if (!start) start = leaf_start(hit->leaf, IndexKind::Entity);
    return {*start + hit->offset, hit};
  }
  BTreeCursor cursor;
  std::uint64_t entity = 0;
  std::optional<ArenaIndex> next;
  // Index 0 has no unit before it to look up, so the search begins at the first leaf. Text there
  // settles the position; an anchor is left to the walk below.
  if (index == 0) {
    const Found first = *find(IndexKind::Entity, 0);
    cursor = BTreeCursor{first.cursor.leaf, 0};
    if (tree.get_elem(cursor.leaf)->text() != nullptr) {
      cache_update(cursor.leaf, 0);
      return {0, cursor};
    }
    next = cursor.leaf.arena();
  } else {
    // Looking up index - 1 finds the unit just before the wanted place, so the walk below starts
    // ahead of the anchors that sit between it and the next text.
    const Found f = *find(kind, index - 1);
    const RichtextStateChunk& elem = *tree.get_elem(f.cursor.leaf);
    std::uint64_t offset = elem.text() != nullptr ? f.cursor.offset + 1 : 1;
    // A position inside a character stands for the start of that character.
    if (elem.text() != nullptr && (kind == IndexKind::Bytes || kind == IndexKind::Utf16) &&
        chunk_offset_in_kind(kind, elem, static_cast<std::uint32_t>(f.cursor.offset + 1)) >
            static_cast<std::uint64_t>(index - static_cast<std::uint32_t>(f.before.get(kind)))) {
      // Byte index 1 in "é", which takes 2 bytes: the end of the character is at byte 2, more than
      // 1, so the offset stays at 0.
      offset = f.cursor.offset;
    }
    cursor = BTreeCursor{f.cursor.leaf, static_cast<std::size_t>(offset)};
    entity = static_cast<std::uint32_t>(f.before.entity_len) + offset;
    // Strictly inside a chunk there is no anchor to step over.
    if (offset < elem.len()) {
      cache_update(cursor.leaf, entity - offset);
      return {entity, cursor};
    }
    next = tree.next_same_level_node(cursor.leaf.arena());
  }
  // Steps over anchors as long as the text belongs behind them, and stops at text or at the first
  // anchor that holds it back. For "ab", an End that does not expand, and "c", index 2 starts at
  // entity 2 and ends at 3, behind the End.
  while (next) {
    const LeafIndex leaf{next->unwrap_leaf()};
    const StyleAnchor* a = tree.get_elem(leaf)->style();
    if (a == nullptr || !text_passes(*a)) break;
    cursor = BTreeCursor{leaf, 1};
    entity += 1;
    next = tree.next_same_level_node(*next);
  }
  // The cache takes the start of the leaf, not the position itself, so the offset is subtracted.
  cache_update(cursor.leaf, entity - cursor.offset);
  return {entity, cursor};
}

// Inserts at exactly this entity index in one of three ways: into an empty tree, by growing the
// cached chunk, or through an insert into the tree. The cursor returned marks where the new text
// begins.
BTreeCursor RichtextState::insert_text_at_entity_index(std::uint64_t pos, BytesSlice bytes, IdFull id) {
  load();
  Loaded& l = loaded();
  TextChunk chunk = TextChunk::make(std::move(bytes), id);
  // The style map has to shift by the same length whichever way is taken below, so this comes
  // before they part.
  if (l.style_ranges) l.style_ranges->insert(pos, chunk.unicode_len);
  if (l.tree.is_empty()) {
    const BTreeCursor c = l.tree.push(RichtextStateChunk(std::move(chunk)));
    cache_update(c.leaf, pos - c.offset);
    return c;
  }
  std::optional<BTreeCursor> cursor = cache_lookup(pos, IndexKind::Entity);
  if (cursor) {
    // Typing on at the end of the cached chunk: extend it in place.
    RichtextStateChunk& elem = *l.tree.get_elem_mut(cursor->leaf);
    TextChunk* t = elem.text();
    if (t != nullptr && cursor->offset == t->unicode_len && t->can_merge(chunk)) {
      const PosCache added{static_cast<std::int32_t>(chunk.unicode_len), static_cast<std::int32_t>(chunk.bytes.len()),
                           static_cast<std::int32_t>(chunk.utf16_len), static_cast<std::int32_t>(chunk.unicode_len)};
      // Read before merge raises unicode_len: the old length is where the new text begins.
      const std::size_t offset = t->unicode_len;
      t->merge(chunk);
      leaf_changed(cursor->leaf, added);
      return BTreeCursor{cursor->leaf, offset};
    }
  } else {
    cursor = find(IndexKind::Entity, pos)->cursor;
  }
  // Length changes held back for the cached leaf have to reach the tree before an insert
  // restructures it.
  settle();
  if (cursor->offset == 0) {
    // Text typed after a chunk extends that chunk.
    if (const std::optional<ArenaIndex> prev = l.tree.prev_same_level_node(cursor->leaf.arena())) {
      const LeafIndex p{prev->unwrap_leaf()};
      cursor = BTreeCursor{p, l.tree.get_elem(p)->len()};
    }
  }
  const BTreeCursor at = l.tree.insert_by_cursor(*cursor, RichtextStateChunk(std::move(chunk))).first;
  cache_update(at.leaf, pos - at.offset);
  return at;
}

// Inserts at the given position as it stands, without choosing among anchors. The event position
// is read before the tree changes, and the styles are what the map returns for that place, or
// empty without a map. No find result means there is nothing to insert next to, so the chunk is
// pushed and the event position is 0.
std::pair<std::uint64_t, Styles> RichtextState::insert_at_entity_index(std::uint64_t pos, RichtextStateChunk chunk) {
  load();
  clear_cache();
  Loaded& l = loaded();
  const std::optional<Found> f = find(IndexKind::Entity, pos);
  const std::uint64_t event = f ? found_pos(*f, IndexKind::Event) : 0;
  Styles styles;
  if (l.style_ranges) styles = l.style_ranges->insert(pos, chunk.len());
  if (!f) {
    l.tree.push(std::move(chunk));
  } else {
    l.tree.insert_by_cursor(f->cursor, std::move(chunk));
  }
  return {event, std::move(styles)};
}

// The End goes in first so that `start` still holds for the second insert. Both anchors add one
// entity, so the range ends at end + 2: marking 1 to 3 in "abcd" gives a, Start, b, c, End, d, and
// [1, 5) covers both anchors.
void RichtextState::mark(std::uint64_t start, std::uint64_t end, const SharedStyleOp& style) {
  load();
  clear_cache();
  if (loaded().tree.is_empty()) throw InternalFault("Cannot mark an empty tree");
  insert_at_entity_index(end, StyleAnchor{style, AnchorType::End});
  insert_at_entity_index(start, StyleAnchor{style, AnchorType::Start});
  ensure_style_map().annotate(start, end + 2, style);
}

void RichtextState::annotate_style_range(std::uint64_t start, std::uint64_t end, const SharedStyleOp& style) {
  load();
  clear_cache();
  ensure_style_map().annotate(start, end, style);
}

// Removes len entities from pos and reports the removed stretch in event positions. A removal
// within one element edits or removes that leaf, a longer one drains the tree. If it changes
// styles on text before pos, the result names that stretch too. The collector may be null;
// otherwise it receives the removed pieces.
DrainResult RichtextState::drain_by_entity_index(std::uint64_t pos, std::uint64_t len,
                                                 std::vector<RichtextStateChunk>* collector) {
  load();
  Loaded& l = loaded();
  const std::uint64_t total = len_entity();
  // The second test catches a sum that has wrapped round.
  if (pos + len > total || pos + len < pos) {
    throw InternalFault("pos: " + std::to_string(pos) + ", len: " + std::to_string(len) +
                        ", self.len(): " + std::to_string(total));
  }
  DrainResult result;
  if (len == 0 || l.tree.is_empty()) {
    clear_cache();
    result.removed_event_start = result.removed_event_end = entity_to_event(pos);
    return result;
  }
  // A removal starting in the cached leaf needs no descent. One inside a
  // single element of a text without marks keeps the cache: nothing before
  // that leaf moves, and with no anchors its end is where typing goes on.
  BTreeCursor start;
  if (const std::optional<BTreeCursor> hit = cache_lookup_inside(pos, IndexKind::Entity)) {
    start = *hit;
    result.removed_event_start =
        cached_leaf_start(IndexKind::Event) +
        chunk_offset_in_kind(IndexKind::Event, *l.tree.get_elem(start.leaf), static_cast<std::uint32_t>(start.offset));
  } else {
    clear_cache();
    const Found f = *find(IndexKind::Entity, pos);
    start = f.cursor;
    result.removed_event_start = found_pos(f, IndexKind::Event);
  }
  StyleRemovalCollector styles(l.style_ranges.get(), pos);
  std::uint64_t removed_chars = 0;
  const auto removed = [&](const RichtextStateChunk& piece) {
    styles.on_removed(piece);
    if (const TextChunk* t = piece.text()) removed_chars += t->unicode_len;
    if (collector != nullptr) collector->push_back(piece);
  };

  const LeafIndex leaf = start.leaf;
  RichtextStateChunk& elem = *l.tree.get_elem_mut(leaf);
  const std::uint64_t offset = start.offset;
  if (elem.len() >= offset + len) {
    TextChunk* t = elem.text();
    // An anchor or a whole text chunk leaves no remainder, so the leaf itself goes.
    if (t == nullptr || len == t->unicode_len) {
      // Backspace goes on in the chunk before: without marks that one, a
      // text chunk, becomes the cached one.
      const std::optional<ArenaIndex> before = plain() ? l.tree.prev_same_level_node(leaf.arena()) : std::nullopt;
      // The cache may hold the leaf that is about to be removed.
      clear_cache();
      removed(elem);
      l.tree.remove_leaf(leaf);
      if (before) {
        const LeafIndex prev{before->unwrap_leaf()};
        // The previous chunk ends at pos, so its start is pos less its length: pos 7 and length 4
        // give 3.
        cache_update(prev, pos - l.tree.get_elem(prev)->len());
      }
    } else {
      if (l.style_ranges != nullptr && l.style_ranges->has_style()) {
        clear_cache();
      } else {
        cache_update(leaf, pos - offset);
      }
      const auto from = static_cast<std::uint32_t>(offset);
      const auto to = static_cast<std::uint32_t>(offset + len);
      // Only a collector needs the removed piece itself: a text piece moves
      // no style anchor.
      if (collector != nullptr) {
        removed(RichtextStateChunk(slice_text_chunk(*t, from, to)));
      } else {
        // Without a collector no piece is built, but the characters still count towards the end of
        // the removed event stretch.
        removed_chars += to - from;
      }
      const PosCache before = chunk_pos_cache(elem);
      std::optional<TextChunk> tail;
      // The split keeps the front part in place and returns the rest. Removing 2 characters at
      // offset 2 of "abcdef" leaves "ab" in t and "cd" in `rest`, which is dropped, while "ef"
      // becomes `tail` and goes back in behind t.
      if (from == 0) {
        *t = slice_text_chunk_at_unicode(*t, to);
      } else if (to == t->unicode_len) {
        slice_text_chunk_at_unicode(*t, from);
      } else {
        TextChunk rest = slice_text_chunk_at_unicode(*t, from);
        tail = slice_text_chunk_at_unicode(rest, to - from);
      }
      const PosCache after = chunk_pos_cache(elem);
      leaf_changed(leaf, RichtextTrait::cache_diff(after, before));
      if (tail) {
        // The shortened length has to be in the tree before the tail is inserted.
        settle();
        l.tree.insert_by_cursor(BTreeCursor{leaf, from}, RichtextStateChunk(std::move(*tail)));
      }
    }
  } else {
    // A removal across elements can take away the cached leaf or move its start.
    clear_cache();
    auto drain = l.tree.drain(RichtextFinder(IndexKind::Entity, pos), RichtextFinder(IndexKind::Entity, pos + len));
    while (std::optional<RichtextStateChunk> c = l.tree.drain_next(drain)) removed(*c);
  }
  // Anchors have no event length, so the removed text characters alone make up the stretch.
  result.removed_event_end = result.removed_event_start + removed_chars;
  if (l.style_ranges) l.style_ranges->remove(pos, len);

  // Entities from pos on were removed or have shifted, so the range is cut off at pos. A change of
  // 2 to 9 with pos 6 is reported as 2 to 6, and one that begins at pos or later gives nothing.
  if (const auto changed = styles.changed()) {
    const std::uint64_t lo = std::min(changed->first, pos);
    const std::uint64_t hi = std::min(changed->second, pos);
    if (lo < hi) {
      result.styles_changed = true;
      result.changed_start = lo;
      result.changed_end = hi;
      result.changed_event_start = entity_to_event(lo);
      result.changed_event_end = entity_to_event(hi);
    }
  }
  return result;
}

void RichtextState::apply_local_op(IdFull id, const InnerListOp& op) {
  ++update_count_;
  if (const auto* ins = op.get<InnerListOp::InsertText>()) {
    insert_text_at_entity_index(ins->pos, ins->slice, id);
  } else if (const auto* del = op.get<InnerListOp::Delete>()) {
    const std::int64_t signed_len = del->span.signed_len;
    // A negative length runs backwards from pos and includes it: pos 5 with length -3 starts at 5
    // - 3 + 1 = 3 and removes 3, 4 and 5.
    const std::int64_t start = signed_len > 0 ? del->span.pos : del->span.pos + signed_len + 1;
    const auto from = static_cast<std::uint64_t>(start);
    const auto len = static_cast<std::uint64_t>(std::llabs(signed_len));
    // A cut at an edge of the cached chunk needs no tree search; what cached_cut declines goes to
    // the general removal.
    if (const std::optional<CachedCut> cut = cached_cut(from, len)) {
      cut_in_place(*cut, from, len);
    } else {
      drain_by_entity_index(from, len);
    }
  } else if (const auto* style = op.get<InnerListOp::StyleStart>()) {
    auto s = std::make_shared<const StyleOp>(StyleOp{id.lamport, id.peer, id.counter, style->key, style->value,
                                                     style->info});
    mark(style->start, style->end, s);
  } else if (op.get<InnerListOp::StyleEnd>() != nullptr || op.get<InnerListOp::Set>() != nullptr) {
    // The StyleStart op already placed both anchors.
  } else {
    throw InternalFault("internal error: entered unreachable code");
  }
}

// Tests whether the removal lies at the front or back of the cached text chunk in a loaded state
// without styles. Removing the full chunk is declined because it would leave an empty leaf, and a
// cut in the middle because it would split the chunk.
std::optional<RichtextState::CachedCut> RichtextState::cached_cut(std::uint64_t pos, std::uint64_t len) {
  Loaded* l = std::get_if<Loaded>(&inner_);
  if (l == nullptr || !l->cursor_cache || (l->style_ranges != nullptr && l->style_ranges->has_style())) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t>& start = l->cursor_cache->positions[static_cast<std::size_t>(IndexKind::Entity)];
  const LeafIndex leaf = l->cursor_cache->leaf;
  RichtextStateChunk* elem = l->tree.get_elem_mut(leaf);
  TextChunk* t = elem != nullptr ? elem->text() : nullptr;
  // The test against *start has to come before the unsigned subtraction below.
  if (t == nullptr || !start || pos < *start || len == 0 || len >= t->unicode_len) return std::nullopt;
  const std::uint64_t from = pos - *start;
  const bool front = from == 0;
  // In a chunk of 10 characters, from 7 with len 3 reaches the end and is accepted; from 4 with
  // len 3 stops at 7 and is declined.
  if (!front && from + len != t->unicode_len) return std::nullopt;
  // The ID is that of the first removed character: chunk counter 20 and from 7 give 27. The chunk
  // pointer leads into the tree, so the cut has to be used before the state changes again.
  return CachedCut{leaf, t, front, ID{t->id.peer, static_cast<Counter>(t->id.counter + static_cast<Counter>(from))}};
}

// For a caller that already holds the result of cached_cut for the same pos and len. The update is
// counted here because cut_in_place does not count; apply_local_op does its own counting.
void RichtextState::apply_cached_cut(const CachedCut& cut, std::uint64_t pos, std::uint64_t len) {
  ++update_count_;
  cut_in_place(cut, pos, len);
}

// Shrinks the chunk's byte slice at one end and brings its counts, the leaf and the style map into
// line. len must be above 0 and below unicode_len, as cached_cut ensures, so the chunk keeps at
// least one character.
void RichtextState::cut_in_place(const CachedCut& cut, std::uint64_t pos, std::uint64_t len) {
  Loaded& l = loaded();
  TextChunk& t = *cut.chunk;
  const auto n = static_cast<std::uint32_t>(len);
  // One byte per character also means one UTF-16 unit per character, so the three counts equal n
  // and the text need not be scanned.
  const bool one_byte_chars = t.bytes.len() == t.unicode_len;
  std::uint32_t bytes = n;
  std::uint32_t utf16 = n;
  if (cut.front) {
    if (!one_byte_chars) {
      const std::string_view text = t.bytes.as_text();
      // In "aé€", with 1, 2 and 3 bytes, dropping two characters in front gives bytes = 3 and
      // utf16 = 2.
      bytes = static_cast<std::uint32_t>(utf8_offset_of_char(text, n));
      utf16 = static_cast<std::uint32_t>(utf16_len_of(text.substr(0, bytes)));
    }
    t.bytes.shrink(bytes, 0);
    // The characters that remain keep their own ids, so the chunk's id moves on by the number
    // dropped: counter 10 and lamport 20 become 12 and 22 after a cut of 2. A cut at the back
    // leaves the id alone.
    t.id = IdFull{t.id.peer, t.id.lamport + n, wrapping_add(t.id.counter, static_cast<Counter>(n))};
  } else {
    if (!one_byte_chars) {
      const std::string_view text = t.bytes.as_text();
      // Dropping the last character of "aé€" gives keep = 3, bytes = 6 - 3 = 3 and utf16 = 1.
      const std::size_t keep = utf8_offset_of_char_from_end(text, n);
      bytes = static_cast<std::uint32_t>(text.size() - keep);
      utf16 = static_cast<std::uint32_t>(utf16_len_of(text.substr(keep)));
    }
    t.bytes.shrink(0, bytes);
  }
  t.unicode_len -= n;
  t.utf16_len -= utf16;
  const auto chars = static_cast<std::int32_t>(n);
  leaf_changed(cut.leaf, PosCache{-chars, -static_cast<std::int32_t>(bytes), -static_cast<std::int32_t>(utf16), -chars});
  // A map may be present with no styles in it, and its length still has to follow the text.
  if (l.style_ranges) l.style_ranges->remove(pos, len);
}

// Returns the cached chunk if text with this id at pos would simply lengthen it, else null; an
// unloaded state is not loaded for this. The chunk must end at pos and share its block and end
// with `stored`, and peer, counter and lamport must run on. A chunk at 4 with length 3 and counter
// 10 is continued at pos 7 by counter 13.
TextChunk* RichtextState::cached_text_continued_by(std::uint64_t pos, const BytesSlice& stored, IdFull id) {
  Loaded* l = std::get_if<Loaded>(&inner_);
  if (l == nullptr || !l->cursor_cache) return nullptr;
  const std::optional<std::uint64_t>& start = l->cursor_cache->positions[static_cast<std::size_t>(IndexKind::Entity)];
  RichtextStateChunk* elem = l->tree.get_elem_mut(l->cursor_cache->leaf);
  TextChunk* t = elem != nullptr ? elem->text() : nullptr;
  // The counter and lamport sums are made in 64 bits, so an id near the top of the range cannot
  // wrap into a false match.
  const bool continues = t != nullptr && start && *start + t->unicode_len == pos && t->bytes.same_block(stored) &&
                         t->bytes.end() == stored.end() && t->id.peer == id.peer &&
                         static_cast<std::int64_t>(t->id.counter) + t->unicode_len == id.counter &&
                         static_cast<std::uint64_t>(t->id.lamport) + t->unicode_len == id.lamport;
  return continues ? t : nullptr;
}

// Goes with cached_text_continued_by, which supplies `cached` for the same pos. No text is passed
// in: the slice is widened over bytes that lie behind it in its block, and the caller gives their
// three lengths.
void RichtextState::grow_cached_text(TextChunk& cached, std::uint64_t pos, std::uint32_t bytes,
                                     std::uint32_t unicode_len, std::uint32_t utf16_len) {
  ++update_count_;
  Loaded& l = loaded();
  if (l.style_ranges) l.style_ranges->insert(pos, unicode_len);
  cached.bytes.grow(bytes);
  cached.unicode_len += unicode_len;
  cached.utf16_len += utf16_len;
  // The cached leaf's change waits to be settled.
  l.unsettled += PosCache{static_cast<std::int32_t>(unicode_len), static_cast<std::int32_t>(bytes),
                          static_cast<std::int32_t>(utf16_len), static_cast<std::int32_t>(unicode_len)};
}

}  // namespace velkor::docengine
