/*
 * Computes xxHash values in one-shot calls, and a CRC-32 through zlib that can be continued across
 * buffers.
 */
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "platform/crypto/hash.h"

namespace velkor::platform::crypto {

std::uint32_t xxhash32(ByteView data, std::uint32_t seed) {
  return XXH32(data.empty() ? nullptr : data.data(), data.size(), seed);
}

std::uint64_t xxh3_64(ByteView data) { return XXH3_64bits(data.empty() ? nullptr : data.data(), data.size()); }

std::uint32_t crc32(ByteView data, std::uint32_t previous) {
  // zlib takes a 32-bit length, so larger inputs go in chunks.
  constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();
  // Passing an earlier result as `previous` continues that checksum: crc32(b, crc32(a, 0)) is the
  // CRC of a followed by b. Empty data returns `previous` unchanged.
  uLong crc = previous;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t take = std::min(kChunk, data.size() - offset);
    crc = ::crc32(crc, data.data() + offset, static_cast<uInt>(take));
    offset += take;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace velkor::platform::crypto
