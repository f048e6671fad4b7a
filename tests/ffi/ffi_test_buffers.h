// Helpers of the C-interface tests: buffers from byte lists and back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ffi/boundary/byte_buffer.h"
#include "platform/base/bytes.h"

namespace velkor::ffi::testing {

inline ByteBuffer make_buffer(std::initializer_list<std::uint8_t> bytes) {
  return buffer_from(Bytes(bytes));
}

inline ByteBuffer make_buffer(const Bytes& bytes) { return buffer_from(bytes); }

inline ByteBuffer text_buffer(std::string_view text) { return buffer_from(as_bytes(text)); }

// Copies the buffer's bytes out and frees it.
inline Bytes take_bytes(ByteBuffer buffer) {
  ByteView view = buffer_view(buffer);
  Bytes out(view.begin(), view.end());
  buffer_free(buffer);
  return out;
}

inline std::string take_text(ByteBuffer buffer) {
  Bytes bytes = take_bytes(buffer);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace velkor::ffi::testing
