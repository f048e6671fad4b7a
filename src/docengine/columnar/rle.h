// Run-length columns: runs of equal values and literal runs, each led by a
// zigzag signed length. Encoders and decoders are single-use values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "docengine/columnar/primitives.h"
#include "platform/codec/leb128.h"

namespace velkor::docengine {

// Run lengths beyond this come only from corrupt or hostile input.
inline constexpr std::uint64_t kMaxRleRun = 1'000'000'000;

// The value forms an Rle column can hold.
template <typename T>
void write_rle_value(Bytes& out, T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    write_u8(out, v);
  } else if constexpr (std::is_same_v<T, i128>) {
    write_i128(out, v);
  } else {
    static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
    write_u64(out, v);
  }
}

template <typename T>
ColumnarResult<T> read_rle_value(ByteView& in) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_u8(in);
  } else if constexpr (std::is_same_v<T, i128>) {
    return read_i128(in);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(in);
  } else {
    static_assert(std::is_same_v<T, std::uint64_t>);
    return read_u64(in);
  }
}

// Writes the signed run length (positive: a run, negative: a literal run).
void write_rle_length(Bytes& out, std::int64_t len);
// The next run length, or none at the end of the column. A length that is
// no valid varint also ends the column when `bad_length_ends` is set, else
// it is a serialize error. 0 and lengths above kMaxRleRun are errors.
ColumnarResult<std::optional<std::int64_t>> read_rle_length(ByteView& in, bool bad_length_ends);
// "The elements of decoder is less than n(5)".
ColumnarError rle_shortage(std::uint64_t n);

template <typename T>
class RleEncoder {
 public:
  void push(T v) {
    switch (state_) {
      case State::Empty:
        last_ = v;
        state_ = State::Single;
        break;
      case State::Single:
        if (v == last_) {
          run_ = 2;
          state_ = State::Run;
        } else {
          literal_.assign(1, last_);
          last_ = v;
          state_ = State::Literal;
        }
        break;
      case State::Literal:
        if (v == last_) {
          write_literal();
          run_ = 2;
          state_ = State::Run;
        } else {
          literal_.push_back(last_);
          last_ = v;
        }
        break;
      case State::Run:
        if (v == last_) {
          ++run_;
        } else {
          write_run();
          last_ = v;
          state_ = State::Single;
        }
        break;
    }
  }

  Bytes finish() && {
    switch (state_) {
      case State::Empty: break;
      case State::Single: literal_.assign(1, last_); write_literal(); break;
      case State::Literal: literal_.push_back(last_); write_literal(); break;
      case State::Run: write_run(); break;
    }
    return std::move(out_);
  }

 private:
  enum class State : std::uint8_t { Empty, Single, Literal, Run };

  void write_run() {
    write_rle_length(out_, static_cast<std::int64_t>(run_));
    write_rle_value(out_, last_);
  }
  void write_literal() {
    write_rle_length(out_, -static_cast<std::int64_t>(literal_.size()));
    for (const T& v : literal_) write_rle_value(out_, v);
    literal_.clear();
  }

  State state_ = State::Empty;
  T last_{};
  std::uint64_t run_ = 0;
  std::vector<T> literal_;
  Bytes out_;
};

template <typename T>
class RleDecoder {
 public:
  explicit RleDecoder(ByteView column, bool bad_length_ends = false) : in_(column), bad_length_ends_(bad_length_ends) {}

  // The next value, or none when the column has ended. Values inside a run,
  // and a literal's one-byte values, take the short road.
  ColumnarResult<std::optional<T>> next() {
    if (left_ != 0) {
      if (repeat_) {
        --left_;
        return value_;
      }
      if (!in_.empty() && (std::is_same_v<T, std::uint8_t> || in_[0] < 0x80)) {
        --left_;
        const std::uint8_t byte = in_[0];
        in_ = in_.subspan(1);
        return one_byte_value(byte);
      }
    }
    return next_from_bytes();
  }

  // The bytes after everything read so far.
  ByteView remaining() const { return in_; }

 private:
  static T one_byte_value(std::uint8_t byte) {
    if constexpr (std::is_same_v<T, i128>) {
      return static_cast<i128>(platform::codec::zigzag_decode(byte));
    } else {
      return static_cast<T>(byte);
    }
  }

  ColumnarResult<std::optional<T>> next_from_bytes() {
    if (left_ == 0) {
      std::int64_t len = 0;
      // Most lengths take one byte: those are read here, the rest (and the
      // zero length, an error) by the full reader.
      if (!in_.empty() && in_[0] != 0 && in_[0] < 0x80) {
        len = platform::codec::zigzag_decode(in_[0]);
        in_ = in_.subspan(1);
      } else {
        auto read = read_rle_length(in_, bad_length_ends_);
        if (!read) return std::unexpected(read.error());
        if (!*read) return std::nullopt;
        len = **read;
      }
      repeat_ = len > 0;
      left_ = repeat_ ? static_cast<std::uint64_t>(len) : static_cast<std::uint64_t>(-len);
      if (repeat_) {
        auto v = read_value();
        if (!v) return std::unexpected(v.error());
        value_ = *v;
      }
    }
    --left_;
    if (repeat_) return value_;
    auto v = read_value();
    if (!v) return std::unexpected(v.error());
    return *v;
  }

  // A varint of one byte is read inline.
  ColumnarResult<T> read_value() {
    if constexpr (!std::is_same_v<T, std::uint8_t>) {
      if (!in_.empty() && in_[0] < 0x80) {
        const std::uint8_t byte = in_[0];
        in_ = in_.subspan(1);
        return one_byte_value(byte);
      }
    }
    return read_rle_value<T>(in_);
  }

  ByteView in_;
  bool bad_length_ends_;
  bool repeat_ = false;
  std::uint64_t left_ = 0;
  T value_{};
};

template <typename T>
Bytes encode_rle(const std::vector<T>& values) {
  RleEncoder<T> e;
  for (const T& v : values) e.push(v);
  return std::move(e).finish();
}

// Exactly `n` values from a standalone column at `cursor`; the cursor moves
// to the first byte the values did not use. Memory grows only as values arrive.
template <typename T>
ColumnarResult<std::vector<T>> decode_rle_n(ByteView& cursor, std::uint64_t n) {
  RleDecoder<T> d(cursor, true);
  std::vector<T> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto v = d.next();
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(rle_shortage(n));
    out.push_back(**v);
  }
  cursor = d.remaining();
  return out;
}

}  // namespace velkor::docengine
