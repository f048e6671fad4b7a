// Delta run-length columns: Rle over the 128-bit differences between
// neighbours, for integers up to 64 bits. Single-use values.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "docengine/columnar/rle.h"

namespace velkor::docengine {

class DeltaRleEncoder {
 public:
  void push(i128 v) {
    rle_.push(saturating_sub_i128(v, prev_));
    prev_ = v;
  }
  Bytes finish() && { return std::move(rle_).finish(); }

 private:
  RleEncoder<i128> rle_;
  i128 prev_ = 0;
};

// "{v} cannot be safely converted from i128"
ColumnarError i128_conversion_error(i128 v);

// Reads a whole column value by value; a run length that is no valid
// varint ends the column. T is one of u32, i32, u64, i64.
template <typename T>
class DeltaRleDecoder {
 public:
  explicit DeltaRleDecoder(ByteView column) : rle_(column, true) {}

  ColumnarResult<std::optional<T>> next() {
    auto diff = rle_.next();
    if (!diff) return std::unexpected(diff.error());
    if (!*diff) return std::nullopt;
    // Saturates only when the sum overflows.
    i128 sum = 0;
    if (__builtin_add_overflow(sum_, **diff, &sum)) sum = saturating_add_i128(sum_, **diff);
    sum_ = sum;
    if (sum_ < static_cast<i128>(std::numeric_limits<T>::min()) ||
        sum_ > static_cast<i128>(std::numeric_limits<T>::max())) {
      return std::unexpected(i128_conversion_error(sum_));
    }
    return static_cast<T>(sum_);
  }

 private:
  RleDecoder<i128> rle_;
  i128 sum_ = 0;
};

template <typename T>
Bytes encode_delta_rle(const std::vector<T>& values) {
  DeltaRleEncoder e;
  for (const T& v : values) e.push(static_cast<i128>(v));
  return std::move(e).finish();
}

// "The column holds more than {max_values} values"
ColumnarError delta_rle_excess(std::uint64_t max_values);

// Every value of a whole column, which may hold at most `max_values`: a few
// bytes can declare a run of 10^9 values, so the caller states what it expects.
template <typename T>
ColumnarResult<std::vector<T>> decode_delta_rle(ByteView column, std::uint64_t max_values) {
  DeltaRleDecoder<T> d(column);
  std::vector<T> out;
  for (;;) {
    auto v = d.next();
    if (!v) return std::unexpected(v.error());
    if (!*v) return out;
    if (out.size() == max_values) return std::unexpected(delta_rle_excess(max_values));
    out.push_back(**v);
  }
}

}  // namespace velkor::docengine
