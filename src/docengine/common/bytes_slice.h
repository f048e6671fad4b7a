// Append-only shared byte buffers and slices that keep their block alive.
// Slices are immutable and thread-safe; a buffer is mutated under its owner's lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::docengine {

// A fixed-capacity block of bytes shared by a buffer and its slices.
class ByteBlock {
 public:
  explicit ByteBlock(std::uint32_t capacity);
  std::uint32_t capacity() const { return capacity_; }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::uint8_t* data() { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint32_t capacity_;
};

class BytesSlice {
 public:
  BytesSlice() = default;  // empty, no block
  // REQUIRES: start <= end <= block capacity (else InternalFault).
  BytesSlice(std::shared_ptr<const ByteBlock> block, std::uint32_t start, std::uint32_t end);
  // A slice over a fresh block holding a copy of `bytes`.
  static BytesSlice copy_from(ByteView bytes);

  ByteView bytes() const;
  std::string_view as_text() const { return velkor::as_text(bytes()); }
  std::uint32_t len() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }

  // Offsets relative to this slice. REQUIRES: start <= end <= len().
  BytesSlice slice(std::uint32_t start, std::uint32_t end) const;

  // Same block and this slice ends where `next` starts.
  bool can_merge(const BytesSlice& next) const { return block_ == next.block_ && end_ == next.start_; }
  // REQUIRES: can_merge(next) (else InternalFault).
  void merge(const BytesSlice& next);
  bool same_block(const BytesSlice& other) const { return block_ == other.block_; }
  // Takes in the `n` bytes written right behind it in its block.
  // REQUIRES: end() + n <= block capacity (else InternalFault).
  void grow(std::uint32_t n);
  // Gives up `front` bytes at its start and `back` at its end, in place.
  // REQUIRES: front + back <= len().
  void shrink(std::uint32_t front, std::uint32_t back) {
    start_ += front;
    end_ -= back;
  }

  // BytesSlice { data: [104, 105], start: 0, end: 2 }
  std::string debug_string() const;

  // By content.
  friend bool operator==(const BytesSlice& a, const BytesSlice& b);

 private:
  friend class SharedByteBuffer;

  std::shared_ptr<const ByteBlock> block_;
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
};

class SharedByteBuffer {
 public:
  SharedByteBuffer() = default;  // empty, capacity 0
  explicit SharedByteBuffer(std::uint32_t capacity);

  std::uint32_t len() const { return len_; }
  std::uint32_t capacity() const { return block_ ? block_->capacity() : 0; }
  ByteView bytes() const;

  // Makes room for `additional` bytes: a new block of 32 bytes (when twice
  // the old capacity is below 34) or twice the old capacity, doubled until
  // it fits. Earlier slices keep the old block.
  void reserve(std::size_t additional);
  void append(ByteView bytes);
  // Whether `n` bytes appended now land right behind `tail` in its block:
  // `tail` ends where the buffer does and the block has room for them.
  bool continues(const BytesSlice& tail, std::size_t n) const {
    return block_ != nullptr && tail.block_.get() == block_.get() && tail.end_ == len_ &&
           n <= block_->capacity() - len_;
  }
  // Appends `bytes` when they land right behind `tail` (see `continues`)
  // and grows `tail` over them; false, nothing appended, otherwise. Inline:
  // a keystroke of a typing run.
  bool append_behind(BytesSlice& tail, ByteView bytes) {
    if (!continues(tail, bytes.size())) return false;
    std::memcpy(block_->data() + len_, bytes.data(), bytes.size());
    len_ += static_cast<std::uint32_t>(bytes.size());
    tail.end_ = len_;
    return true;
  }
  // REQUIRES: start <= end <= capacity().
  BytesSlice slice(std::uint32_t start, std::uint32_t end) const;
  // Keeps the first `len` bytes in a fresh block of exactly that capacity.
  // REQUIRES: len <= len().
  void truncate_into_fresh_block(std::uint32_t len);

 private:
  std::shared_ptr<ByteBlock> block_;
  std::uint32_t len_ = 0;
};

}  // namespace velkor::docengine
