// Delta-of-delta columns: the first value, then the second differences as
// bit-packed variable-length codes. Single-use values.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/primitives.h"

namespace velkor::docengine {

// Differences are taken in wrapping 64-bit arithmetic, which the decoder
// undoes exactly, so every list of i64 values can be written.
class DeltaOfDeltaEncoder {
 public:
  void push(std::int64_t v);
  Bytes finish() &&;

 private:
  void write_bits(std::uint64_t bits, unsigned count);

  std::optional<std::int64_t> head_;
  std::int64_t prev_ = 0;
  std::int64_t prev_delta_ = 0;
  std::vector<std::uint64_t> words_;
  unsigned used_in_last_ = 64;  // a new word starts on the next write
};

class DeltaOfDeltaDecoder {
 public:
  // `new`: `in` is the column and whatever follows it in the buffer.
  static ColumnarResult<DeltaOfDeltaDecoder> make(ByteView in);

  // The next `n` values; a value outside T's range is a conversion error.
  template <typename T>
  ColumnarResult<std::vector<T>> decode_n(std::uint64_t n) {
    std::vector<T> out;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto v = next(n);
      if (!v) return std::unexpected(v.error());
      if (*v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          static_cast<i128>(*v) > static_cast<i128>(std::numeric_limits<T>::max())) {
        return std::unexpected(i128_conversion_error(*v));
      }
      out.push_back(static_cast<T>(*v));
    }
    return out;
  }

  // The bytes after the last byte a bit was taken from.
  ByteView remaining() const;

 private:
  DeltaOfDeltaDecoder(std::optional<std::int64_t> head, ByteView stream, std::uint8_t last_bits);
  ColumnarResult<std::int64_t> next(std::uint64_t n);
  std::optional<std::uint64_t> read_bits(unsigned count);

  std::optional<std::int64_t> head_;
  ByteView stream_;
  std::uint64_t total_bits_;
  std::uint64_t bit_pos_ = 0;
  std::int64_t prev_ = 0;
  std::int64_t prev_delta_ = 0;
};

Bytes encode_delta_of_delta(const std::vector<std::int64_t>& values);

}  // namespace velkor::docengine
