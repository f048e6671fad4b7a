#include "platform/crypto/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/base/internal_fault.h"
#include "platform/crypto/edwards25519.h"
#include "platform/crypto/openssl_support.h"

namespace velkor::platform::crypto {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

using Kind = CryptoError::Kind;

std::expected<void, CryptoError> check_length(const char* what, ByteView bytes, std::size_t expected,
                                              Kind kind = Kind::InvalidKeyLength) {
  if (bytes.size() == expected) return {};
  return std::unexpected(detail::make_error(kind, detail::length_detail(what, expected, bytes.size())));
}

detail::PkeyPtr raw_private_key(int type, ByteView key) {
  detail::PkeyPtr pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  fault_unless(pkey != nullptr, "OpenSSL private key import failed");
  return pkey;
}

detail::PkeyPtr raw_public_key(int type, ByteView key) {
  detail::PkeyPtr pkey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
  fault_unless(pkey != nullptr, "OpenSSL public key import failed");
  return pkey;
}

std::array<std::uint8_t, 32> raw_public_bytes(EVP_PKEY* pkey) {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  fault_unless(EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) == 1 && len == out.size(),
               "OpenSSL public key export failed");
  return out;
}

// Checks lengths and that the key decodes to a curve point; yields the key's class.
std::expected<detail::EdwardsPoint, CryptoError> check_verify_inputs(ByteView public_key, ByteView signature) {
  if (auto ok = check_length("Ed25519 public key", public_key, kKeySize); !ok) return std::unexpected(ok.error());
  if (auto ok = check_length("Ed25519 signature", signature, kSignatureSize, Kind::InvalidSignatureFormat); !ok) {
    return std::unexpected(ok.error());
  }
  const detail::EdwardsPoint key_class = detail::classify_edwards25519(public_key.data());
  if (key_class == detail::EdwardsPoint::NotAPoint) {
    return std::unexpected(detail::make_error(Kind::InvalidKey, "Ed25519 public key is not a curve point"));
  }
  return key_class;
}

std::expected<void, CryptoError> openssl_verify(ByteView public_key, ByteView message, ByteView signature) {
  auto pkey = raw_public_key(EVP_PKEY_ED25519, public_key);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  fault_unless(ctx != nullptr, "OpenSSL digest context allocation failed");
  fault_unless(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) == 1,
               "OpenSSL Ed25519 verify init failed");
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), detail::data_or_empty(message),
                       message.size()) != 1) {
    return std::unexpected(detail::make_error(Kind::BadSignature, "Ed25519 signature does not verify"));
  }
  return {};
}

}  // namespace

std::expected<Ed25519PublicKey, CryptoError> ed25519_public_key(ByteView seed) {
  if (auto ok = check_length("Ed25519 private key", seed, kKeySize); !ok) return std::unexpected(ok.error());
  auto pkey = raw_private_key(EVP_PKEY_ED25519, seed);
  return raw_public_bytes(pkey.get());
}

std::expected<Ed25519Signature, CryptoError> ed25519_sign(ByteView seed, ByteView message) {
  if (auto ok = check_length("Ed25519 private key", seed, kKeySize); !ok) return std::unexpected(ok.error());
  auto pkey = raw_private_key(EVP_PKEY_ED25519, seed);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  fault_unless(ctx != nullptr, "OpenSSL digest context allocation failed");
  fault_unless(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) == 1,
               "OpenSSL Ed25519 sign init failed");
  Ed25519Signature signature{};
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, detail::data_or_empty(message), message.size()) != 1 ||
      len != signature.size()) {
    return std::unexpected(detail::make_error(Kind::Backend, "Ed25519 signing failed"));
  }
  return signature;
}

std::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (auto key_class = check_verify_inputs(public_key, signature); !key_class) {
    return std::unexpected(key_class.error());
  }
  return openssl_verify(public_key, message, signature);
}

std::expected<void, CryptoError> ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature) {
  const auto key_class = check_verify_inputs(public_key, signature);
  if (!key_class) return std::unexpected(key_class.error());
  if (*key_class == detail::EdwardsPoint::SmallOrder) {
    return std::unexpected(detail::make_error(Kind::BadSignature, "Ed25519 public key has small order"));
  }
  if (ed25519_is_small_order(signature.first(32))) {
    return std::unexpected(detail::make_error(Kind::BadSignature, "Ed25519 signature R has small order"));
  }
  if (!detail::is_canonical_ed25519_scalar(signature.data() + 32)) {
    return std::unexpected(detail::make_error(Kind::BadSignature, "Ed25519 signature s is not below the group order"));
  }
  return openssl_verify(public_key, message, signature);
}

bool ed25519_is_small_order(ByteView point) {
  if (point.size() != kKeySize) return true;
  return detail::classify_edwards25519(point.data()) != detail::EdwardsPoint::Other;
}

std::expected<X25519PublicKey, CryptoError> x25519_public_key(ByteView private_key) {
  if (auto ok = check_length("X25519 private key", private_key, kKeySize); !ok) return std::unexpected(ok.error());
  auto pkey = raw_private_key(EVP_PKEY_X25519, private_key);
  return raw_public_bytes(pkey.get());
}

std::expected<SecretBytes, CryptoError> x25519(ByteView private_key, ByteView public_key) {
  if (auto ok = check_length("X25519 private key", private_key, kKeySize); !ok) return std::unexpected(ok.error());
  if (auto ok = check_length("X25519 public key", public_key, kKeySize); !ok) return std::unexpected(ok.error());
  auto own = raw_private_key(EVP_PKEY_X25519, private_key);
  auto peer = raw_public_key(EVP_PKEY_X25519, public_key);
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  fault_unless(ctx != nullptr, "OpenSSL key context allocation failed");
  SecretBytes shared(kKeySize);
  std::size_t len = shared.size();
  // With the lengths checked, OpenSSL refuses only an all-zero result.
  const bool derived = EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == kKeySize;
  static const std::array<std::uint8_t, kKeySize> kZero{};
  if (!derived || constant_time_equal(shared.view(), kZero)) {
    return std::unexpected(detail::make_error(Kind::LowOrderPoint, "X25519 shared secret is all zero"));
  }
  return shared;
}

}  // namespace velkor::platform::crypto
