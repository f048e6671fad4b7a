/*
 * Reads a boundary value piece by piece through one forward cursor, so calls must follow the order
 * in which the fields were written. Each read first checks the bytes left, and one that runs short
 * returns a LiftError before the cursor moves. read_length builds on read_u32 and adds a sign
 * check.
 */
#include "ffi/boundary/buffer_reader.h"

#include <fmt/format.h>

namespace velkor::ffi {

std::expected<void, LiftError> BufferReader::check_remaining(std::size_t needed) const {
  if (remaining() < needed) {
    return std::unexpected(
        LiftError{fmt::format("not enough bytes remaining in buffer ({} < {})", remaining(), needed), {}});
  }
  return {};
}

std::expected<std::uint8_t, LiftError> BufferReader::read_u8() {
  if (auto ok = check_remaining(1); !ok) return std::unexpected(ok.error());
  // The dereference relies on the check above having proved that the byte is there.
  return *reader_.u8();
}

std::expected<std::uint16_t, LiftError> BufferReader::read_u16() {
  if (auto ok = check_remaining(2); !ok) return std::unexpected(ok.error());
  return *reader_.u16_be();
}

std::expected<std::uint32_t, LiftError> BufferReader::read_u32() {
  if (auto ok = check_remaining(4); !ok) return std::unexpected(ok.error());
  return *reader_.u32_be();
}

std::expected<std::uint64_t, LiftError> BufferReader::read_u64() {
  if (auto ok = check_remaining(8); !ok) return std::unexpected(ok.error());
  return *reader_.u64_be();
}

std::expected<std::size_t, LiftError> BufferReader::read_length() {
  auto raw = read_u32();
  if (!raw) return std::unexpected(raw.error());
  // 0x7FFFFFFF is the largest length accepted; 0xFFFFFFFF turns into -1 and is refused, with its
  // four bytes already consumed.
  if (static_cast<std::int32_t>(*raw) < 0) {
    return std::unexpected(LiftError{"out of range integral type conversion attempted", {}});
  }
  return static_cast<std::size_t>(*raw);
}

std::expected<ByteView, LiftError> BufferReader::read_view(std::size_t n) {
  if (auto ok = check_remaining(n); !ok) return std::unexpected(ok.error());
  return *reader_.bytes(n);
}

}  // namespace velkor::ffi
