#include <algorithm>

#include "docengine/version/version_vector.h"
#include "platform/codec/leb128.h"

namespace velkor::docengine {
namespace {

namespace codec = platform::codec;

// A forged count reserves no more than this up front.
constexpr std::uint64_t kMaxEntriesReserve = 65536;

}  // namespace

Bytes VersionVector::encode() const {
  Bytes out;
  codec::write_uleb128(out, map_.size());
  for (const auto& [peer, end] : map_) {
    codec::write_uleb128(out, peer);
    codec::write_uleb128(out, codec::zigzag_encode(end));
  }
  return out;
}

std::expected<VersionVector, SorvError> VersionVector::decode(ByteView bytes) {
  const auto fail = [] { return std::unexpected(SorvError(SorvError::Kind::DecodeVersionVectorError)); };
  auto count = codec::read_uleb128_u64(bytes);
  if (!count) return fail();
  VersionVector vv;
  vv.map_.reserve(static_cast<std::size_t>(std::min(*count, kMaxEntriesReserve)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto peer = codec::read_uleb128_u64(bytes);
    if (!peer) return fail();
    // At most five bytes, the fifth at most 15: exactly the 32-bit zigzag range.
    auto counter = codec::read_uleb128_u32(bytes);
    if (!counter) return fail();
    vv.map_[*peer] = static_cast<Counter>(codec::zigzag_decode(*counter));
  }
  return vv;
}

}  // namespace velkor::docengine
