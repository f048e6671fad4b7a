// Fixed-width integer reading and writing in little- and big-endian order.
// ByteReader reads from a borrowed span and reports running out cleanly.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/codec/codec_error.h"

namespace velkor::platform::codec {

// Appends to a buffer it owns. The writing methods return the writer, so calls chain and the bytes
// land in call order, with no lengths or separators added.
class ByteWriter {
 public:
  ByteWriter() = default;
  // Writing continues after the bytes already in `initial`.
  explicit ByteWriter(Bytes initial) : out_(std::move(initial)) {}

  ByteWriter& u8(std::uint8_t v) { out_.push_back(v); return *this; }
  ByteWriter& u16_le(std::uint16_t v) { return le(v, 2); }
  ByteWriter& u32_le(std::uint32_t v) { return le(v, 4); }
  ByteWriter& u64_le(std::uint64_t v) { return le(v, 8); }
  ByteWriter& u16_be(std::uint16_t v) { return be(v, 2); }
  ByteWriter& u32_be(std::uint32_t v) { return be(v, 4); }
  ByteWriter& u64_be(std::uint64_t v) { return be(v, 8); }
  ByteWriter& bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); return *this; }
  ByteWriter& text(std::string_view v) { return bytes(as_bytes(v)); }

  const Bytes& view() const { return out_; }
  // Moves the buffer out, so call it last: the writer's contents are not to be relied on
  // afterwards.
  Bytes take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  // Low byte first: 0x1234 with n = 2 appends 0x34, then 0x12.
  ByteWriter& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Counts down so the high byte goes first: 0x1234 with n = 2 appends 0x12, then 0x34.
  ByteWriter& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes out_;
};

// `input_` is both the unread rest and the cursor: a successful read cuts bytes off its front, a
// failed one leaves it unchanged. The bytes are not owned, so the reader and the views it hands
// out must not outlive the input.
class ByteReader {
 public:
  explicit ByteReader(ByteView input) : input_(input) {}

  std::expected<std::uint8_t, CodecError> u8() { return fixed<std::uint8_t>(1, false); }
  std::expected<std::uint16_t, CodecError> u16_le() { return fixed<std::uint16_t>(2, false); }
  std::expected<std::uint32_t, CodecError> u32_le() { return fixed<std::uint32_t>(4, false); }
  std::expected<std::uint64_t, CodecError> u64_le() { return fixed<std::uint64_t>(8, false); }
  std::expected<std::uint16_t, CodecError> u16_be() { return fixed<std::uint16_t>(2, true); }
  std::expected<std::uint32_t, CodecError> u32_be() { return fixed<std::uint32_t>(4, true); }
  std::expected<std::uint64_t, CodecError> u64_be() { return fixed<std::uint64_t>(8, true); }

  // Borrows `n` bytes from the input.
  std::expected<ByteView, CodecError> bytes(std::size_t n) {
    // Asking for 0 bytes succeeds with an empty view, even at the end.
    if (n > input_.size()) return std::unexpected(end_error(n));
    ByteView out = input_.first(n);
    input_ = input_.subspan(n);
    return out;
  }

  ByteView remaining() const { return input_; }
  std::size_t remaining_size() const { return input_.size(); }
  bool at_end() const { return input_.empty(); }
  // Gives the varint readers of leb128.h access to the cursor.
  ByteView& cursor() { return input_; }

 private:
  // `n` is the byte width of T. The length is checked before any byte is read, so a short input is
  // never partly consumed. The bytes 0x12 0x34 give 0x1234 big-endian and 0x3412 little-endian.
  template <typename T>
  std::expected<T, CodecError> fixed(std::size_t n, bool big_endian) {
    if (n > input_.size()) return std::unexpected(end_error(n));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t shift = big_endian ? 8 * (n - 1 - i) : 8 * i;
      v |= static_cast<std::uint64_t>(input_[i]) << shift;
    }
    input_ = input_.subspan(n);
    return static_cast<T>(v);
  }
  CodecError end_error(std::size_t wanted) const;
  ByteView input_;
};

}  // namespace velkor::platform::codec
