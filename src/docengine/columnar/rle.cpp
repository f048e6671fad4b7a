/*
 * Writes and checks the signed length that leads each run: 5 announces one value repeated five
 * times, -3 announces three separate values.
 */
#include "docengine/columnar/rle.h"

#include <fmt/format.h>

namespace velkor::docengine {

void write_rle_length(Bytes& out, std::int64_t len) { write_i64(out, len); }

ColumnarResult<std::optional<std::int64_t>> read_rle_length(ByteView& in, bool bad_length_ends) {
  if (in.empty()) return std::nullopt;
  auto len = read_i64(in);
  if (!len) {
    if (bad_length_ends) return std::nullopt;
    return std::unexpected(len.error());
  }
  if (*len == 0) return std::unexpected(ColumnarError::rle_decode("Invalid count"));
  // Negated as unsigned so that the smallest int64 gives 2^63 instead of overflowing. The limit
  // below then rejects it, which lets the decoder negate the returned length without overflow.
  const std::uint64_t magnitude =
      *len < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(*len) : static_cast<std::uint64_t>(*len);
  if (magnitude > kMaxRleRun) {
    return std::unexpected(ColumnarError::rle_decode(fmt::format("decode Rle count is too large : {}", *len)));
  }
  return *len;
}

ColumnarError rle_shortage(std::uint64_t n) {
  return ColumnarError::rle_decode(fmt::format("The elements of decoder is less than n({})", n));
}

}  // namespace velkor::docengine
