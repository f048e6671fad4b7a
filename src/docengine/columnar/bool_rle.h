// Boolean columns as lengths of alternating runs, the first run of false.
// Single-use values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "docengine/columnar/primitives.h"

namespace velkor::docengine {

class BoolRleEncoder {
 public:
  void push(bool v);
  Bytes finish() &&;

 private:
  bool value_ = false;
  std::uint64_t count_ = 0;
  Bytes out_;
};

class BoolRleDecoder {
 public:
  // `bad_length_ends`: a run length that is no valid varint ends the column
  // (counted decodes) instead of failing.
  explicit BoolRleDecoder(ByteView column, bool bad_length_ends = false)
      : in_(column), bad_length_ends_(bad_length_ends) {}

  ColumnarResult<std::optional<bool>> next();
  ByteView remaining() const { return in_; }

 private:
  ByteView in_;
  bool bad_length_ends_;
  bool value_ = true;
  std::uint64_t count_ = 0;
};

Bytes encode_bool_rle(const std::vector<bool>& values);
// Exactly `n` values from `cursor`, which moves past the bytes used.
ColumnarResult<std::vector<bool>> decode_bool_rle_n(ByteView& cursor, std::uint64_t n);

}  // namespace velkor::docengine
