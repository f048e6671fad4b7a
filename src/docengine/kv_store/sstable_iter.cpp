/*
 * Serves a key range of a table from both ends, with one block open at each end. new_scan places
 * the cursors at the bounds; next and next_back copy the entry under a cursor before advancing it,
 * and advancing steps into the neighbouring block when the current one runs out. Once both ends
 * are in the same block they share a single BlockIter.
 */
#include "docengine/kv_store/sstable_iter.h"

#include "docengine/kv_store/shared_bytes.h"

namespace velkor::docengine {

SsTableIter SsTableIter::new_scan(const SsTable& table, const KeyBound& start, const KeyBound& end) {
  SsTableIter it(table);
  // With no blocks iter_ stays unset, which is why the public calls test it before touching a
  // cursor.
  if (table.block_count() == 0) return it;
  std::ptrdiff_t f = 0;
  if (start.is_bounded()) {
    f = static_cast<std::ptrdiff_t>(table.block_index_for_start(start.key()));
    it.iter_ = BlockIter::new_seek_to_key(table.read_block(static_cast<std::size_t>(f)), start.key());
  } else {
    it.iter_ = it.open(0);
  }
  const std::ptrdiff_t b = end.is_bounded() ? static_cast<std::ptrdiff_t>(table.block_index_for_end(end.key()))
                                            : static_cast<std::ptrdiff_t>(table.block_count()) - 1;
  it.front_block_ = f;
  if (b < f) {
    // Only an inverted range gets here; it holds nothing.
    it.iter_->exhaust();
    // Putting the back one below the front makes has_more_blocks false and front_block null.
    it.back_block_ = f - 1;
    return it;
  }
  it.back_block_ = b;
  if (b == f) {
    if (end.is_bounded()) {
      it.iter_->seek_back_to_key(end.key());
      if (!it.iter_->back_is_valid()) it.iter_->advance_front();
    }
  } else if (end.is_bounded()) {
    it.back_iter_ = BlockIter::new_back_seek_to_key(table.read_block(static_cast<std::size_t>(b)), end.key());
  } else {
    it.back_iter_ = it.open(b);
  }
  while (!it.front_iter().front_is_valid() && it.front_block_ < it.back_block_) it.advance_front();
  while (!it.back_iter().back_is_valid() && it.front_block_ < it.back_block_) it.advance_back();
  // The seeks above get only the key, not the bound's kind, so an entry equal to an excluded bound
  // has to be stepped over here: Excluded b over a, b, c moves the front from b to c.
  if (start.kind() == KeyBound::Kind::Excluded) {
    if (auto k = it.front_key(); k && compare_bytes(k->bytes(), start.key()) == 0) it.advance_front();
  }
  if (end.kind() == KeyBound::Kind::Excluded) {
    if (auto k = it.back_key(); k && compare_bytes(k->bytes(), end.key()) == 0) it.advance_back();
  }
  return it;
}

BlockIter SsTableIter::open(std::ptrdiff_t block) const {
  return BlockIter(table_->read_block(static_cast<std::size_t>(block)));
}

std::optional<BytesSlice> SsTableIter::front_key() const {
  if (!iter_ || !front_iter().front_is_valid()) return std::nullopt;
  return front_iter().front_key();
}

std::optional<BytesSlice> SsTableIter::back_key() const {
  if (!iter_ || !back_iter().back_is_valid()) return std::nullopt;
  return back_iter().back_key();
}

std::optional<KvEntry> SsTableIter::next() {
  if (!iter_ || !front_iter().front_is_valid()) return std::nullopt;
  KvEntry out{front_iter().front_key(), *front_iter().front_value()};
  advance_front();
  return out;
}

std::optional<KvEntry> SsTableIter::next_back() {
  if (!iter_ || !back_iter().back_is_valid()) return std::nullopt;
  KvEntry out{back_iter().back_key(), *back_iter().back_value()};
  advance_back();
  return out;
}

void SsTableIter::advance_front() {
  front_iter().advance_front();
  if (front_iter().front_is_valid()) return;
  front_block_ += 1;
  if (front_block_ > back_block_) return;
  enter_front_block();
}

void SsTableIter::enter_front_block() {
  // Taking over the back's iterator, instead of opening the block again, keeps entries that
  // next_back already yielded from coming out a second time.
  if (back_iter_ && front_block_ == back_block_) {
    // The back's iterator still has its front on the block's first entry.
    iter_ = std::move(back_iter_);
    back_iter_.reset();
    return;
  }
  // A block without a valid entry is skipped through advance_front, which calls back into this
  // method for the following block.
  iter_ = open(front_block_);
  while (!front_iter().front_is_valid() && front_block_ < back_block_) advance_front();
}

void SsTableIter::advance_back() {
  back_iter().advance_back();
  if (back_iter().back_is_valid()) return;
  back_block_ -= 1;
  if (back_block_ < front_block_) return;
  // With back_iter_ gone, back_iter() falls back to iter_, so the back also respects what next has
  // already consumed.
  if (back_iter_ && back_block_ == front_block_) {
    // The front's iterator still has its back on the block's last entry.
    back_iter_.reset();
    return;
  }
  back_iter_ = open(back_block_);
  while (!back_iter().back_is_valid() && front_block_ < back_block_) advance_back();
}

BlockPtr SsTableIter::front_block() const {
  if (!iter_ || front_block_ > back_block_) return nullptr;
  return front_iter().block();
}

void SsTableIter::next_block() {
  if (!iter_) return;
  front_block_ += 1;
  if (front_block_ > back_block_) {
    // Without this, next would still yield the rest of the block being dropped.
    iter_->exhaust();
    return;
  }
  enter_front_block();
}

}  // namespace velkor::docengine
