// Authenticated encryption (AES-128-GCM, ChaCha20-Poly1305) and the raw
// ChaCha20 stream cipher. Sealed output is ciphertext followed by the
// 16-byte tag. Stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto_error.h"

namespace velkor::platform::crypto {

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

// Key sizes are checked: 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305;
// nonces are 12 bytes.
std::expected<Bytes, CryptoError> aes128gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::expected<Bytes, CryptoError> aes128gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);
std::expected<Bytes, CryptoError> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::expected<Bytes, CryptoError> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);
// Seals into the caller's buffer, so a large record is written once where
// it will live. REQUIRES: out.size() == plaintext.size() + kAeadTagSize, and
// out either starts at plaintext (sealing in place) or does not overlap it.
std::expected<void, CryptoError> chacha20poly1305_seal_into(ByteView key, ByteView nonce, ByteView aad,
                                                            ByteView plaintext, std::span<std::uint8_t> out);

// ChaCha20 (RFC 8439) keystream XOR with an explicit 32-bit block counter
// and 12-byte nonce.
std::expected<Bytes, CryptoError> chacha20_xor(ByteView key, std::uint32_t counter, ByteView nonce, ByteView data);

}  // namespace velkor::platform::crypto
