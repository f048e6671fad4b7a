/*
 * Hashes bytes by loading them into two seeded 64-bit words and multiplying these together; inputs
 * over 16 bytes are first absorbed in 16-byte blocks.
 */
#include "docengine/common/fx_hash.h"

namespace velkor::docengine {
namespace {

constexpr std::uint64_t kP0 = 0x243F'6A88'85A3'08D3ull;
constexpr std::uint64_t kP1 = 0x1319'8A2E'0370'7344ull;
constexpr std::uint64_t kP2 = 0xA409'3822'299F'31D0ull;

__extension__ typedef unsigned __int128 U128;

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  // Folding the high half of the product into the low half lets high input bits reach the low
  // result bits.
  U128 product = static_cast<U128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t read_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t byte_hash(ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t s0 = kP0;
  std::uint64_t s1 = kP1;
  if (n <= 16) {
    if (n >= 8) {
      // The two reads may overlap, which covers every length without a tail loop: 10 bytes are
      // read as 0-7 and 2-9.
      s0 ^= read_le(p, 8);
      s1 ^= read_le(p + n - 8, 8);
    } else if (n >= 4) {
      s0 ^= read_le(p, 4);
      s1 ^= read_le(p + n - 4, 4);
    } else if (n > 0) {
      s0 ^= p[0];
      s1 ^= (static_cast<std::uint64_t>(p[n - 1]) << 8) | p[n / 2];
    }
  } else {
    // Stops short of the last 16 bytes, which are read separately: for 20 bytes, one block, then
    // bytes 4-19.
    for (std::size_t o = 0; o < n - 16; o += 16) {
      std::uint64_t t = mix(s0 ^ read_le(p + o, 8), kP2 ^ read_le(p + o + 8, 8));
      s0 = s1;
      s1 = t;
    }
    s0 ^= read_le(p + n - 16, 8);
    s1 ^= read_le(p + n - 8, 8);
  }
  return mix(s0, s1) ^ n;
}

}  // namespace velkor::docengine
