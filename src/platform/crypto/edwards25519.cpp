/*
 * Decodes and classifies Edwards25519 point encodings, maps them to Curve25519 u coordinates and
 * range-checks signature scalars. Point bytes enter through fe_from_bytes, pass through the limb
 * arithmetic as Fe values, and are output or compared through fe_to_bytes, where full reduction
 * happens. Classification recovers x from y by a square root and then doubles the point three
 * times. The arithmetic expects nearly reduced limbs, which its own results have. The curve
 * constants are computed on first use and only read after that.
 */
#include "platform/crypto/edwards25519.h"

#include <array>
#include <cstddef>

namespace velkor::platform::crypto::detail {

namespace {

// Field elements mod p = 2^255 - 19 in five 51-bit limbs. Only public data
// (keys and signatures) passes through here, so nothing needs to be constant time.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// The value is the sum of v[i] * 2^(51 i). Limbs may run slightly past 51 bits between operations,
// so equal values can have different limbs.
struct Fe {
  std::array<std::uint64_t, 5> v{};
};

using Encoding = std::array<std::uint8_t, 32>;

// One pass leaves limbs 1 to 4 below 2^51. The overflow of limb 4 has weight 2^255, which is 19
// mod p, so it returns to limb 0 times 19 and can push that limb past 51 bits again.
void carry(Fe& f) {
  for (std::size_t i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask51;
  }
  const std::uint64_t top = f.v[4] >> 51;
  f.v[4] &= kMask51;
  f.v[0] += 19 * top;
}

Fe fe_small(std::uint64_t value) {
  Fe f;
  f.v[0] = value;
  return f;
}

// Drops bit 255 but does not reduce: values from p to 2^255 - 1 stay as they are until
// fe_to_bytes.
Fe fe_from_bytes(const std::uint8_t* s) {
  std::array<std::uint64_t, 4> w{};
  for (std::size_t i = 0; i < 32; ++i) w[i / 8] |= std::uint64_t{s[i]} << (8 * (i % 8));
  w[3] &= 0x7fffffffffffffffULL;
  Fe f;
  f.v[0] = w[0] & kMask51;
  f.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  f.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  f.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  f.v[4] = w[3] >> 12;
  return f;
}

// Canonical (fully reduced) little-endian encoding.
Encoding fe_to_bytes(Fe f) {
  carry(f);
  carry(f);
  carry(f);
  // Now f < 2^255; subtract p once when f >= p, i.e. when f + 19 >= 2^255.
  std::uint64_t q = (f.v[0] + 19) >> 51;
  for (std::size_t i = 1; i < 5; ++i) q = (f.v[i] + q) >> 51;
  // Adding 19 and dropping bit 255 with the last mask subtracts p. For f = p + 1 = 2^255 - 18, q
  // is 1, the sum is 2^255 + 1 and 1 remains.
  f.v[0] += 19 * q;
  for (std::size_t i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask51;
  }
  f.v[4] &= kMask51;
  const std::array<std::uint64_t, 4> w{f.v[0] | (f.v[1] << 51), (f.v[1] >> 13) | (f.v[2] << 38),
                                       (f.v[2] >> 26) | (f.v[3] << 25), (f.v[3] >> 39) | (f.v[4] << 12)};
  Encoding out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (std::size_t i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

// a - b + 4p keeps every limb positive for carried inputs.
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t kFourP0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t kFourPi = 4 * kMask51;
  Fe r;
  // Unsigned limbs could wrap without the added 4p. For 0 - 1 the carry leaves 2^51 - 20 in limb 0
  // and 2^51 - 1 in the others, which is p - 1.
  r.v[0] = a.v[0] + kFourP0 - b.v[0];
  for (std::size_t i = 1; i < 5; ++i) r.v[i] = a.v[i] + kFourPi - b.v[i];
  carry(r);
  return r;
}

Fe fe_neg(const Fe& a) { return fe_sub(fe_small(0), a); }

// Terms x[i] y[j] with i + j >= 5 have weight 2^255 or more and fold back five limbs lower, times
// 19. Inputs must be nearly reduced, because 19 * y[j] has to fit in 64 bits.
Fe fe_mul(const Fe& a, const Fe& b) {
  const auto& x = a.v;
  const auto& y = b.v;
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  Wide r0 = Wide{x[0]} * y[0] + Wide{x[1]} * y4 + Wide{x[2]} * y3 + Wide{x[3]} * y2 + Wide{x[4]} * y1;
  Wide r1 = Wide{x[0]} * y[1] + Wide{x[1]} * y[0] + Wide{x[2]} * y4 + Wide{x[3]} * y3 + Wide{x[4]} * y2;
  Wide r2 = Wide{x[0]} * y[2] + Wide{x[1]} * y[1] + Wide{x[2]} * y[0] + Wide{x[3]} * y4 + Wide{x[4]} * y3;
  Wide r3 = Wide{x[0]} * y[3] + Wide{x[1]} * y[2] + Wide{x[2]} * y[1] + Wide{x[3]} * y[0] + Wide{x[4]} * y4;
  Wide r4 = Wide{x[0]} * y[4] + Wide{x[1]} * y[3] + Wide{x[2]} * y[2] + Wide{x[3]} * y[1] + Wide{x[4]} * y[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  // The carry out of r4 wraps to limb 0 times 19; what overflows there goes into limb 1, which may
  // end slightly above 51 bits.
  const Wide low0 = (r0 & kMask51) + Wide{19} * (r4 >> 51);
  Fe r;
  r.v[0] = static_cast<std::uint64_t>(low0 & kMask51);
  r.v[1] = static_cast<std::uint64_t>(r1 & kMask51) + static_cast<std::uint64_t>(low0 >> 51);
  r.v[2] = static_cast<std::uint64_t>(r2 & kMask51);
  r.v[3] = static_cast<std::uint64_t>(r3 & kMask51);
  r.v[4] = static_cast<std::uint64_t>(r4 & kMask51);
  return r;
}

// Same value as fe_mul(a, a) with equal cross terms merged: x[1] x[4] and x[4] x[1] become d1 *
// (19 * x[4]), and 38 is 2 * 19.
Fe fe_sq(const Fe& a) {
  const auto& x = a.v;
  const std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1], d3_19 = 38 * x[3], d4_19 = 38 * x[4];
  Wide r0 = Wide{x[0]} * x[0] + Wide{d1} * (19 * x[4]) + Wide{x[2]} * d3_19;
  Wide r1 = Wide{d0} * x[1] + Wide{x[2]} * d4_19 + Wide{x[3]} * (19 * x[3]);
  Wide r2 = Wide{d0} * x[2] + Wide{x[1]} * x[1] + Wide{x[3]} * d4_19;
  Wide r3 = Wide{d0} * x[3] + Wide{d1} * x[2] + Wide{x[4]} * (19 * x[4]);
  Wide r4 = Wide{d0} * x[4] + Wide{d1} * x[3] + Wide{x[2]} * x[2];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  const Wide low0 = (r0 & kMask51) + Wide{19} * (r4 >> 51);
  Fe r;
  r.v[0] = static_cast<std::uint64_t>(low0 & kMask51);
  r.v[1] = static_cast<std::uint64_t>(r1 & kMask51) + static_cast<std::uint64_t>(low0 >> 51);
  r.v[2] = static_cast<std::uint64_t>(r2 & kMask51);
  r.v[3] = static_cast<std::uint64_t>(r3 & kMask51);
  r.v[4] = static_cast<std::uint64_t>(r4 & kMask51);
  return r;
}

Fe fe_sq_times(Fe a, int times) {
  for (int i = 0; i < times; ++i) a = fe_sq(a);
  return a;
}

// a^(2^252 - 3), the exponent of the square-root step, by the usual addition chain.
Fe fe_pow_p58(const Fe& a) {
  const Fe a2 = fe_sq(a);
  const Fe a9 = fe_mul(a, fe_sq_times(a2, 2));
  const Fe a11 = fe_mul(a2, a9);
  const Fe e5 = fe_mul(a9, fe_sq(a11));  // a^(2^5 - 1)
  // eN holds a^(2^N - 1): squaring e5 five times gives a^(2^10 - 2^5), and multiplying by e5 makes
  // a^(2^10 - 1).
  const Fe e10 = fe_mul(fe_sq_times(e5, 5), e5);
  const Fe e20 = fe_mul(fe_sq_times(e10, 10), e10);
  const Fe e40 = fe_mul(fe_sq_times(e20, 20), e20);
  const Fe e50 = fe_mul(fe_sq_times(e40, 10), e10);
  const Fe e100 = fe_mul(fe_sq_times(e50, 50), e50);
  const Fe e200 = fe_mul(fe_sq_times(e100, 100), e100);
  const Fe e250 = fe_mul(fe_sq_times(e200, 50), e50);
  return fe_mul(fe_sq_times(e250, 2), a);
}

// 1/a = a^(p - 2), with p - 2 = 8 (2^252 - 3) + 3.
Fe fe_invert(const Fe& a) { return fe_mul(fe_sq_times(fe_pow_p58(a), 3), fe_mul(fe_sq(a), a)); }

// a^e for a 255-bit little-endian exponent (square and multiply); used for
// the constants only.
Fe fe_pow(const Fe& a, const Encoding& exponent) {
  Fe r = fe_small(1);
  for (int bit = 254; bit >= 0; --bit) {
    r = fe_sq(r);
    if ((exponent[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// Little-endian 255-bit exponent: bytes 1..30 all 0xff, the ends given.
Encoding exponent(std::uint8_t low, std::uint8_t top) {
  Encoding e;
  e.fill(0xff);
  e[0] = low;
  e[31] = top;
  return e;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

bool fe_is_zero(const Fe& a) { return fe_to_bytes(a) == Encoding{}; }

struct Constants {
  Fe d;        // -121665 / 121666
  Fe sqrt_m1;  // 2^((p-1)/4), a square root of -1
};

const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    const Encoding p_minus_2 = exponent(0xeb, 0x7f);  // 2^255 - 21
    k.d = fe_mul(fe_neg(fe_small(121665)), fe_pow(fe_small(121666), p_minus_2));
    // 2 is not a square mod p, so 2^((p-1)/2) is -1 and half that exponent gives a root of it.
    k.sqrt_m1 = fe_pow(fe_small(2), exponent(0xfb, 0x1f));  // (p-1)/4 = 2^253 - 5
    return k;
  }();
  return c;
}

// Projective point (X : Y : Z) on -x^2 + y^2 = 1 + d x^2 y^2; doubling needs no T.
struct Point {
  Fe x, y, z;
};

// RFC 8032 section 5.1.4 doubling.
Point dbl(const Point& p) {
  const Fe a = fe_sq(p.x);
  const Fe b = fe_sq(p.y);
  const Fe c = fe_add(fe_sq(p.z), fe_sq(p.z));
  const Fe h = fe_add(a, b);
  // e is -2xy. Doubling the identity (0 : 1 : 1) gives e = 0, f = 1, g = -1, h = 1 and so (0 : -1
  // : -1), which is why the identity test compares y with z, not with 1.
  const Fe e = fe_sub(h, fe_sq(fe_add(p.x, p.y)));
  const Fe g = fe_sub(a, b);
  const Fe f = fe_add(c, g);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g)};
}

}  // namespace

EdwardsPoint classify_edwards25519(const std::uint8_t* encoding) {
  const Constants& k = constants();
  const bool x_sign = (encoding[31] >> 7) != 0;
  Encoding y_bytes;
  for (std::size_t i = 0; i < 32; ++i) y_bytes[i] = encoding[i];
  y_bytes[31] &= 0x7f;
  const Fe y = fe_from_bytes(y_bytes.data());
  // Re-encoding reduces y, so a difference means it was not below p; p itself would come back as
  // 0.
  if (fe_to_bytes(y) != y_bytes) return EdwardsPoint::NotAPoint;  // y >= p

  // x^2 = u / v with u = y^2 - 1, v = d y^2 + 1; candidate x = u v^3 (u v^7)^((p-5)/8).
  const Fe y2 = fe_sq(y);
  const Fe u = fe_sub(y2, fe_small(1));
  const Fe v = fe_add(fe_mul(k.d, y2), fe_small(1));
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
  const Fe vx2 = fe_mul(v, fe_sq(x));
  // If v x^2 is -u, multiplying x by a root of -1 flips the sign of x^2 and repairs it. If it is
  // neither u nor -u, u / v has no square root.
  if (!fe_equal(vx2, u)) {
    if (!fe_equal(vx2, fe_neg(u))) return EdwardsPoint::NotAPoint;
    x = fe_mul(x, k.sqrt_m1);
  }
  if (fe_is_zero(x) && x_sign) return EdwardsPoint::NotAPoint;
  // The sign bit is the parity of the reduced x. Since p is odd, negating a nonzero x flips that
  // parity.
  if (((fe_to_bytes(x)[0] & 1) != 0) != x_sign) x = fe_neg(x);

  Point p{x, y, fe_small(1)};
  // Three doublings give 8P, which is the identity exactly when the order of P divides 8.
  for (int i = 0; i < 3; ++i) p = dbl(p);
  const bool identity = fe_is_zero(p.x) && fe_equal(p.y, p.z);
  return identity ? EdwardsPoint::SmallOrder : EdwardsPoint::Other;
}

std::array<std::uint8_t, 32> montgomery_u_of_edwards(const std::uint8_t* encoding) {
  Encoding y_bytes;
  for (std::size_t i = 0; i < 32; ++i) y_bytes[i] = encoding[i];
  y_bytes[31] &= 0x7f;
  const Fe y = fe_from_bytes(y_bytes.data());
  // The base point has y = 4/5, which gives (9/5) / (1/5) = 9. At y = 1 the divisor is 0,
  // fe_invert returns 0 and so does this, without an error. Whether the encoding is a point is not
  // checked here.
  return fe_to_bytes(fe_mul(fe_add(fe_small(1), y), fe_invert(fe_sub(fe_small(1), y))));
}

bool is_canonical_ed25519_scalar(const std::uint8_t* scalar) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (std::size_t i = 32; i-- > 0;) {
    if (scalar[i] != kOrder[i]) return scalar[i] < kOrder[i];
  }
  // All bytes were equal, so the scalar is L itself, which is not below L.
  return false;
}

}  // namespace velkor::platform::crypto::detail
