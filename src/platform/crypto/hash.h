// Hash functions and MACs: SHA-256 (one-shot and incremental), HMAC-SHA-256,
// HKDF-SHA-256, MD5, SipHash-1-3, xxHash32, XXH3-64, CRC-32. Stateless functions;
// a Sha256 object is not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(ByteView data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256& update(ByteView data);
  Sha256Digest finish();  // the object may not be updated afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HKDF (RFC 5869) over SHA-256, extract and expand kept separate.
// An empty salt means 32 zero bytes, as the RFC says.
SecretBytes hkdf_extract(ByteView salt, ByteView ikm);
// Fails with InvalidLength when length > 255 * 32.
std::expected<SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, std::size_t length);

Md5Digest md5(ByteView data);

// SipHash with 1 compression and 3 finalisation rounds, 64-bit output.
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, ByteView data);
// SipHash-1-3 under a key drawn once per process: what hash tables over
// keys a peer chooses place them by, so that no peer can choose keys that
// crowd into one run.
std::uint64_t process_keyed_hash(ByteView data);

std::uint32_t xxhash32(ByteView data, std::uint32_t seed);

// XXH3, 64-bit output, seed 0: a fast fingerprint of bytes, not a
// cryptographic hash.
std::uint64_t xxh3_64(ByteView data);

// CRC-32 (ISO-HDLC, as zlib); pass a previous result to continue.
std::uint32_t crc32(ByteView data, std::uint32_t previous = 0);

}  // namespace velkor::platform::crypto
