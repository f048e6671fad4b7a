// Internal to platform/crypto: owning wrappers for OpenSSL objects and the
// small helpers every primitive here shares. Fetched algorithms are immutable and thread-safe.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto_error.h"

namespace velkor::platform::crypto::detail {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

// OpenSSL and libsecp256k1 reject null pointers even for empty inputs.
inline const std::uint8_t* data_or_empty(ByteView bytes) {
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

inline CryptoError make_error(CryptoError::Kind kind, std::string detail) { return CryptoError{kind, std::move(detail)}; }

// "expected {n} bytes, got {m}" for length errors.
std::string length_detail(const char* what, std::size_t expected, std::size_t actual);

// Process-wide fetched algorithms (fetched once, never freed).
const EVP_MD* md5_md();

}  // namespace velkor::platform::crypto::detail
