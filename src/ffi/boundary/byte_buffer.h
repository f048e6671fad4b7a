// Library-owned byte buffers of the C interface: allocation, release, growth
// and the invariants checked whenever a buffer comes back from the host.
// Stateless functions, thread-safe; a buffer itself is never shared.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/base/bytes.h"
#include "velkor/velkor.h"

namespace velkor::ffi {

inline constexpr ByteBuffer kEmptyBuffer{0, 0, nullptr};

// A zero-filled buffer of `size` bytes (capacity = len = size). Throws
// InternalFault on a size above 2^63 - 1 or when memory runs out.
ByteBuffer buffer_alloc(std::uint64_t size);

// A copy of `bytes` (capacity = len = size); empty bytes give kEmptyBuffer.
ByteBuffer buffer_from(ByteView bytes);

// The host-lent bytes of ffi_velkor_bind_buffer_from_bytes; throws
// InternalFault on a negative length or a null pointer with a length.
ByteBuffer buffer_from_foreign(ForeignBytes bytes);

// Throws InternalFault naming the broken invariant: a length above the
// capacity, or a null pointer with a non-zero capacity or length.
void check_buffer(const ByteBuffer& buffer);

// The meaningful bytes of a checked buffer.
ByteView buffer_view(const ByteBuffer& buffer);

// Checks the buffer, then releases its allocation.
void buffer_free(ByteBuffer buffer);

// The same contents with room for `additional` more bytes: nothing moves
// when the spare room suffices, otherwise the capacity becomes the largest
// of twice the old one, len + additional, and 8.
ByteBuffer buffer_reserve(ByteBuffer buffer, std::uint64_t additional);

// A buffer the library owns for the length of one call: released on
// destruction unless taken. A malformed buffer is never touched: reading
// it throws, and releasing it is skipped since its allocation is unknown.
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  explicit OwnedBuffer(ByteBuffer buffer) : buffer_(buffer) {}
  OwnedBuffer(OwnedBuffer&& other) noexcept : buffer_(std::exchange(other.buffer_, kEmptyBuffer)) {}
  OwnedBuffer& operator=(OwnedBuffer&& other) noexcept;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer();

  // Throws InternalFault when the buffer breaks an invariant.
  ByteView view() const { return buffer_view(buffer_); }
  ByteBuffer take() { return std::exchange(buffer_, kEmptyBuffer); }
  // Overwrites the bytes before the buffer is released (key material).
  void wipe();

 private:
  ByteBuffer buffer_ = kEmptyBuffer;
};

}  // namespace velkor::ffi
