/*
 * Keeps bytes in reference-counted blocks that a growing buffer shares with its slices. An append
 * writes behind the filled part of the block, so bytes already handed out do not change. When the
 * block is full, reserve copies the filled part into a larger one and moves the buffer there,
 * while older slices hold on to the old block. Slices themselves only move their offsets.
 */
#include "docengine/common/bytes_slice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

// The bytes start uninitialised, so they must be written before they are read. Capacity 0
// allocates nothing and leaves data() null.
ByteBlock::ByteBlock(std::uint32_t capacity)
    : bytes_(capacity == 0 ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

BytesSlice::BytesSlice(std::shared_ptr<const ByteBlock> block, std::uint32_t start, std::uint32_t end)
    : block_(std::move(block)), start_(start), end_(end) {
  fault_unless(start <= end, "assertion failed: start <= end");
  // Tests the member because the parameter has been moved from. A null block counts as capacity 0,
  // so it accepts only the range 0 to 0.
  fault_unless(end <= (block_ ? block_->capacity() : 0), "assertion failed: end <= max_len");
}

BytesSlice BytesSlice::copy_from(ByteView bytes) {
  SharedByteBuffer buffer;
  buffer.append(bytes);
  return buffer.slice(0, buffer.len());
}

ByteView BytesSlice::bytes() const {
  // An empty slice may have no block to dereference.
  if (start_ == end_) return {};
  return {block_->data() + start_, static_cast<std::size_t>(end_ - start_)};
}

BytesSlice BytesSlice::slice(std::uint32_t start, std::uint32_t end) const {
  fault_unless(start <= end, "assertion failed: start <= end");
  fault_unless(end <= len(), "assertion failed: end <= max_len");
  BytesSlice out;
  out.block_ = block_;
  // For a slice over 10 to 20, slice(2, 5) covers 12 to 15 of the same block.
  out.start_ = start_ + start;
  out.end_ = start_ + end;
  return out;
}

void BytesSlice::merge(const BytesSlice& next) {
  fault_unless(can_merge(next), "called `Result::unwrap()` on an `Err` value: MergeFailed");
  end_ = next.end_;
}

void BytesSlice::grow(std::uint32_t n) {
  // Subtracting from the capacity avoids the 32-bit wrap that end_ + n could hit.
  fault_unless(block_ != nullptr && n <= block_->capacity() - end_, "assertion failed: end <= max_len");
  end_ += n;
}

std::string BytesSlice::debug_string() const {
  return fmt::format("BytesSlice {{ data: [{}], start: {}, end: {} }}", fmt::join(bytes(), ", "), start_, end_);
}

bool operator==(const BytesSlice& a, const BytesSlice& b) {
  const ByteView x = a.bytes();
  const ByteView y = b.bytes();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

SharedByteBuffer::SharedByteBuffer(std::uint32_t capacity) : block_(std::make_shared<ByteBlock>(capacity)) {}

ByteView SharedByteBuffer::bytes() const {
  if (len_ == 0) return {};
  return {block_->data(), len_};
}

void SharedByteBuffer::reserve(std::size_t additional) {
  const std::uint64_t needed = static_cast<std::uint64_t>(len_) + additional;
  fault_unless(needed <= std::numeric_limits<std::uint32_t>::max(), "shared byte buffer past 4 GiB");
  const std::uint64_t old_capacity = capacity();
  if (old_capacity >= needed) return;
  // With capacity 32, 30 bytes held and 100 more wanted, 130 are needed: 64 grows to 128, then
  // 256.
  std::uint64_t capacity = old_capacity * 2 < 34 ? 32 : old_capacity * 2;
  while (capacity < needed) capacity *= 2;
  // Doubling can reach 2^32, which the 32-bit capacity cannot hold. The clamped value still fits
  // `needed`, as checked above.
  capacity = std::min<std::uint64_t>(capacity, std::numeric_limits<std::uint32_t>::max());
  auto block = std::make_shared<ByteBlock>(static_cast<std::uint32_t>(capacity));
  if (len_ > 0) std::memcpy(block->data(), block_->data(), len_);
  block_ = std::move(block);
}

void SharedByteBuffer::append(ByteView bytes) {
  // Returning here keeps memcpy away from the null block of an empty buffer.
  if (bytes.empty()) return;
  if (bytes.size() > capacity() - len_) reserve(bytes.size());
  std::memcpy(block_->data() + len_, bytes.data(), bytes.size());
  len_ += static_cast<std::uint32_t>(bytes.size());
}

BytesSlice SharedByteBuffer::slice(std::uint32_t start, std::uint32_t end) const {
  return BytesSlice(block_, start, end);
}

void SharedByteBuffer::truncate_into_fresh_block(std::uint32_t len) {
  fault_unless(len <= len_, "assertion failed: len <= self.len()");
  // Lowering len_ in place would let the next append overwrite bytes that older slices still show,
  // hence the copy.
  auto block = std::make_shared<ByteBlock>(len);
  if (len > 0) std::memcpy(block->data(), block_->data(), len);
  block_ = std::move(block);
  len_ = len;
}

}  // namespace velkor::docengine
