// NIP-44 version 2 encryption of event contents, extended with a 6-byte
// length prefix for plaintexts of 65536 to 1048576 bytes. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret_bytes.h"
#include "transport/nostr/nostr_error.h"
#include "transport/nostr/nostr_keys.h"

namespace velkor::transport::nostr {

inline constexpr std::uint8_t kNip44Version = 2;
inline constexpr std::string_view kNip44Salt = "nip44-v2";
inline constexpr std::size_t kNip44MaxPlaintext = 1048576;
inline constexpr std::size_t kNip44LongPrefixFrom = 65536;
inline constexpr std::size_t kNip44MinPayload = 99;
inline constexpr std::size_t kNip44NonceSize = 32;
inline constexpr std::size_t kNip44MacSize = 32;

// Per-message keys from HKDF-Expand(conversation key, nonce, 76).
struct MessageKeys {
  platform::crypto::SecretBytes chacha_key;    // 32 bytes
  platform::crypto::SecretBytes chacha_nonce;  // 12 bytes
  platform::crypto::SecretBytes hmac_key;      // 32 bytes
};

// HKDF-Extract("nip44-v2", x(own · peer)); `peer_public_key` is an x-only key.
std::expected<platform::crypto::SecretBytes, NostrCryptoError> nip44_conversation_key(const NostrKeys& own,
                                                                                     ByteView peer_public_key);

// REQUIRES: nonce.size() == 32.
MessageKeys nip44_message_keys(ByteView conversation_key, ByteView nonce);

platform::crypto::Sha256Digest nip44_mac(ByteView hmac_key, ByteView nonce, ByteView ciphertext);

// Padded plaintext length for n >= 1 bytes (without the length prefix).
std::uint64_t nip44_padded_len(std::uint64_t n);

// The payload 0x02 || nonce || ciphertext || MAC as padded standard base64.
// The nonce comes from `random`.
std::expected<std::string, NostrCryptoError> nip44_encrypt(
    ByteView plaintext, ByteView conversation_key,
    platform::crypto::RandomSource& random = platform::crypto::system_random());

// Opens a base64-decoded payload from the sender whose x-only key is given
// as hex; computes the conversation key itself.
std::expected<Bytes, NostrCryptoError> nip44_decrypt(const NostrKeys& own, std::string_view sender_public_key_hex,
                                                     ByteView payload);

// The part of nip44_decrypt after the conversation key: length, version,
// MAC (checked in constant time before anything is decrypted), padding.
std::expected<Bytes, NostrCryptoError> nip44_decrypt_with_conversation_key(ByteView conversation_key,
                                                                           ByteView payload);

}  // namespace velkor::transport::nostr
