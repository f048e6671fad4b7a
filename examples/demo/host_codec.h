// The boundary encoding as a host's own bindings write it: big-endian
// numbers, i32-length strings, one-byte flags; buffers handed to the library
// come from its allocator and results are copied out and freed at once.
// Plain value types; no shared state.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/velkor.h"

namespace demo {

class Encoder {
 public:
  Encoder& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Encoder& flag(bool value) { return u8(value ? 1 : 0); }
  Encoder& u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  Encoder& u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  Encoder& f32(float value) { return u32(std::bit_cast<std::uint32_t>(value)); }
  // Byte by byte: GCC 12 misreads a range insert here at -O2 (-Wstringop-overflow).
  Encoder& raw(std::string_view value) {
    for (const char c : value) bytes_.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  Encoder& raw(const std::vector<std::uint8_t>& value) {
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  Encoder& text(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    return raw(value);
  }
  Encoder& blob(const std::vector<std::uint8_t>& value) {
    u32(static_cast<std::uint32_t>(value.size()));
    return raw(value);
  }

  // The bytes in a library buffer, ready to be passed (the library frees it).
  ByteBuffer buffer() const {
    CallStatus status{};
    return ffi_velkor_bind_buffer_from_bytes(
        ForeignBytes{static_cast<std::int32_t>(bytes_.size()), bytes_.empty() ? nullptr : bytes_.data()}, &status);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A whole top-level string argument: its raw bytes alone.
inline ByteBuffer text_argument(std::string_view text) { return Encoder().raw(text).buffer(); }

class Decoder {
 public:
  explicit Decoder(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint8_t u8() { return at_end(1) ? 0 : bytes_[pos_++]; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }
  std::vector<std::uint8_t> blob() {
    const std::uint32_t length = u32();
    if (at_end(length)) return {};
    std::vector<std::uint8_t> value(bytes_.begin() + static_cast<long>(pos_),
                                    bytes_.begin() + static_cast<long>(pos_ + length));
    pos_ += length;
    return value;
  }
  std::string text() {
    const std::vector<std::uint8_t> bytes = blob();
    return std::string(bytes.begin(), bytes.end());
  }
  // The rest, as text (a whole top-level string result).
  std::string rest() const { return std::string(bytes_.begin() + static_cast<long>(pos_), bytes_.end()); }

 private:
  bool at_end(std::size_t n) const { return bytes_.size() - pos_ < n; }
  std::uint64_t number(int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | u8();
    return value;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Copies a result out and gives the buffer back to the library.
inline std::vector<std::uint8_t> take(ByteBuffer buffer) {
  std::vector<std::uint8_t> bytes;
  if (buffer.len > 0) bytes.assign(buffer.data, buffer.data + buffer.len);
  CallStatus status{};
  ffi_velkor_bind_buffer_free(buffer, &status);
  return bytes;
}

// A failed call's report (the declared error's message, or the failure
// text), and the status made fresh for the next call.
inline std::string failure_text(CallStatus& status) {
  std::vector<std::uint8_t> bytes = take(status.error_buf);
  std::string text;
  if (status.code == 1) {
    Decoder error(std::move(bytes));
    error.u32();
    text = error.text();
  } else {
    text.assign(bytes.begin(), bytes.end());
  }
  status = CallStatus{};
  return text;
}

}  // namespace demo
