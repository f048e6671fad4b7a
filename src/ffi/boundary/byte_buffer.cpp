/*
 * Allocates, checks, grows and releases the buffers that cross the C interface, using the C heap
 * throughout so that realloc and free match every allocation. Capacity 0 means that nothing is
 * owned, and the functions rely on this when they release or grow. Functions that take a buffer
 * back run check_buffer first, while OwnedBuffer tests the same rules without throwing where it
 * wipes or destroys.
 */
#include "ffi/boundary/byte_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/base/internal_fault.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::ffi {

namespace {

constexpr std::uint64_t kMaxCapacity = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kMinGrownCapacity = 8;

[[noreturn]] void capacity_overflow() { throw InternalFault("capacity overflow"); }

[[noreturn]] void out_of_memory(std::uint64_t size) {
  throw InternalFault(fmt::format("memory allocation of {} bytes failed", size));
}

}  // namespace

ByteBuffer buffer_alloc(std::uint64_t size) {
  if (size > kMaxCapacity) capacity_overflow();
  if (size == 0) return kEmptyBuffer;
  auto* data = static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (data == nullptr) out_of_memory(size);
  return {size, size, data};
}

ByteBuffer buffer_from(ByteView bytes) {
  // malloc(0) may return null, which would be mistaken for running out of memory.
  if (bytes.empty()) return kEmptyBuffer;
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) out_of_memory(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return {bytes.size(), bytes.size(), data};
}

ByteBuffer buffer_from_foreign(ForeignBytes bytes) {
  if (bytes.data == nullptr) {
    if (bytes.len != 0) throw InternalFault("null ForeignBytes had non-zero length");
    return kEmptyBuffer;
  }
  if (bytes.len < 0) throw InternalFault(fmt::format("bytes length negative or overflowed: {}", bytes.len));
  // The bytes are copied, so the result does not depend on the host's memory; a non-null pointer
  // with length 0 gives the empty buffer.
  return buffer_from(ByteView(bytes.data, static_cast<std::size_t>(bytes.len)));
}

void check_buffer(const ByteBuffer& buffer) {
  if (buffer.data == nullptr) {
    if (buffer.capacity != 0) throw InternalFault("null ByteBuffer with non-zero capacity");
    if (buffer.len != 0) throw InternalFault("null ByteBuffer with non-zero length");
    return;
  }
  if (buffer.len > buffer.capacity) {
    throw InternalFault(
        fmt::format("ByteBuffer length exceeds capacity ({} > {})", buffer.len, buffer.capacity));
  }
}

ByteView buffer_view(const ByteBuffer& buffer) {
  check_buffer(buffer);
  if (buffer.len == 0) return {};
  return {buffer.data, static_cast<std::size_t>(buffer.len)};
}

void buffer_free(ByteBuffer buffer) {
  check_buffer(buffer);
  // A capacity-0 buffer owns nothing, whatever its pointer.
  if (buffer.capacity > 0) std::free(buffer.data);
}

ByteBuffer buffer_reserve(ByteBuffer buffer, std::uint64_t additional) {
  check_buffer(buffer);
  // check_buffer has proved len <= capacity, so this subtraction cannot wrap.
  if (buffer.capacity - buffer.len >= additional) return buffer;
  if (additional > kMaxCapacity - buffer.len) capacity_overflow();
  const std::uint64_t required = buffer.len + additional;
  // Doubling above half the limit is replaced by a value just over it, which the check below
  // refuses. Capacity 10 with 9 bytes used and 4 more wanted needs 13 and grows to 20; an empty
  // buffer wanting 3 gets 8.
  const std::uint64_t doubled = buffer.capacity > kMaxCapacity / 2 ? kMaxCapacity + 1 : buffer.capacity * 2;
  const std::uint64_t capacity = std::max({doubled, required, kMinGrownCapacity});
  if (capacity > kMaxCapacity) capacity_overflow();
  // A capacity-0 buffer may hold a pointer that was never allocated, so realloc gets null and acts
  // as malloc.
  void* old = buffer.capacity > 0 ? buffer.data : nullptr;
  auto* data = static_cast<std::uint8_t*>(std::realloc(old, capacity));
  if (data == nullptr) out_of_memory(capacity);
  return {capacity, buffer.len, data};
}

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& other) noexcept {
  if (this != &other) {
    // The old buffer moves into a temporary whose destructor releases it at the end of this block,
    // and the source is left empty.
    OwnedBuffer released(std::exchange(buffer_, std::exchange(other.buffer_, kEmptyBuffer)));
  }
  return *this;
}

void OwnedBuffer::wipe() {
  // A malformed buffer is skipped silently, because Arg calls this from its destructor, where a
  // throw would end the process.
  if (buffer_.data != nullptr && buffer_.len > 0 && buffer_.len <= buffer_.capacity) {
    platform::crypto::wipe({buffer_.data, static_cast<std::size_t>(buffer_.len)});
  }
}

OwnedBuffer::~OwnedBuffer() {
  // Repeats the rules of check_buffer as a plain test, since a destructor must not throw.
  const bool well_formed = buffer_.data == nullptr ? buffer_.capacity == 0 && buffer_.len == 0
                                                   : buffer_.len <= buffer_.capacity;
  if (well_formed && buffer_.capacity > 0) std::free(buffer_.data);
}

}  // namespace velkor::ffi
