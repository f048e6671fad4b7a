/*
 * Holds the non-template parts of the boundary encoding, which the Codec templates and lift_whole
 * call. Readers take bytes from the cursor and return bad host input as a LiftError, while
 * write_length throws, since an oversized value arises when lowering, not from host bytes.
 */
#include "ffi/boundary/value_codec.h"

#include <fmt/format.h>

#include <limits>

#include "platform/text/utf8_fault.h"
#include "platform/base/internal_fault.h"

namespace velkor::ffi {

void write_length(BufferWriter& out, std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw InternalFault(fmt::format("length {} does not fit the i32 length of a boundary value", n));
  }
  out.u32_be(static_cast<std::uint32_t>(n));
}

LiftError junk_error(std::size_t leftover) {
  return {fmt::format("junk data left in buffer after lifting (count: {})", leftover), {}};
}

// The value is the raw wire number, not the index: with a count of 3, Codec accepts 1 to 3 and
// reports 0 or 4 unchanged.
LiftError enum_error(std::string_view name, std::int32_t value) {
  return {fmt::format("Invalid {} enum value: {}", name, value), {}};
}

std::expected<bool, LiftError> read_bool(BufferReader& in) {
  auto byte = in.read_u8();
  if (!byte) return std::unexpected(byte.error());
  // Bytes 2 to 255 fail rather than count as true.
  if (*byte > 1) return std::unexpected(LiftError{"unexpected byte for Boolean", {}});
  return *byte == 1;
}

// Takes no length prefix, so it serves both whole-buffer strings and the body read_string has cut
// out.
std::expected<std::string, LiftError> lift_text(ByteView bytes) {
  if (auto fault = platform::text::find_utf8_fault(bytes)) {
    return std::unexpected(LiftError{.reason = fault->description(), .declared = {}, .invalid_utf8 = true});
  }
  return std::string(as_text(bytes));
}

std::expected<std::string, LiftError> read_string(BufferReader& in) {
  auto length = in.read_length();
  if (!length) return std::unexpected(length.error());
  auto body = in.read_view(*length);
  if (!body) return std::unexpected(body.error());
  return lift_text(*body);
}

std::expected<Bytes, LiftError> read_bytes(BufferReader& in) {
  auto count = in.read_length();
  if (!count) return std::unexpected(count.error());
  // Read one byte at a time in principle: a short buffer runs dry with
  // nothing left and one byte wanted.
  if (*count > in.remaining()) {
    return std::unexpected(LiftError{"not enough bytes remaining in buffer (0 < 1)", {}});
  }
  // The check above makes this unchecked dereference valid, and keeps an oversized count from
  // causing a large allocation.
  ByteView body = *in.read_view(*count);
  return Bytes(body.begin(), body.end());
}

}  // namespace velkor::ffi
