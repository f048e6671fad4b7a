/*
 * Keeps one text as a chunk list until a position is asked for, then as a B-tree; lengths and
 * plain text can be read from either form. A position query first settles pending length changes,
 * descends once in the asked unit, and reads the answer in another unit from the lengths summed on
 * the way. A remembered leaf lets nearby lookups skip the descent. That leaf's length changes wait
 * beside the tree, so they must be carried up before the leaf is replaced or dropped. Anchors take
 * one entity but no characters, so entity and character positions drift apart once marks exist.
 */
#include "docengine/container/richtext/richtext_state.h"

#include <algorithm>

#include "docengine/container/richtext/chunk_positions.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

void RichtextStateLoader::push(RichtextStateChunk chunk) {
  if (const StyleAnchor* a = chunk.style()) {
    if (a->anchor_type == AnchorType::Start) {
      open_starts[a->style->id()] = entity_len;
    } else {
      const auto it = open_starts.find(a->style->id());
      if (it == open_starts.end()) throw InternalFault("Style start not found");
      // The range takes in the End anchor itself, hence the + 1. For Start, "abc", End pushed into
      // an empty loader, Start sits at entity 0 and End at 4, giving [0, 5).
      style_ranges.push_back(StoredStyleRange{a->style, it->second, entity_len + 1});
      open_starts.erase(it);
    }
  }
  // Must run before the move below, which empties the chunk.
  entity_len += chunk_pos_cache(chunk).entity_len;
  elements.push_back(std::move(chunk));
}

RichtextState::RichtextState(ContainerIdx idx, StyleConfigHandle style_config)
    : inner_(RichtextStateLoader{}), style_config_(std::move(style_config)), idx_(idx) {}

RichtextState::RichtextState(ContainerIdx idx, StyleConfigHandle style_config, RichtextStateLoader loader)
    : inner_(std::move(loader)), style_config_(std::move(style_config)), update_count_(1), idx_(idx) {}

void RichtextState::fail_unloaded() { throw InternalFault("rich-text state used before loading"); }

const StyleRangeMap* RichtextState::style_ranges() const {
  const Loaded* l = std::get_if<Loaded>(&inner_);
  return l == nullptr ? nullptr : l->style_ranges.get();
}

const std::optional<CursorCache>& RichtextState::cursor_cache() const {
  // Gives the reference something that outlives the call when there is no loaded form.
  static const std::optional<CursorCache> none;
  const Loaded* l = std::get_if<Loaded>(&inner_);
  return l == nullptr ? none : l->cursor_cache;
}

std::uint64_t RichtextState::len(IndexKind kind) const {
  if (const Loaded* l = std::get_if<Loaded>(&inner_)) {
    // Adds the pending change instead of settling, so asking for a length never walks the tree.
    // With 10 in the root and 3 unsettled the answer is 13. The cast through 32 unsigned bits
    // keeps a sign bit from spreading into the upper half.
    const std::int32_t settled = l->tree.root_cache().get(kind);
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(wrapping_add(settled, l->unsettled.get(kind))));
  }
  // Only entities have a running total in the stored form; the other units are summed chunk by
  // chunk on each call.
  if (kind == IndexKind::Entity) return std::get<RichtextStateLoader>(inner_).entity_len;
  std::uint64_t sum = 0;
  for (const RichtextStateChunk& c : std::get<RichtextStateLoader>(inner_).elements) {
    sum += static_cast<std::uint32_t>(chunk_pos_cache(c).get(kind));
  }
  return sum;
}

void RichtextState::for_each_chunk(const std::function<void(const RichtextStateChunk&)>& f) const {
  if (const Loaded* l = std::get_if<Loaded>(&inner_)) {
    BTreeIter it = l->tree.iter();
    while (const RichtextStateChunk* c = l->tree.iter_next(it)) f(*c);
    return;
  }
  for (const RichtextStateChunk& c : std::get<RichtextStateLoader>(inner_).elements) f(c);
}

std::string RichtextState::to_string() const {
  std::string out;
  out.reserve(len(IndexKind::Bytes));
  for_each_chunk([&](const RichtextStateChunk& c) {
    if (const TextChunk* t = c.text()) out += t->bytes.as_text();
  });
  return out;
}

std::vector<RichtextStateChunk> RichtextState::collect_chunks() const {
  std::vector<RichtextStateChunk> out;
  for_each_chunk([&](const RichtextStateChunk& c) { out.push_back(c); });
  return out;
}

void RichtextState::load() {
  if (is_loaded()) return;
  // Moved out first because assigning inner_ destroys the loader it holds. The style ranges are
  // replayed once the tree is in place, in the order their End anchors were pushed.
  RichtextStateLoader loader = std::move(std::get<RichtextStateLoader>(inner_));
  inner_ = Loaded{RichtextBTree::build_from_elems(std::move(loader.elements)), nullptr, std::nullopt};
  for (const StoredStyleRange& r : loader.style_ranges) annotate_style_range(r.start, r.end, r.style);
}

void RichtextState::settle() const {
  const Loaded& l = loaded();
  if (l.unsettled == PosCache{}) return;
  // The walk starts at the cached leaf, so unsettled may be non-zero only while cursor_cache still
  // names the leaf that changed.
  l.tree.recursive_update_cache(l.cursor_cache->leaf.arena(), true, l.unsettled);
  l.unsettled = PosCache{};
}

const RichtextBTree& RichtextState::settled_tree() const {
  settle();
  return loaded().tree;
}

void RichtextState::leaf_changed(LeafIndex leaf, const PosCache& diff) {
  Loaded& l = loaded();
  // Either branch keeps len() right at once: it adds the unsettled part itself, while a change to
  // another leaf reaches the root here.
  if (l.cursor_cache && l.cursor_cache->leaf == leaf) {
    l.unsettled += diff;
  } else {
    l.tree.recursive_update_cache(leaf.arena(), true, diff);
  }
}

bool RichtextState::plain() const {
  const Loaded& l = loaded();
  return l.style_ranges == nullptr || !l.style_ranges->has_style();
}

std::optional<RichtextState::Found> RichtextState::find(IndexKind kind, std::uint64_t index) const {
  // The descent picks children by their cached lengths, so a pending change would send it to the
  // wrong leaf.
  const RichtextBTree& tree = settled_tree();
  RichtextFinder finder(kind, index);
  const std::optional<QueryResult> q = tree.query(finder);
  if (!q) return std::nullopt;
  const RichtextStateChunk& elem = *tree.get_elem(q->cursor.leaf);
  Found out{q->cursor, finder.before};
  const auto raw = static_cast<std::uint32_t>(finder.left);
  const TextChunk* t = elem.text();
  if (t == nullptr) {
    // In entities an anchor has a place before it (0) and one behind it (1). In the other units it
    // has no width, so the descent can land on it only as the last leaf, at or past the end.
    out.cursor.offset = kind == IndexKind::Entity ? std::min<std::uint32_t>(raw, 1) : 0;
    return out;
  }
  // Unicode, Event and Entity remainders already count characters and pass unchanged. For bytes
  // and UTF-16 an offset inside a character falls back to that character: in "aé", byte 2 lies
  // within é and gives offset 1. Past the end the error is the character count.
  std::expected<std::uint32_t, std::uint32_t> chars = raw;
  if (kind == IndexKind::Bytes) chars = utf8_to_unicode_index_in_chunk(*t, raw);
  if (kind == IndexKind::Utf16) chars = utf16_to_unicode_index_in_chunk(*t, raw);
  out.cursor.offset = chars.has_value() ? *chars : chars.error();
  return out;
}

std::uint64_t RichtextState::found_pos(const Found& found, IndexKind kind) const {
  const RichtextStateChunk& elem = *loaded().tree.get_elem(found.cursor.leaf);
  // The lengths before the leaf are known in every unit, so only the part inside the leaf needs
  // converting. With "ab" before it and the cursor behind "é", the byte position is 2 + 2 = 4.
  return static_cast<std::uint32_t>(found.before.get(kind)) +
         std::uint64_t{chunk_offset_in_kind(kind, elem, static_cast<std::uint32_t>(found.cursor.offset))};
}

std::uint64_t RichtextState::entity_to_event(std::uint64_t entity) const {
  const std::optional<Found> f = find(IndexKind::Entity, entity);
  return f ? found_pos(*f, IndexKind::Event) : 0;
}

std::uint64_t RichtextState::find_pos_by_kind(std::uint64_t index, IndexKind kind) {
  // Event positions are returned unchecked and without loading. Other units load the stored form,
  // and an index inside a character yields the position of that character.
  if (kind == IndexKind::Event) return index;
  load();
  const std::optional<Found> f = find(kind, index);
  return f ? found_pos(*f, IndexKind::Event) : 0;
}

std::uint64_t RichtextState::unicode_to_kind(std::uint64_t index, IndexKind kind) {
  load();
  const std::optional<Found> f = find(IndexKind::Unicode, index);
  return f ? found_pos(*f, kind) : 0;
}

// Walks the leaves from the start to the end position and collects their text as entity ranges,
// stepping over anchors. For "ab", an anchor, "cd", the characters [1, 3) become entities [1, 2)
// and [3, 4): the anchor at entity 2 is in neither, so deleting these ranges leaves the mark
// standing.
std::vector<EntityRangeInfo> RichtextState::convert_index(std::uint64_t pos, std::uint64_t len, IndexKind kind) {
  std::vector<EntityRangeInfo> out;
  load();
  const RichtextBTree& tree = loaded().tree;
  if (tree.is_empty() || len == 0) return out;
  const std::uint64_t end = pos + len;
  if (end > this->len(kind)) return out;
  const bool characters = kind == IndexKind::Unicode || kind == IndexKind::Event;
  if (characters) {
    if (const std::optional<EntityRangeInfo> cached = cached_char_range(pos, len, kind)) {
      out.push_back(*cached);
      return out;
    }
  }
  const std::optional<Found> start = find(kind, pos);
  if (!start) return out;
  // Runs along as the entity position of the next piece; anchors advance it too.
  std::uint64_t d = found_pos(*start, IndexKind::Entity);
  // A character range inside the start's text chunk is one entity range:
  // the end need not be searched.
  if (characters) {
    const TextChunk* t = tree.get_elem(start->cursor.leaf)->text();
    if (t != nullptr && start->cursor.offset + len <= t->unicode_len) {
      // Only deletes convert ranges: in a text without marks the chunk is
      // cached for the removal that follows.
      if (plain()) cache_update(start->cursor.leaf, d - start->cursor.offset);
      // Each character has its own counter, so offset 3 in a chunk starting at counter 10 is
      // counter 13.
      const ID id{t->id.peer, static_cast<Counter>(t->id.counter + static_cast<Counter>(start->cursor.offset))};
      out.push_back(EntityRangeInfo{id, d, d + len, len});
      return out;
    }
  }
  const std::optional<Found> stop = find(kind, end);
  if (!stop) return out;
  std::optional<ArenaIndex> node = start->cursor.leaf.arena();
  while (node) {
    const LeafIndex leaf{node->unwrap_leaf()};
    const RichtextStateChunk& elem = *tree.get_elem(leaf);
    // Only the first leaf is entered part way and only the last is left part way; when both are
    // the same leaf, both limits apply.
    const std::uint64_t s = leaf == start->cursor.leaf ? start->cursor.offset : 0;
    const std::uint64_t l = leaf == stop->cursor.leaf ? stop->cursor.offset : elem.len();
    // An end on a chunk boundary is found at offset 0 of the next chunk, which then adds nothing.
    if (l == 0) break;
    if (const TextChunk* t = elem.text()) {
      const ID id{t->id.peer, static_cast<Counter>(t->id.counter + static_cast<Counter>(s))};
      EntityRangeInfo* prev = out.empty() ? nullptr : &out.back();
      // Extends the previous range only when entities, peer and counters all run on. Adjacent
      // chunks with counters 0-1 and 2-3 make one range of four, while an anchor between them
      // breaks the entity run. The sum is 64-bit so it cannot overflow a counter.
      if (prev != nullptr && prev->entity_end == d && prev->id.peer == id.peer &&
          static_cast<std::int64_t>(prev->id.counter) + static_cast<std::int64_t>(prev->event_len) == id.counter) {
        prev->entity_end += l - s;
        prev->event_len += l - s;
      } else {
        out.push_back(EntityRangeInfo{id, d, d + l - s, l - s});
      }
      d += l - s;
    } else {
      d += 1;
    }
    if (leaf == stop->cursor.leaf) break;
    node = tree.next_same_level_node(*node);
  }
  return out;
}

std::optional<EntityRangeInfo> RichtextState::cached_char_range(std::uint64_t pos, std::uint64_t len,
                                                                IndexKind kind) {
  // A delete just behind the typing point: the cached leaf holds it, no descent.
  if (len == 0 || !is_loaded() || !loaded().cursor_cache) return std::nullopt;
  std::uint64_t offset = 0;
  const TextChunk* t = nullptr;
  if (plain()) {
    // Character positions are entity positions: the cached start answers.
    const CursorCache& cache = *loaded().cursor_cache;
    const std::optional<std::uint64_t>& start = cache.positions[static_cast<std::size_t>(IndexKind::Entity)];
    const RichtextStateChunk* elem = loaded().tree.get_elem(cache.leaf);
    t = elem != nullptr ? elem->text() : nullptr;
    // Checked against the start before subtracting, as the positions are unsigned. For a chunk of
    // 5 characters starting at 10, position 12 with length 3 fits and gives [12, 15); length 4
    // runs past the chunk and gives none.
    if (t == nullptr || !start || pos < *start || pos - *start >= t->unicode_len) return std::nullopt;
    offset = pos - *start;
  } else {
    // With marks, character and entity starts differ, so the start in the asked unit is looked up,
    // and computed once if not yet known.
    const std::optional<BTreeCursor> hit = cache_lookup_inside(pos, kind);
    if (!hit) return std::nullopt;
    t = loaded().tree.get_elem(hit->leaf)->text();
    offset = hit->offset;
  }
  if (offset + len > t->unicode_len) return std::nullopt;
  const std::uint64_t d = cached_leaf_start(IndexKind::Entity) + offset;
  const ID id{t->id.peer, static_cast<Counter>(t->id.counter + static_cast<Counter>(offset))};
  return EntityRangeInfo{id, d, d + len, len};
}

void RichtextState::iter_with_styles(const std::function<void(std::string_view, const Styles&)>& f) {
  load();
  const Loaded& l = loaded();
  static const Styles kNoStyles;
  std::uint64_t entity = 0;
  BTreeIter it = l.tree.iter();
  while (const RichtextStateChunk* c = l.tree.iter_next(it)) {
    if (const TextChunk* t = c->text()) {
      // The style map is keyed by entity. One lookup at the first entity serves the whole chunk,
      // because marks begin and end at anchors, which are chunks of their own.
      f(t->bytes.as_text(), l.style_ranges ? l.style_ranges->styles_at(entity) : kNoStyles);
    }
    entity += c->len();
  }
}

StyleRangeMap& RichtextState::ensure_style_map() {
  Loaded& l = loaded();
  if (!l.style_ranges) l.style_ranges = std::make_unique<StyleRangeMap>();
  return *l.style_ranges;
}

void RichtextState::clear_cache() {
  if (Loaded* l = std::get_if<Loaded>(&inner_)) {
    // Must come before the reset: afterwards nothing tells which leaf the pending change belongs
    // to.
    settle();
    l->cursor_cache.reset();
  }
}

std::uint64_t RichtextState::leaf_start(LeafIndex leaf, IndexKind kind) const {
  return loaded().tree.visit_previous_caches<std::uint64_t>(
      BTreeCursor{leaf, 0},
      [kind](const PosCache& c) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.get(kind))); },
      [](const RichtextStateChunk&, std::size_t) { return std::uint64_t{0}; });
}

// Answers from the cached leaf alone, both of its ends included. With "aé" cached at byte 10, byte
// 11 gives offset 1 and byte 13 the end, offset 2; byte 12 splits é and gives none, leaving it to
// a descent.
std::optional<BTreeCursor> RichtextState::cache_lookup(std::uint64_t pos, IndexKind kind) {
  Loaded& l = loaded();
  if (!l.cursor_cache) return std::nullopt;
  CursorCache& cache = *l.cursor_cache;
  const RichtextStateChunk* elem = l.tree.get_elem(cache.leaf);
  if (elem == nullptr) return std::nullopt;
  std::optional<std::uint64_t>& slot = cache.positions[static_cast<std::size_t>(kind)];
  // Starts are computed per unit on first use and kept, so later lookups in that unit cost no
  // walk.
  if (!slot) slot = leaf_start(cache.leaf, kind);
  const std::uint64_t d = *slot;
  if (pos < d) return std::nullopt;
  // Measured on the element itself, since its tree entry may lag while a change is unsettled.
  const auto len = static_cast<std::uint64_t>(static_cast<std::uint32_t>(chunk_pos_cache(*elem).get(kind)));
  // A cached anchor was reached by passing it, so its start in a unit where
  // it takes no room means behind it.
  if (pos == d + len) return BTreeCursor{cache.leaf, elem->len()};
  if (pos == d) return BTreeCursor{cache.leaf, 0};
  if (pos > d + len) return std::nullopt;
  const std::optional<std::uint32_t> chars = kind_offset_to_chars(kind, *elem, static_cast<std::uint32_t>(pos - d));
  if (!chars) return std::nullopt;
  return BTreeCursor{cache.leaf, *chars};
}

std::optional<BTreeCursor> RichtextState::cache_lookup_inside(std::uint64_t pos, IndexKind kind) {
  const std::optional<BTreeCursor> hit = cache_lookup(pos, kind);
  if (!hit) return std::nullopt;
  const RichtextStateChunk& elem = *loaded().tree.get_elem(hit->leaf);
  if (kind == IndexKind::Entity) {
    // A descent gives the end of a chunk to the next leaf, so the end is refused here although
    // cache_lookup accepts it.
    if (hit->offset >= elem.len()) return std::nullopt;
    return hit;
  }
  const TextChunk* t = elem.text();
  if (t == nullptr || hit->offset >= t->unicode_len) return std::nullopt;
  return hit;
}

std::uint64_t RichtextState::cached_leaf_start(IndexKind kind) {
  CursorCache& cache = *loaded().cursor_cache;
  std::optional<std::uint64_t>& slot = cache.positions[static_cast<std::size_t>(kind)];
  if (!slot) {
    // Without marks characters are entities: the entity start answers.
    const std::optional<std::uint64_t>& entity = cache.positions[static_cast<std::size_t>(IndexKind::Entity)];
    const bool characters = kind == IndexKind::Unicode || kind == IndexKind::Event;
    slot = characters && entity && plain() ? *entity : leaf_start(cache.leaf, kind);
  }
  return *slot;
}

void RichtextState::cache_update(LeafIndex leaf, std::uint64_t entity_start) {
  Loaded& l = loaded();
  if (!l.cursor_cache || !(l.cursor_cache->leaf == leaf)) {
    // The old leaf's change has to go up before the cache forgets that leaf. A new leaf also
    // starts with no known positions, while the same leaf keeps its starts in the other units,
    // which are not recomputed here.
    settle();
    l.cursor_cache = CursorCache{leaf, {}};
  }
  l.cursor_cache->positions[static_cast<std::size_t>(IndexKind::Entity)] = entity_start;
}

std::pair<std::uint64_t, std::uint64_t> RichtextState::scan_for_start(const StyleOp& style) const {
  std::uint64_t entity = 0;
  std::uint64_t event = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
  for_each_chunk([&](const RichtextStateChunk& c) {
    // The walk cannot be stopped early, so chunks after the first match are merely skipped.
    if (found) return;
    const StyleAnchor* a = c.style();
    if (a != nullptr && a->anchor_type == AnchorType::Start && same_style(*a->style, style)) {
      // Position before the anchor. For "ab" followed by two Start anchors, the second is at
      // entity 3 but Event 2.
      found = std::pair{entity, event};
      return;
    }
    const PosCache p = chunk_pos_cache(c);
    entity += static_cast<std::uint32_t>(p.entity_len);
    event += static_cast<std::uint32_t>(p.unicode_len);
  });
  if (!found) throw InternalFault("Style start not found");
  return *found;
}

void filter_chunk_by_id_span(const IdSpan& span, const RichtextStateChunk& chunk,
                             std::vector<RichtextStateChunk>& out) {
  // Accepts a span given in either direction and treats it as half-open from the lower counter.
  // 64-bit values keep the chunk ends below from overflowing.
  const std::int64_t lo = std::min(span.counter.start, span.counter.end);
  const std::int64_t hi = std::max(span.counter.start, span.counter.end);
  if (const TextChunk* t = chunk.text()) {
    if (t->id.peer != span.peer) return;
    const std::int64_t start = std::max<std::int64_t>(lo, t->id.counter);
    const std::int64_t end = std::min<std::int64_t>(hi, std::int64_t{t->id.counter} + t->unicode_len);
    if (start >= end) return;
    // Counters become character offsets by subtracting the chunk's first one. A chunk with
    // counters 10 to 14 and a span of 12 to 20 overlap in [12, 15), which keeps characters 2 to 5.
    out.emplace_back(slice_text_chunk(*t, static_cast<std::uint32_t>(start - t->id.counter),
                                      static_cast<std::uint32_t>(end - t->id.counter)));
    return;
  }
  const StyleOp& s = *chunk.style()->style;
  if (s.peer != span.peer) return;
  // An anchor has a single op id, so it is copied whole or left out.
  if (std::max<std::int64_t>(lo, s.cnt) < std::min<std::int64_t>(hi, std::int64_t{s.cnt} + 1)) out.push_back(chunk);
}

}  // namespace velkor::docengine
