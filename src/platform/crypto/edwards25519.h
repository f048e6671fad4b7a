// Internal to platform/crypto: decoding of Edwards25519 point encodings and
// scalar range checks, which OpenSSL's verifier does not report. Pure functions.
#pragma once

#include <array>
#include <cstdint>

namespace velkor::platform::crypto::detail {

enum class EdwardsPoint {
  NotAPoint,   // y >= p, no square root, or x = 0 with the sign bit set
  SmallOrder,  // a point P with 8·P = identity
  Other,
};

// Classifies a 32-byte encoding as RFC 8032 section 5.1.3 decodes it.
EdwardsPoint classify_edwards25519(const std::uint8_t* encoding);

// The Curve25519 u coordinate (1 + y) / (1 - y) that the birational map
// gives the Edwards point with this encoding (its sign bit is ignored).
// REQUIRES: the point is not the identity (y != 1).
std::array<std::uint8_t, 32> montgomery_u_of_edwards(const std::uint8_t* encoding);

// True when the 32-byte little-endian scalar is below the group order L.
bool is_canonical_ed25519_scalar(const std::uint8_t* scalar);

}  // namespace velkor::platform::crypto::detail
