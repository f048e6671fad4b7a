/*
 * Walks one block from both ends through two indexes, each with a decoded key and the offsets of
 * its value. Seeks set the index first and then refill that cursor through decode, which yields an
 * empty key outside the block. The walk is over when the front index passes the back index, and
 * from then on neither end is valid, even if one cursor still holds a key.
 */
#include "docengine/kv_store/block_iter.h"

namespace velkor::docengine {

BlockIter::BlockIter(BlockPtr block) : block_(std::move(block)) {
  // An empty block gives -1 here, so the front at 0 is already past the back.
  back_index_ = static_cast<std::ptrdiff_t>(block_->len()) - 1;
  seek_front_to_index(0);
  seek_back_to_index(back_index_);
}

BlockIter BlockIter::new_seek_to_key(BlockPtr block, ByteView key) {
  BlockIter it(std::move(block));
  it.seek_front_to_key(key);
  return it;
}

BlockIter BlockIter::new_back_seek_to_key(BlockPtr block, ByteView key) {
  BlockIter it(std::move(block));
  it.seek_back_to_key(key);
  return it;
}

BlockIter::Cursor BlockIter::decode(std::ptrdiff_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= block_->len()) return {};
  const auto i = static_cast<std::size_t>(index);
  const EntryLayout e = block_->entry(i);
  return {block_->key_at(i), e.value_start, e.value_end};
}

void BlockIter::set_front(Cursor c) {
  front_key_ = std::move(c.key);
  front_value_start_ = c.value_start;
  front_value_end_ = c.value_end;
}

void BlockIter::set_back(Cursor c) {
  back_key_ = std::move(c.key);
  back_value_start_ = c.value_start;
  back_value_end_ = c.value_end;
}

void BlockIter::seek_front_to_index(std::ptrdiff_t index) {
  front_index_ = index;
  set_front(decode(index));
}

void BlockIter::seek_back_to_index(std::ptrdiff_t index) {
  back_index_ = index;
  set_back(decode(index));
}

void BlockIter::seek_front_to_key(ByteView key) {
  seek_front_to_index(static_cast<std::ptrdiff_t>(block_->lower_bound(0, key)));
}

void BlockIter::seek_back_to_key(ByteView key) {
  const std::size_t from = front_index_ < 0 ? 0 : static_cast<std::size_t>(front_index_);
  // The search starts at the front, so the back lands no lower than front - 1: with keys a, c, e
  // and the front on 0, seeking d finds 2 and sets the back to 1; with the front on 2, seeking a
  // also sets 1, which leaves nothing to yield.
  seek_back_to_index(static_cast<std::ptrdiff_t>(block_->upper_bound(from, key)) - 1);
}

std::optional<BytesSlice> BlockIter::front_value() const {
  if (!front_is_valid()) return std::nullopt;
  return block_->data().slice(static_cast<std::uint32_t>(front_value_start_),
                              static_cast<std::uint32_t>(front_value_end_));
}

std::optional<BytesSlice> BlockIter::back_value() const {
  if (!back_is_valid()) return std::nullopt;
  return block_->data().slice(static_cast<std::uint32_t>(back_value_start_),
                              static_cast<std::uint32_t>(back_value_end_));
}

std::optional<KvEntry> BlockIter::next() {
  if (!front_is_valid()) return std::nullopt;
  // Copied out before the advance, which overwrites the front cursor.
  KvEntry out{front_key_, *front_value()};
  advance_front();
  return out;
}

std::optional<KvEntry> BlockIter::next_back() {
  if (!back_is_valid()) return std::nullopt;
  KvEntry out{back_key_, *back_value()};
  advance_back();
  return out;
}

void BlockIter::advance_front() {
  front_index_ += 1;
  if (front_index_ > back_index_) {
    set_front({});
  } else {
    seek_front_to_index(front_index_);
  }
}

void BlockIter::advance_back() {
  back_index_ -= 1;
  if (back_index_ < 0 || back_index_ < front_index_) {
    set_back({});
  } else {
    seek_back_to_index(back_index_);
  }
}

void BlockIter::exhaust() {
  set_front({});
  set_back({});
  front_index_ = back_index_ + 1;
}

}  // namespace velkor::docengine
