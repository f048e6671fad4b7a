/*
 * Keeps a text's style marks as consecutive stretches, each a length and a set of marks, in a tree
 * searched by position. Inserted and removed text is reported here as well, so that the stretches
 * stay aligned with the text once marks exist. While text is being removed, the collector is fed
 * its chunks in order and strips the marks whose End anchors go, which needs the affected
 * stretches still in place.
 */
#include "docengine/container/richtext/style_range_map.h"

#include <algorithm>
#include <utility>

#include "docengine/btree/len_finder.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

using Finder = LengthFinder<StyleRangeTrait>;

// Static, so that the reference styles_at returns for an empty tree outlives the call.
const Styles& shared_empty_styles() {
  static const Styles empty;
  return empty;
}

}  // namespace

StyleRangeMap::StyleRangeMap() { tree_.push(StyleRangeElem{kInitialLen, {}}); }

// Turns a position into a leaf and an offset inside it; a position the tree cannot place is a
// fault, not clamped.
BTreeCursor StyleRangeMap::locate(std::uint64_t pos) const {
  Finder finder(pos);
  const std::optional<QueryResult> q = tree_.query(finder);
  if (!q || !q->found) throw InternalFault("style range map: position " + std::to_string(pos) + " outside the map");
  return q->cursor;
}

Styles StyleRangeMap::insert(std::uint64_t pos, std::uint64_t len) {
  // Before the first annotation no stretch has marks, so growing one would change no answer.
  if (!has_style_) return {};
  const auto total = static_cast<std::uint64_t>(tree_.root_cache());
  if (pos != 0 && pos == total) {
    tree_.push(StyleRangeElem{len, {}});
    return {};
  }
  // The length is edited in place, so the cached sums above the leaf must rise by the same amount,
  // or later searches by position would go astray.
  const auto grow = [&](LeafIndex leaf) {
    tree_.get_elem_mut(leaf)->len += len;
    tree_.recursive_update_cache(leaf.arena(), true, static_cast<std::int64_t>(len));
  };
  if (pos == 0) {
    if (tree_.is_empty()) {
      tree_.push(StyleRangeElem{len, {}});
      return {};
    }
    const BTreeCursor first = locate(0);
    const StyleRangeElem& e = *tree_.get_elem(first.leaf);
    // Nothing lies to the left to share marks with, so text at 0 stays unstyled and a styled first
    // stretch is not grown.
    if (e.styles.empty() || e.len == 0) {
      grow(first.leaf);
    } else {
      tree_.insert_by_cursor(BTreeCursor{first.leaf, 0}, StyleRangeElem{len, {}});
    }
    return {};
  }
  const BTreeCursor at = locate(pos);
  if (at.offset > 0) {
    grow(at.leaf);
    return tree_.get_elem(at.leaf)->styles;
  }
  // On a boundary only marks held on both sides carry over. Between {bold, link} and {bold} the
  // result equals the right side, which grows; between {bold} and {bold, link} a new {bold}
  // stretch goes in.
  const BTreeCursor before = locate(pos - 1);
  Styles joined = tree_.get_elem(before.leaf)->styles.intersect(tree_.get_elem(at.leaf)->styles);
  if (style_map_eq(tree_.get_elem(at.leaf)->styles, joined)) {
    grow(at.leaf);
    return tree_.get_elem(at.leaf)->styles;
  }
  tree_.insert_by_cursor(at, StyleRangeElem{len, joined});
  return joined;
}

void style_range_tree_update(StyleRangeMap& map, std::uint64_t start, std::uint64_t end, SharedStyleOp style,
                             StyleRecord* record) {
  map.annotate(start, end, style, record);
}

void StyleRangeMap::annotate(std::uint64_t start, std::uint64_t end, const SharedStyleOp& style,
                             StyleRecord* record) {
  if (tree_.is_empty()) throw InternalFault("internal error: entered unreachable code");
  const BTreeCursor from = locate(start);
  const BTreeCursor to = locate(end);
  has_style_ = true;
  tree_.update(from, to, [&](StyleRangeElem& e) -> std::optional<std::int64_t> {
    e.styles.add(style);
    // The caller sets the starting position: from 5, stretches of 3 and 2 are reported as [5, 8)
    // and [8, 10).
    if (record != nullptr) {
      record->entries.push_back(StyleRecordEntry{e.styles, record->pos, record->pos + e.len});
      record->pos += e.len;
    }
    // Marks do not count towards the cached length, so there is no difference to pass up.
    return std::nullopt;
  });
}

void StyleRangeMap::remove(std::uint64_t start, std::uint64_t len) {
  if (len == 0) return;
  auto drain = tree_.drain(Finder(start), Finder(start + len));
}

const Styles& StyleRangeMap::styles_at(std::uint64_t pos) const {
  if (tree_.is_empty()) return shared_empty_styles();
  return tree_.get_elem(locate(pos).leaf)->styles;
}

// With the mark on [4, 7) and [7, 10) but not before, pos 8 starts at 7, steps back to 4 and
// returns 4.
std::uint64_t StyleRangeMap::remove_mark_backward(std::uint64_t pos, const StyleOp& style) {
  const BTreeCursor at = locate(pos);
  std::uint64_t start = pos - at.offset;
  std::uint64_t lowest = pos;
  std::optional<ArenaIndex> node = at.leaf.arena();
  while (node) {
    StyleRangeElem& e = *tree_.get_elem_mut(LeafIndex{node->unwrap_leaf()});
    if (!e.styles.remove(style)) break;
    lowest = start;
    node = tree_.prev_same_level_node(*node);
    if (node) start -= tree_.get_elem(LeafIndex{node->unwrap_leaf()})->len;
  }
  return lowest;
}

void StyleRangeMap::iter_range(std::uint64_t start, std::uint64_t end,
                               const std::function<void(const Styles&, std::uint64_t, std::uint64_t)>& f) const {
  if (start >= end) return;
  const BTreeCursor from = locate(start);
  // Starts at the stretch's own beginning, which may lie before `start`; the max and min below cut
  // the piece to the range.
  std::uint64_t pos = start - from.offset;
  std::optional<ArenaIndex> node = from.leaf.arena();
  while (node && pos < end) {
    const StyleRangeElem& e = *tree_.get_elem(LeafIndex{node->unwrap_leaf()});
    const std::uint64_t s = std::max(pos, start);
    const std::uint64_t t = std::min(pos + e.len, end);
    if (s < t) f(e.styles, s, t);
    pos += e.len;
    node = tree_.next_same_level_node(*node);
  }
}

void StyleRemovalCollector::on_removed(const RichtextStateChunk& chunk) {
  const StyleAnchor* anchor = chunk.style();
  if (anchor != nullptr && anchor->anchor_type == AnchorType::End) {
    highest_ = std::max(highest_.value_or(pos_), pos_);
    if (map_ != nullptr) {
      // The text after the mark's Start anchor is what loses the mark.
      const std::uint64_t start = map_->remove_mark_backward(pos_, *anchor->style);
      const std::uint64_t low = start + 1;
      lowest_ = std::min(lowest_.value_or(low), low);
    }
  }
  // Advances over every chunk, anchor or not, so positions are those from before the removal.
  pos_ += chunk.len();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> StyleRemovalCollector::changed() const {
  if (!highest_) return std::nullopt;
  // Without a map no lower bound is gathered, so both ends are the last End anchor's position.
  return std::pair{lowest_.value_or(*highest_), *highest_};
}

}  // namespace velkor::docengine
