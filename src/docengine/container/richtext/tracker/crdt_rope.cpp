#include "docengine/container/richtext/tracker/crdt_rope.h"

#include <compare>
#include <utility>
#include <vector>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

bool same_origin(const OptionalCompactId& a, const OptionalCompactId& b) { return a == b; }

// Id ranges the scan has passed.
class Visited {
 public:
  void add(const FugueSpan& s) { spans_.push_back(IdSpan{s.id.peer, {s.id.counter, s.id.counter + static_cast<Counter>(s.rle_len())}}); }
  bool contains(ID id) const {
    for (const IdSpan& s : spans_) {
      if (s.peer == id.peer && id.counter >= s.counter.start && id.counter < s.counter.end) return true;
    }
    return false;
  }

 private:
  std::vector<IdSpan> spans_;
};

// The search for an insertion position, keeping the entry after the one it
// descends into: below the last node, the leaf after the cursor's, where the
// right origin mostly comes from.
struct InsertFinder : RopeFinderTieLeft {
  using RopeFinderTieLeft::RopeFinderTieLeft;

  std::optional<ArenaIndex> next;

  FindResult find_node(std::span<const Child<CrdtRopeCache>> children) {
    const FindResult r = RopeFinderTieLeft::find_node(children);
    next.reset();
    if (r.index + 1 < children.size()) next = children[r.index + 1].index;
    return r;
  }
};

}  // namespace

LeafIndex CrdtRope::push(FugueSpan span) {
  typing_.reset();
  return tree_.push(std::move(span)).leaf;
}

RopeInsert CrdtRope::insert_at_cursor(BTreeCursor cursor, FugueSpan span) {
  typing_.reset();
  const Placed p = place(cursor, std::move(span));
  return {p.at.leaf, p.split};
}

CrdtRope::Placed CrdtRope::place(BTreeCursor cursor, FugueSpan&& span) {
  const auto [at, split] = tree_.insert_by_cursor(cursor, std::move(span));
  return {at, split};
}

RopeInsert CrdtRope::insert(std::uint32_t pos, FugueSpan&& span, const LeafLookup& lookup) {
  if (pos > visible_len()) {
    throw InternalFault("insert position " + std::to_string(pos) + " past the visible length " +
                        std::to_string(visible_len()));
  }
  std::optional<BTreeCursor> cursor;
  if (typing_ && typing_->pos == pos) cursor = typing_->cursor;
  typing_.reset();
  const IdFull id = span.id;
  const std::uint32_t n = span.rle_len();
  const bool visible = span.is_activated();
  const Placed placed = insert_fugue(pos, std::move(span), lookup, cursor);
  // The next insertion right after this one (typing) starts from the same
  // place: right after the last atom inserted, where a search would land. The
  // atoms stay together in one leaf, a new one or one they joined (a join
  // needs the same status), so that place is known without reading the leaf.
  if (visible && n > 0 && std::int64_t{id.counter} + n - 1 <= INT32_MAX) {
    typing_ = TypingCursor{std::uint64_t{pos} + n, BTreeCursor{placed.at.leaf, placed.at.offset + n}};
  }
  return {placed.at.leaf, placed.split};
}

CrdtRope::Placed CrdtRope::insert_fugue(std::uint32_t pos, FugueSpan&& span, const LeafLookup& lookup,
                                        std::optional<BTreeCursor> known) {
  if (tree_.is_empty()) {
    span.origin_left.reset();
    span.origin_right.reset();
    return {tree_.push(std::move(span)), std::nullopt};
  }
  BTreeCursor cursor;
  // The leaf after the cursor's, when the search saw it beside the cursor's.
  std::optional<ArenaIndex> next_leaf;
  if (known) {
    cursor = *known;
  } else {
    InsertFinder finder(pos);
    cursor = tree_.query(finder)->cursor;
    // The left origin comes from the cursor's leaf and the right one mostly
    // from the next leaf: both are fetched from memory at once.
    tree_.leaf_arena().prefetch(cursor.leaf.index);
    next_leaf = finder.next;
    if (next_leaf) tree_.leaf_arena().prefetch(next_leaf->index);
  }

  // The left origin: the atom just before the cursor.
  OptionalCompactId origin_left;
  if (cursor.offset > 0) {
    const FugueSpan& left = *tree_.get_elem(cursor.leaf);
    fault_unless(left.rle_len() >= cursor.offset, "assertion failed: left_node.elem().rle_len() >= start.offset()");
    origin_left = left.id_at(static_cast<std::uint32_t>(cursor.offset - 1));
  } else if (const auto prev = tree_.prev_same_level_node(cursor.leaf.arena())) {
    const FugueSpan& left = *tree_.get_elem(LeafIndex{prev->unwrap_leaf()});
    fault_unless(left.rle_len() > 0, "assertion failed: left_node.elem().rle_len() > 0");
    origin_left = left.id_at(left.rle_len() - 1);
  }

  // The right origin: the first span that is not future; the future ones before it are concurrent.
  std::vector<LeafIndex> in_between;
  OptionalCompactId origin_right;
  std::optional<LeafIndex> right_parent;
  std::optional<ArenaIndex> node = cursor.leaf.arena();
  std::size_t offset = cursor.offset;
  while (node) {
    const LeafIndex leaf{node->unwrap_leaf()};
    const FugueSpan& s = *tree_.get_elem(leaf);
    if (offset < s.rle_len()) {
      if (!s.status.future) {
        origin_right = s.id_at(static_cast<std::uint32_t>(offset));
        if (offset > 0 || same_origin(s.origin_left, origin_left)) right_parent = leaf;
        break;
      }
      in_between.push_back(leaf);
    }
    offset = 0;
    node = next_leaf ? std::exchange(next_leaf, std::nullopt) : tree_.next_same_level_node(*node);
  }
  span.origin_left = origin_left;
  span.origin_right = origin_right;
  if (in_between.empty()) return place(cursor, std::move(span));

  BTreeCursor at = cursor;
  bool scanning = false;
  Visited visited;
  for (const LeafIndex leaf : in_between) {
    const FugueSpan& other = *tree_.get_elem(leaf);
    const bool same_left = same_origin(other.origin_left, origin_left);
    if (!same_left && (!other.origin_left || !visited.contains(other.origin_left->to_id()))) break;
    visited.add(other);
    if (same_left) {
      if (same_origin(other.origin_right, origin_right)) {
        if (other.id.peer > span.id.peer) break;
        scanning = false;
      } else {
        std::optional<LeafIndex> other_parent;
        if (other.origin_right) {
          const LeafIndex p = lookup(other.origin_right->to_id());
          const FugueSpan& ps = *tree_.get_elem(p);
          if (ps.id.id() != other.origin_right->to_id()) {
            throw InternalFault("assertion `left == right` failed: the right origin starts no span");
          }
          if (same_origin(ps.origin_left, origin_left)) other_parent = p;
        }
        const std::strong_ordering order = tree_.compare_pos(other_parent, right_parent);
        if (order == std::strong_ordering::less) {
          scanning = true;
        } else if (order == std::strong_ordering::equal) {
          if (other.id.peer > span.id.peer) break;
          scanning = false;
        } else {
          scanning = false;
        }
      }
    }
    if (!scanning) at = BTreeCursor{leaf, other.rle_len()};
  }
  return place(at, std::move(span));
}

}  // namespace velkor::docengine
