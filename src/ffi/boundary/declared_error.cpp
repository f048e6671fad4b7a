/*
 * Encodes a declared error into one byte run; the length counts the message's bytes, not its
 * characters.
 */
#include "ffi/boundary/declared_error.h"

#include "ffi/boundary/value_codec.h"

namespace velkor::ffi {

Bytes lower_declared_error(std::int32_t wire_value, std::string_view message) {
  BufferWriter out;
  out.u32_be(static_cast<std::uint32_t>(wire_value));
  write_length(out, message.size());
  out.text(message);
  return out.take();
}

}  // namespace velkor::ffi
