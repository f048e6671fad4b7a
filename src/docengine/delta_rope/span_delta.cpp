/*
 * Folds inserts and deletes into a list of spans. insert_at and remove use find to turn an output
 * position into a place, change the items there and remember the place for the next call. The
 * block lengths, the total, the finger's start and, while valid, the Fenwick tree must agree, so a
 * change of output length goes through resized. Except for the very first block, that happens
 * before items are inserted, because an insert may split the block and share out its recorded
 * length. Adding or dropping a block makes the Fenwick tree stale.
 */
#include "docengine/delta_rope/span_delta.h"

#include <algorithm>
#include <bit>
#include <string>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

// Deletes and anchors never join. The text sums are taken in 64 bits, so one that passes the
// 32-bit range cannot wrap round to a false match. Text at arena character 10 with length 3 needs
// `next` at 13, with counter and Lamport time 3 higher too.
bool SpanItem::joins(const SpanItem& next) const {
  if (kind == Kind::Retain) return next.kind == Kind::Retain;
  if (kind != Kind::Text || next.kind != Kind::Text) return false;
  return block == next.block && std::uint64_t{arena_start} + len == next.arena_start && id.peer == next.id.peer &&
         std::int64_t{id.counter} + static_cast<std::int64_t>(len) == next.id.counter &&
         std::uint64_t{id.lamport} + len == next.id.lamport;
}

// Kind and block need no copying, as joins has already found them equal.
void SpanItem::join_front(const SpanItem& front) {
  len += front.len;
  arena_start = front.arena_start;
  id = front.id;
  source = front.source;
}

// Only text has a start to move on. Text at arena character 10 with length 5, cut at 2, keeps
// length 2, and the rest starts at 12 with length 3.
SpanItem SpanDelta::cut(SpanItem& item, std::uint64_t k) {
  SpanItem rest = item;
  rest.len = item.len - k;
  if (item.kind == SpanItem::Kind::Text) {
    rest.arena_start = item.arena_start + static_cast<std::uint32_t>(k);
    rest.id.lamport = item.id.lamport + static_cast<Lamport>(k);
    rest.id.counter = wrapping_add(item.id.counter, static_cast<Counter>(k));
  }
  item.len = k;
  return rest;
}

void SpanDelta::resized(std::size_t b, std::int64_t delta) {
  // A negative `delta` becomes a huge unsigned number, and the wrapping addition then subtracts
  // it.
  block_len_[b] += static_cast<std::uint64_t>(delta);
  len_ += static_cast<std::uint64_t>(delta);
  if (fenwick_valid_) fenwick_add(b, delta);
  // Only blocks before the finger shift its start; growth of its own block does not.
  if (b < finger_) finger_start_ += static_cast<std::uint64_t>(delta);
}

void SpanDelta::rebuild_fenwick() {
  const std::size_t n = block_len_.size();
  fenwick_.assign(n + 1, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    fenwick_[i] += block_len_[i - 1];
    // The added part is the lowest set bit of `i`, so node 6 feeds node 8. Each node passes its
    // finished sum on once, which keeps the rebuild linear: lengths 5, 3, 4 give nodes 5, 8, 4.
    const std::size_t up = i + (i & (~i + 1));
    if (up <= n) fenwick_[up] += fenwick_[i];
  }
  fenwick_valid_ = true;
}

void SpanDelta::fenwick_add(std::size_t b, std::int64_t delta) {
  for (std::size_t i = b + 1; i < fenwick_.size(); i += i & (~i + 1)) fenwick_[i] += static_cast<std::uint64_t>(delta);
}

std::size_t SpanDelta::find_block(std::uint64_t pos) {
  if (finger_holds(pos)) return finger_;
  // Edits mostly stay near the last one: a short walk over the block lengths
  // finds them without the Fenwick tree, which every new block invalidates.
  if (finger_ < blocks_.size()) {
    std::size_t b = finger_;
    std::uint64_t start = finger_start_;
    if (pos >= start) {
      const std::size_t stop = std::min(blocks_.size() - 1, b + kWalkMax);
      while (b < stop && pos - start >= block_len_[b]) start += block_len_[b++];
    } else {
      const std::size_t stop = b > kWalkMax ? b - kWalkMax : 0;
      while (b > stop && pos < start) start -= block_len_[--b];
    }
    // The walk may have stopped at its limit, so the finger moves only when this block really
    // holds `pos`.
    if (start <= pos && pos - start < block_len_[b]) {
      finger_ = b;
      finger_start_ = start;
      return b;
    }
  }
  if (!fenwick_valid_) rebuild_fenwick();
  // The most blocks whose lengths add up to at most `pos`: the block after them holds it.
  std::size_t passed = 0;
  std::uint64_t left = pos;
  const std::size_t n = block_len_.size();
  // With block lengths 5, 3, 4 and `pos` 9, step 2 passes two blocks (sum 8) and leaves 1; step 1
  // sees 4 and stays, so the result is block 2, starting at 8. The `<=` also passes blocks of
  // length 0, which hold only deletes.
  for (std::size_t step = std::bit_floor(n); step > 0; step >>= 1) {
    if (passed + step <= n && fenwick_[passed + step] <= left) {
      passed += step;
      left -= fenwick_[passed];
    }
  }
  if (passed >= n) throw InternalFault("span delta: position " + std::to_string(pos) + " past its end");
  finger_ = passed;
  finger_start_ = pos - left;
  return finger_;
}

SpanDelta::Place SpanDelta::find(std::uint64_t pos, std::uint64_t& offset) {
  const std::size_t b = find_block(pos);
  const std::vector<SpanItem>& items = blocks_[b];
  // Walk from the last edit's item when it is in this block, else from the
  // nearer end of the block: back to an item starting at or before `pos`,
  // then on to the one holding it.
  std::size_t i = 0;
  // find_block has just set the finger to block `b`, so this is the start of `b`.
  std::uint64_t start = finger_start_;
  if (hint_.valid && hint_.place.block == b && hint_.place.item < items.size()) {
    i = hint_.place.item;
    start = hint_.start;
  } else if (pos - finger_start_ > block_len_[b] / 2) {
    i = items.size();
    start = finger_start_ + block_len_[b];
  }
  while (start > pos) start -= items[--i].len;
  for (; i < items.size(); ++i) {
    // A delete has length 0, so this test never picks one.
    if (pos - start < items[i].len) {
      offset = pos - start;
      return Place{b, i};
    }
    start += items[i].len;
  }
  throw InternalFault("span delta: a block is shorter than its length");
}

// Items and blocks may move here, so references into them must not be used after the call.
SpanDelta::Place SpanDelta::insert_items(Place p, std::initializer_list<SpanItem> items) {
  hint_.valid = false;
  if (blocks_.empty()) {
    // Callers add at most two items to a block of at most 32, so 34 places avoid reallocation
    // before a split.
    blocks_.emplace_back().reserve(kBlockMax + 2);
    block_len_.push_back(0);
    fenwick_valid_ = false;
    finger_ = 0;
    finger_start_ = 0;
  }
  std::vector<SpanItem>& block = blocks_[p.block];
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(p.item), items);
  if (block.size() <= kBlockMax) return p;
  // 33 items split into 16 and 17; a first item put at 20 is then item 4 of the next block.
  const std::size_t kept = split_block(p.block);
  return p.item < kept ? p : Place{p.block + 1, p.item - kept};
}

std::size_t SpanDelta::split_block(std::size_t b) {
  std::vector<SpanItem> right;
  right.reserve(kBlockMax + 2);
  std::vector<SpanItem>& left = blocks_[b];
  const auto half = static_cast<std::ptrdiff_t>(left.size() / 2);
  right.assign(left.begin() + half, left.end());
  left.erase(left.begin() + half, left.end());
  std::uint64_t right_len = 0;
  for (const SpanItem& item : right) right_len += item.len;
  // The new items' lengths must already be counted in this block, or this would subtract too much.
  block_len_[b] -= right_len;
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(right));
  block_len_.insert(block_len_.begin() + static_cast<std::ptrdiff_t>(b) + 1, right_len);
  fenwick_valid_ = false;
  // A finger on `b` itself stays, since the front half keeps the block's start.
  if (finger_ > b) ++finger_;
  return static_cast<std::size_t>(half);
}

// The item's length must be off the block's count beforehand: dropping an emptied block adjusts
// neither `len_` nor the starts of later blocks.
void SpanDelta::erase_item(Place p) {
  hint_.valid = false;
  std::vector<SpanItem>& block = blocks_[p.block];
  block.erase(block.begin() + static_cast<std::ptrdiff_t>(p.item));
  if (!block.empty()) return;
  // An empty block has no length: the finger keeps its start unless it was the last block.
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(p.block));
  block_len_.erase(block_len_.begin() + static_cast<std::ptrdiff_t>(p.block));
  fenwick_valid_ = false;
  if (finger_ > p.block) {
    --finger_;
  } else if (finger_ == p.block && finger_ == blocks_.size() && finger_ > 0) {
    finger_start_ -= block_len_[--finger_];
  }
  if (blocks_.empty()) {
    finger_ = 0;
    finger_start_ = 0;
  }
}

void SpanDelta::push(const SpanItem& item) {
  if (blocks_.empty()) {
    // The first block has no length entry until insert_items makes it, so here the length is
    // counted afterwards.
    insert_items(Place{}, {item});
    resized(0, static_cast<std::int64_t>(item.len));
    return;
  }
  resized(blocks_.size() - 1, static_cast<std::int64_t>(item.len));
  if (last().joins(item)) {
    last().len += item.len;
    return;
  }
  insert_items(Place{blocks_.size() - 1, blocks_.back().size()}, {item});
}

void SpanDelta::push_retain(std::uint64_t n) {
  if (n > 0) push(SpanItem::retain(n));
}

void SpanDelta::insert_at(std::uint64_t pos, const SpanItem& item) {
  if (pos > len_) push_retain(pos - len_);
  if (pos == len_) {
    push(item);
    remember(Place{blocks_.size() - 1, blocks_.back().size() - 1}, len_ - last().len);
    return;
  }
  std::uint64_t offset = 0;
  const Place p = find(pos, offset);
  SpanItem& at_pos = at(p);
  resized(p.block, static_cast<std::int64_t>(item.len));
  if (offset == 0) {
    // The new item can become the front of the item at `pos`, which keeps its place and now starts
    // with the new content.
    if (item.joins(at_pos)) {
      at_pos.join_front(item);
      remember(p, pos);
      return;
    }
    remember(insert_items(p, {item}), pos);
    return;
  }
  // Only retains and text get here, as an anchor of length 1 cannot have an offset above 0.
  // Inserting at 2 into a retain of 5 gives retain 2, the item, retain 3.
  const SpanItem rest = cut(at_pos, offset);
  remember(insert_items(Place{p.block, p.item + 1}, {item, rest}), pos);
}

SpanDelta::Place SpanDelta::before(Place p) const {
  // A split can leave the two neighbours in different blocks, hence the step back across the
  // border.
  if (p.item > 0) return Place{p.block, p.item - 1};
  return Place{p.block - 1, blocks_[p.block - 1].size() - 1};
}

void SpanDelta::join_with_next(Place p) {
  Place q{p.block, p.item + 1};
  if (q.item == blocks_[p.block].size()) {
    if (p.block + 1 == blocks_.size()) return;
    q = Place{p.block + 1, 0};
  }
  const SpanItem rest = at(p);
  SpanItem& next = at(q);
  if (!rest.joins(next)) return;
  // The next item survives and the one at `p` goes, so places before `p` stay valid; remove relies
  // on this for `here`.
  next.join_front(rest);
  // Across a block border the length changes blocks, though the total stays the same.
  if (q.block != p.block) {
    resized(q.block, static_cast<std::int64_t>(rest.len));
    resized(p.block, -static_cast<std::int64_t>(rest.len));
  }
  erase_item(p);
}

// Each round handles one item. `pos` stays put, because what follows moves up as output
// disappears.
void SpanDelta::remove(std::uint64_t pos, std::uint64_t len) {
  while (len > 0) {
    // Also reached when inserted content runs out first: removing 5 at 0 from a lone text of 2
    // drops the text and leaves a delete of 3.
    if (pos >= len_) {
      push_retain(pos - len_);
      if (blocks_.empty()) {
        push(SpanItem::pure_delete(len));
        return;
      }
      // The end belongs to the last item: a delete there grows.
      if (last().kind == SpanItem::Kind::Delete) {
        last().deleted += len;
      } else {
        insert_items(Place{blocks_.size() - 1, blocks_.back().size()}, {SpanItem::pure_delete(len)});
      }
      return;
    }
    std::uint64_t s = 0;
    const Place p = find(pos, s);
    SpanItem& item = at(p);
    const std::uint64_t m = item.len;
    const std::uint64_t n = std::min(len, m - s);
    const std::uint64_t e = s + n;
    len -= n;
    resized(p.block, -static_cast<std::int64_t>(n));
    const Place after{p.block, p.item + 1};
    // Where the item cut at `pos` lies once the pieces after it are in.
    Place here = p;
    // Kept source positions turn into counted deletes: removing 4 at 3 from a retain of 10 gives
    // retain 3, delete 4, retain 3.
    if (item.kind == SpanItem::Kind::Retain) {
      if (s == 0) {
        item = SpanItem::pure_delete(n);
        if (e < m) {
          const Place rest = insert_items(after, {SpanItem::retain(m - e)});
          // Taken before the join, which may erase `rest` and with it the place to step back from.
          here = before(rest);
          join_with_next(rest);
        }
      } else {
        item.len = s;
        here = before(e < m ? insert_items(after, {SpanItem::pure_delete(n), SpanItem::retain(m - e)})
                            : insert_items(after, {SpanItem::pure_delete(n)}));
      }
    } else if (e < m) {
      // Deleting inserted content takes it out.
      const SpanItem rest = cut(item, e);
      if (s == 0) {
        item = rest;
      } else {
        item.len = s;
        const Place moved = insert_items(after, {rest});
        here = before(moved);
        join_with_next(moved);
      }
    } else if (s > 0) {
      item.len = s;
    } else {
      // The item after it, if any, takes its place (and its start).
      erase_item(p);
    }
    // The inserts and erasures above forgot the hint, so it is set again at the start of the cut
    // item.
    remember(here, pos - s);
  }
}

}  // namespace velkor::docengine
