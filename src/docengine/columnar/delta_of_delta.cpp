/*
 * Packs a list of integers by writing how much each step differs from the step before, so evenly
 * spaced values cost one bit each. The column is a tagged optional first value, a byte telling how
 * many bits of the last byte are used, and then the bit stream, highest bit first. Encoder and
 * decoder keep the same previous value and previous delta, and both walk one code table, so its
 * order is part of the format.
 */
#include "docengine/columnar/delta_of_delta.h"

#include <fmt/format.h>

#include "platform/base/arith.h"

namespace velkor::docengine {
namespace {

// One code covers min to max; adding the bias makes the payload start at zero. A difference of -5
// in the first code is the prefix 10 and then -5 + 63 = 58 in seven bits.
struct Code {
  std::uint64_t prefix;
  unsigned prefix_bits;
  unsigned payload_bits;
  std::int64_t bias;
  std::int64_t min;
  std::int64_t max;
};

// The value-carrying codes by prefix length; "0" alone means a zero.
constexpr Code kCodes[] = {
    {0b10, 2, 7, 63, -63, 64},
    {0b110, 3, 9, 255, -255, 256},
    {0b1110, 4, 12, 2047, -2047, 2048},
    {0b11110, 5, 21, 1048575, -1048575, 1048576},
};

}  // namespace

void DeltaOfDeltaEncoder::write_bits(std::uint64_t bits, unsigned count) {
  // Stray high bits would spill into neighbouring codes. A count of 64 needs no mask, and shifting
  // by 64 would be undefined.
  if (count < 64) bits &= (std::uint64_t{1} << count) - 1;
  if (used_in_last_ == 64) {
    words_.push_back(0);
    used_in_last_ = 0;
  }
  const unsigned free = 64 - used_in_last_;
  if (count <= free) {
    // With a count of zero on a fresh word the shift would be by 64, which is undefined.
    if (count > 0) words_.back() |= bits << (free - count);
    used_in_last_ += count;
    return;
  }
  // The value straddles two words: with 60 bits used and 7 to write, the upper 4 finish this word
  // and the lower 3 go to the top of the next.
  const unsigned rest = count - free;
  words_.back() |= bits >> rest;
  words_.push_back(bits << (64 - rest));
  used_in_last_ = rest;
}

void DeltaOfDeltaEncoder::push(std::int64_t v) {
  if (!head_) {
    head_ = v;
    prev_ = v;
    // A zero delta makes the second value's code carry its whole step: 10, 12, 14 keeps 10 as the
    // head, then codes 2 and 0.
    prev_delta_ = 0;
    return;
  }
  const std::int64_t delta = wrapping_sub(v, prev_);
  const std::int64_t dd = wrapping_sub(delta, prev_delta_);
  prev_ = v;
  prev_delta_ = delta;
  if (dd == 0) {
    write_bits(0, 1);
    return;
  }
  // The narrowest range comes first, so the first match is the shortest code.
  for (const Code& code : kCodes) {
    if (dd >= code.min && dd <= code.max) {
      write_bits(code.prefix, code.prefix_bits);
      write_bits(static_cast<std::uint64_t>(dd + code.bias), code.payload_bits);
      return;
    }
  }
  // Five ones announce the raw 64-bit difference, for 69 bits in total.
  write_bits(0b11111, 5);
  write_bits(static_cast<std::uint64_t>(dd), 64);
}

Bytes DeltaOfDeltaEncoder::finish() && {
  Bytes out;
  if (head_) {
    out.push_back(1);
    write_i64(out, *head_);
  } else {
    out.push_back(0);
  }
  if (words_.empty()) {
    out.push_back(0);
    return out;
  }
  // A full last byte is recorded as 8, since 0 is written only for an empty stream.
  out.push_back(static_cast<std::uint8_t>(used_in_last_ % 8 == 0 ? 8 : used_in_last_ % 8));
  for (std::size_t i = 0; i < words_.size(); ++i) {
    // Words before the last are full; the last gives only the bytes it touched. With 13 bits used
    // that is 2 bytes, and the count above is 5.
    const unsigned bytes = i + 1 < words_.size() ? 8 : (used_in_last_ + 7) / 8;
    for (unsigned b = 0; b < bytes; ++b) out.push_back(static_cast<std::uint8_t>(words_[i] >> (56 - 8 * b)));
  }
  return out;
}

Bytes encode_delta_of_delta(const std::vector<std::int64_t>& values) {
  DeltaOfDeltaEncoder e;
  for (std::int64_t v : values) e.push(v);
  return std::move(e).finish();
}

ColumnarResult<DeltaOfDeltaDecoder> DeltaOfDeltaDecoder::make(ByteView in) {
  auto tag = read_u8(in);
  if (!tag) return std::unexpected(tag.error());
  std::optional<std::int64_t> head;
  if (*tag > 1) return std::unexpected(ColumnarError::serialize(SerializeErrorKind::BadOptionTag));
  if (*tag == 1) {
    auto v = read_i64(in);
    if (!v) return std::unexpected(v.error());
    head = *v;
  }
  // The bit-count byte is required even when no bits follow; an empty column is two zero bytes.
  if (in.empty()) return std::unexpected(ColumnarError::rle_decode("Invalid DeltaOfDelta input"));
  const std::uint8_t last_bits = in[0];
  return DeltaOfDeltaDecoder(head, in.subspan(1), last_bits);
}

DeltaOfDeltaDecoder::DeltaOfDeltaDecoder(std::optional<std::int64_t> head, ByteView stream, std::uint8_t last_bits)
    : head_(head), stream_(stream) {
  // The last byte holds `last_bits` bits; never more than it has.
  total_bits_ = stream.empty() ? 0 : 8 * (stream.size() - 1) + std::min<std::uint8_t>(last_bits, 8);
}

std::optional<std::uint64_t> DeltaOfDeltaDecoder::read_bits(unsigned count) {
  // bit_pos_ never passes total_bits_, so the unsigned difference cannot wrap. A failed read takes
  // no bits.
  if (total_bits_ - bit_pos_ < count) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < count; ++i, ++bit_pos_) {
    const std::uint8_t byte = stream_[static_cast<std::size_t>(bit_pos_ / 8)];
    v = (v << 1) | ((byte >> (7 - bit_pos_ % 8)) & 1u);
  }
  return v;
}

ColumnarResult<std::int64_t> DeltaOfDeltaDecoder::next(std::uint64_t n) {
  // The head is handed out once and then cleared, so later calls go to the bit stream. Here n only
  // serves the error text.
  if (head_) {
    prev_ = *head_;
    prev_delta_ = 0;
    head_.reset();
    return prev_;
  }
  const auto first = read_bits(1);
  if (!first) return std::unexpected(ColumnarError::rle_decode(fmt::format("The elements of decoder is less than n ({})", n)));
  const auto inside = [] { return ColumnarError::rle_decode("DeltaOfDelta bit stream ends inside a value"); };
  std::int64_t dd = 0;
  if (*first == 1) {
    std::optional<std::int64_t> found;
    // Each further 1 bit moves on to the next table entry and a 0 selects the current one, so 110
    // picks the second. Running out of entries means the five-ones escape.
    for (const Code& code : kCodes) {
      const auto bit = read_bits(1);
      if (!bit) return std::unexpected(inside());
      if (*bit == 0) {
        const auto payload = read_bits(code.payload_bits);
        if (!payload) return std::unexpected(inside());
        found = static_cast<std::int64_t>(*payload) - code.bias;
        break;
      }
    }
    if (!found) {
      const auto payload = read_bits(64);
      if (!payload) return std::unexpected(inside());
      found = static_cast<std::int64_t>(*payload);
    }
    dd = *found;
  }
  // The delta must be updated before the value, because the value moves by the new delta.
  prev_delta_ = wrapping_add(prev_delta_, dd);
  prev_ = wrapping_add(prev_, prev_delta_);
  return prev_;
}

ByteView DeltaOfDeltaDecoder::remaining() const {
  // A partly read byte counts as used: after 13 bits, two bytes are skipped.
  return stream_.subspan(static_cast<std::size_t>((bit_pos_ + 7) / 8));
}

}  // namespace velkor::docengine
