// Double-ended cursor over the entries of one block: a front cursor moving
// forward and a back cursor moving backward. Owned by one user; the block it
// walks is shared and immutable.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "docengine/common/bytes_slice.h"
#include "docengine/kv_store/block.h"

namespace velkor::docengine {

using KvEntry = std::pair<BytesSlice, BytesSlice>;

class BlockIter {
 public:
  // Front on entry 0, back on the last entry.
  explicit BlockIter(BlockPtr block);
  // Front on the first entry whose key is >= key, back on the last entry.
  static BlockIter new_seek_to_key(BlockPtr block, ByteView key);
  // Front on entry 0, back on the last entry whose key is <= key.
  static BlockIter new_back_seek_to_key(BlockPtr block, ByteView key);

  void seek_front_to_index(std::ptrdiff_t index);
  // A negative index exhausts the back.
  void seek_back_to_index(std::ptrdiff_t index);
  void seek_front_to_key(ByteView key);
  // Never moves the back before the front.
  void seek_back_to_key(ByteView key);

  bool front_is_valid() const { return !front_key_.empty() && front_index_ <= back_index_; }
  bool back_is_valid() const { return !back_key_.empty() && front_index_ <= back_index_; }
  // The key under a valid cursor.
  const BytesSlice& front_key() const { return front_key_; }
  const BytesSlice& back_key() const { return back_key_; }
  std::optional<BytesSlice> front_value() const;
  std::optional<BytesSlice> back_value() const;

  // The front entry (key in a new buffer, value sharing the block); the
  // front then advances. None when the front is not valid.
  std::optional<KvEntry> next();
  // The same from the back, moving backward.
  std::optional<KvEntry> next_back();
  void advance_front();
  void advance_back();
  // Leaves nothing to yield at either end.
  void exhaust();

  const BlockPtr& block() const { return block_; }

 private:
  struct Cursor {
    BytesSlice key;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
  };
  // The entry at `index`, or an emptied cursor when there is none.
  Cursor decode(std::ptrdiff_t index) const;
  void set_front(Cursor c);
  void set_back(Cursor c);

  BlockPtr block_;
  BytesSlice front_key_;
  BytesSlice back_key_;
  std::size_t front_value_start_ = 0;
  std::size_t front_value_end_ = 0;
  std::size_t back_value_start_ = 0;
  std::size_t back_value_end_ = 0;
  std::ptrdiff_t front_index_ = 0;
  std::ptrdiff_t back_index_ = 0;
};

}  // namespace velkor::docengine
