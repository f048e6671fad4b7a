/*
 * Stores bools as varint run lengths alone, since the values alternate from one run to the next.
 * The encoder counts equal values and writes the count when the value changes; the decoder flips
 * its value before each length, starting from true so that the first run is false. The list true,
 * true, false is written as 0, 2, 1.
 */
#include "docengine/columnar/bool_rle.h"

#include <fmt/format.h>

#include "docengine/columnar/rle.h"

namespace velkor::docengine {

void BoolRleEncoder::push(bool v) {
  if (v == value_) {
    ++count_;
    return;
  }
  write_u64(out_, count_);
  value_ = v;
  count_ = 1;
}

Bytes BoolRleEncoder::finish() && {
  // The count is zero only when nothing was pushed, so an empty column takes no bytes.
  if (count_ > 0) write_u64(out_, count_);
  return std::move(out_);
}

ColumnarResult<std::optional<bool>> BoolRleDecoder::next() {
  // A zero length still flips the value, which is how a column starting with true gets past its
  // empty first run.
  while (count_ == 0) {
    if (in_.empty()) return std::nullopt;
    auto len = read_u64(in_);
    if (!len) {
      if (bad_length_ends_) return std::nullopt;
      return std::unexpected(len.error());
    }
    if (*len > kMaxRleRun) {
      return std::unexpected(ColumnarError::rle_decode(fmt::format("decode Rle count is too large : {}", *len)));
    }
    value_ = !value_;
    count_ = *len;
  }
  --count_;
  return value_;
}

Bytes encode_bool_rle(const std::vector<bool>& values) {
  BoolRleEncoder e;
  for (bool v : values) e.push(v);
  return std::move(e).finish();
}

ColumnarResult<std::vector<bool>> decode_bool_rle_n(ByteView& cursor, std::uint64_t n) {
  BoolRleDecoder d(cursor, true);
  std::vector<bool> out;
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
