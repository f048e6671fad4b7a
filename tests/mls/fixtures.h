// Shared test values for the MLS identity tests: RFC 8032 keys, the
// small-order forgery that ordinary Ed25519 verification accepts, helpers.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mls/identity_keys.h"
#include "platform/codec/hex.h"
#include "platform/json/reader.h"

namespace velkor::mls::testing {

inline Bytes hex(std::string_view text) {
  auto bytes = platform::codec::hex_decode(text);
  if (!bytes) throw std::runtime_error("bad hex in test");
  return *bytes;
}

template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// RFC 8032 section 7.1, TEST 1 and TEST 2.
inline constexpr std::string_view kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// The address of kPublic1, computed independently (SHA-256, then bech32m).
inline constexpr std::string_view kAddress1 = "vel1qysluvwl5922yctzd0u9gpr06gn3k7ldfvs0xn4g";

// The neutral element as a public key: with R also the neutral element and
// s = 0, [s]B = R + [k]A holds for every message, so the cofactorless
// equation accepts this "signature" by nobody.
inline constexpr std::string_view kIdentityPoint = "0100000000000000000000000000000000000000000000000000000000000000";
inline Bytes small_order_forgery() {
  Bytes signature = hex(kIdentityPoint);
  signature.resize(64, 0);
  return signature;
}
// The address the identity-point key derives to.
inline constexpr std::string_view kIdentityPointAddress = "vel1qyqap74ay50uh03tjw6tjfajdtf2r2vswuuanhhy";

// 32 bytes that are no point of the curve (y with no matching x).
inline constexpr std::string_view kNotAPoint = "0200000000000000000000000000000000000000000000000000000000000000";

inline IdentityKeyPair identity(std::string_view seed = kSeed1) {
  auto pair = IdentityKeyPair::from_private_key(hex(seed));
  if (!pair) throw std::runtime_error("bad seed in test");
  return std::move(*pair);
}

inline platform::json::Value load_vectors(const std::string& relative_path) {
  std::ifstream in(std::string(VELKOR_VECTORS_DIR) + "/" + relative_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = platform::json::parse(text.str());
  if (!parsed) throw std::runtime_error("cannot read " + relative_path);
  return std::move(*parsed);
}

}  // namespace velkor::mls::testing
