// A reading cursor over the bytes of one boundary value: big-endian
// numbers and raw byte runs, each read guarded by the remaining-bytes check
// whose text the host sees. Not thread-safe; one reader per lift.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "ffi/boundary/lift_error.h"
#include "platform/base/bytes.h"
#include "platform/codec/byte_io.h"

namespace velkor::ffi {

class BufferReader {
 public:
  explicit BufferReader(ByteView bytes) : reader_(bytes) {}

  std::size_t remaining() const { return reader_.remaining_size(); }

  // "not enough bytes remaining in buffer (R < N)" when fewer than `needed`
  // bytes are left.
  std::expected<void, LiftError> check_remaining(std::size_t needed) const;

  std::expected<std::uint8_t, LiftError> read_u8();
  std::expected<std::uint16_t, LiftError> read_u16();
  std::expected<std::uint32_t, LiftError> read_u32();
  std::expected<std::uint64_t, LiftError> read_u64();

  // A length or count: an i32 that must not be negative.
  std::expected<std::size_t, LiftError> read_length();

  // Borrows the next `n` bytes.
  std::expected<ByteView, LiftError> read_view(std::size_t n);

 private:
  platform::codec::ByteReader reader_;
};

}  // namespace velkor::ffi
