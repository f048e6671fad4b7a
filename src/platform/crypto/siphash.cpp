#include <bit>

#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"

namespace velkor::platform::crypto {

namespace {

std::uint64_t load_le64(const std::uint8_t* p, std::size_t n = 8) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
  return value;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per word: the 1 of SipHash-1-3.
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace

// Written out rather than taken from OpenSSL: the engine hashes many short
// ids, and the MAC object set-up would cost more than the hash itself.
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, ByteView data) {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.absorb(load_le64(data.data() + i));
  const std::uint64_t tail = full < data.size() ? load_le64(data.data() + full, data.size() - full) : 0;
  s.absorb(tail | (static_cast<std::uint64_t>(data.size() & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t process_keyed_hash(ByteView data) {
  static const std::array<std::uint8_t, 16> key = [] {
    std::array<std::uint8_t, 16> drawn{};
    random_bytes(drawn);
    return drawn;
  }();
  return siphash13(key, data);
}

}  // namespace velkor::platform::crypto
