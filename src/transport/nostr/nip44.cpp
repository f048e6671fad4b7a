/*
 * Encrypts and decrypts NIP-44 payloads between two Nostr keys. A key agreement gives a
 * conversation key, from which each message's nonce derives a cipher key, a cipher nonce and a MAC
 * key. Encryption prefixes the length, pads, enciphers and then authenticates; decryption checks
 * the MAC before it deciphers and checks the padding. The two ends are not symmetric in form:
 * encryption returns base64 text, while decryption takes the raw payload bytes, so the base64 must
 * be decoded first.
 */
#include "transport/nostr/nip44.h"

#include <array>
#include <bit>

#include <fmt/format.h>

#include "platform/base/internal_fault.h"
#include "platform/codec/base64.h"
#include "platform/codec/byte_io.h"
#include "platform/codec/hex.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/secp256k1.h"
#include "transport/nostr/nostr_random.h"

namespace velkor::transport::nostr {

namespace crypto = platform::crypto;

namespace {

constexpr std::size_t kMessageKeysSize = 76;
constexpr std::size_t kShortPrefix = 2;
constexpr std::size_t kLongPrefix = 6;

// Wipes a plaintext-bearing buffer when the scope ends, whatever the path.
struct WipeOnExit {
  // Holds a reference, so the guard must be declared after its buffer: it is then destroyed first
  // and wipes memory that still exists.
  Bytes& bytes;
  ~WipeOnExit() { crypto::wipe(bytes); }
};

// Serves both directions, since XOR with the same keystream undoes itself. The block counter
// starts at 0, so a nonce must not be reused under one conversation key.
std::expected<Bytes, NostrCryptoError> chacha20(const MessageKeys& keys, ByteView data) {
  auto out = crypto::chacha20_xor(keys.chacha_key.view(), 0, keys.chacha_nonce.view(), data);
  if (!out) return std::unexpected(NostrCryptoError::crypto("NIP-44: " + out.error().display()));
  return std::move(*out);
}

}  // namespace

std::expected<crypto::SecretBytes, NostrCryptoError> nip44_conversation_key(const NostrKeys& own,
                                                                           ByteView peer_public_key) {
  if (peer_public_key.size() != 32) {
    return std::unexpected(NostrCryptoError::crypto("NIP-44: peer public key must be 32 bytes"));
  }
  auto shared_x = crypto::secp256k1_ecdh_x(own.secret_key(), peer_public_key);
  if (!shared_x) {
    // The key agreement decodes the peer's point itself; a second decoding
    // up front would cost as much again on every call.
    if (!crypto::secp256k1_is_valid_xonly(peer_public_key)) {
      // Validity is tested only after the agreement failed, to tell a bad peer key from other
      // errors.
      return std::unexpected(NostrCryptoError::crypto("NIP-44: peer public key is not a valid curve point"));
    }
    return std::unexpected(NostrCryptoError::crypto("NIP-44: " + shared_x.error().display()));
  }
  // shared_x wipes itself on return.
  return crypto::hkdf_extract(as_bytes(kNip44Salt), shared_x->view());
}

// Both checks are internal faults rather than returned errors, so callers must pass a nonce of the
// right size. The 76 bytes are cut in order: 32 for the cipher key, 12 for the cipher nonce and 32
// for the MAC key.
MessageKeys nip44_message_keys(ByteView conversation_key, ByteView nonce) {
  fault_unless(nonce.size() == kNip44NonceSize, "NIP-44 nonce must be 32 bytes");
  auto okm = crypto::hkdf_expand(conversation_key, nonce, kMessageKeysSize);
  fault_unless(okm.has_value(), "HKDF-Expand refused 76 bytes");
  ByteView all = okm->view();
  return MessageKeys{crypto::SecretBytes(all.subspan(0, 32)), crypto::SecretBytes(all.subspan(32, 12)),
                     crypto::SecretBytes(all.subspan(44, 32))};
}

// The nonce comes first and is covered by the MAC, so changing it is detected as well as changing
// the ciphertext. Both directions must join the two in this order.
crypto::Sha256Digest nip44_mac(ByteView hmac_key, ByteView nonce, ByteView ciphertext) {
  Bytes data;
  data.reserve(nonce.size() + ciphertext.size());
  data.insert(data.end(), nonce.begin(), nonce.end());
  data.insert(data.end(), ciphertext.begin(), ciphertext.end());
  return crypto::hmac_sha256(hmac_key, data);
}

std::uint64_t nip44_padded_len(std::uint64_t n) {
  if (n <= 32) return 32;
  const std::uint64_t power = std::bit_ceil(n);  // smallest power of two >= n, i.e. > n - 1
  // Larger messages get coarser steps. For n = 33 the power is 64 and the chunk 32, giving 64; for
  // n = 257 the power is 512 and the chunk 64, giving 64 * (256 / 64 + 1) = 320. An exact multiple
  // is not padded further, as the - 1 keeps 256 at 256.
  const std::uint64_t chunk = power <= 256 ? 32 : power / 8;
  return chunk * ((n - 1) / chunk + 1);
}

std::expected<std::string, NostrCryptoError> nip44_encrypt(ByteView plaintext, ByteView conversation_key,
                                                           crypto::RandomSource& random) {
  std::array<std::uint8_t, kNip44NonceSize> nonce{};
  if (auto drawn = draw_random(random, nonce); !drawn) {
    return std::unexpected(NostrCryptoError::crypto("NIP-44: OS RNG failure: " + drawn.error()));
  }
  const MessageKeys keys = nip44_message_keys(conversation_key, nonce);
  // Zero in the short length field announces the long form, so an empty plaintext could not be
  // told apart from it.
  if (plaintext.empty()) return std::unexpected(NostrCryptoError::crypto("NIP-44: plaintext must be at least 1 byte"));
  if (plaintext.size() > kNip44MaxPlaintext) {
    return std::unexpected(NostrCryptoError::too_large(plaintext.size(), kNip44MaxPlaintext));
  }

  const std::size_t n = plaintext.size();
  platform::codec::ByteWriter padded_writer;
  if (n < kNip44LongPrefixFrom) {
    padded_writer.u16_be(static_cast<std::uint16_t>(n));
  } else {
    padded_writer.u16_be(0).u32_be(static_cast<std::uint32_t>(n));
  }
  Bytes padded = padded_writer.take();
  WipeOnExit wipe_padded{padded};
  // Five bytes of plaintext need 2 + 32 = 34 bytes here, and the whole payload then takes 1 + 32 +
  // 34 + 32 = 99 bytes before base64.
  const std::size_t padded_size = padded.size() + nip44_padded_len(n);
  padded.reserve(padded_size);  // no reallocation may leave plaintext behind
  padded.insert(padded.end(), plaintext.begin(), plaintext.end());
  padded.resize(padded_size, 0);

  auto ciphertext = chacha20(keys, padded);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // The MAC is taken over the ciphertext, so the receiver can reject a changed payload without
  // deciphering it.
  const crypto::Sha256Digest mac = nip44_mac(keys.hmac_key.view(), nonce, *ciphertext);

  Bytes payload;
  payload.reserve(1 + nonce.size() + ciphertext->size() + mac.size());
  payload.push_back(kNip44Version);
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  payload.insert(payload.end(), ciphertext->begin(), ciphertext->end());
  payload.insert(payload.end(), mac.begin(), mac.end());
  return platform::codec::base64_standard(payload);
}

std::expected<Bytes, NostrCryptoError> nip44_decrypt(const NostrKeys& own, std::string_view sender_public_key_hex,
                                                     ByteView payload) {
  auto sender = platform::codec::hex_decode(sender_public_key_hex);
  if (!sender) return std::unexpected(NostrCryptoError::crypto("Invalid sender pubkey: " + sender.error().display()));
  auto conversation_key = nip44_conversation_key(own, *sender);
  if (!conversation_key) return std::unexpected(conversation_key.error());
  return nip44_decrypt_with_conversation_key(conversation_key->view(), payload);
}

std::expected<Bytes, NostrCryptoError> nip44_decrypt_with_conversation_key(ByteView conversation_key,
                                                                           ByteView payload) {
  // This bound must come first: it keeps the unsigned subtraction for the ciphertext length from
  // wrapping and the slices inside the payload.
  if (payload.size() < kNip44MinPayload) {
    return std::unexpected(NostrCryptoError::crypto(fmt::format("NIP-44: payload too short: {}", payload.size())));
  }
  if (payload[0] != kNip44Version) {
    return std::unexpected(NostrCryptoError::crypto(fmt::format("NIP-44: unsupported version {}", payload[0])));
  }
  const ByteView nonce = payload.subspan(1, kNip44NonceSize);
  const ByteView ciphertext = payload.subspan(1 + kNip44NonceSize, payload.size() - 1 - kNip44NonceSize - kNip44MacSize);
  const ByteView received_mac = payload.last(kNip44MacSize);

  const MessageKeys keys = nip44_message_keys(conversation_key, nonce);
  const crypto::Sha256Digest mac = nip44_mac(keys.hmac_key.view(), nonce, ciphertext);
  // The comparison takes the same time wherever the bytes differ, so timing does not tell how much
  // of a MAC matched.
  if (!crypto::constant_time_equal(mac, received_mac)) {
    return std::unexpected(NostrCryptoError::crypto("NIP-44: MAC mismatch"));
  }

  auto padded = chacha20(keys, ciphertext);
  if (!padded) return std::unexpected(padded.error());
  WipeOnExit wipe_padded{*padded};

  // The ciphertext is at least 34 bytes, so both prefixes can be read.
  platform::codec::ByteReader reader(*padded);
  std::uint64_t n = *reader.u16_be();
  std::size_t prefix = kShortPrefix;
  if (n == 0) {
    n = *reader.u32_be();
    // A length that fits the short form is refused in the long one, so each length has a single
    // accepted encoding.
    if (n < kNip44LongPrefixFrom) return std::unexpected(NostrCryptoError::crypto("NIP-44: invalid padding"));
    if (n > kNip44MaxPlaintext) return std::unexpected(NostrCryptoError::too_large(n, kNip44MaxPlaintext));
    prefix = kLongPrefix;
  }
  // The size must match exactly. As the padded length is never below n, this also proves that the
  // n bytes copied below lie inside the buffer.
  if (padded->size() != prefix + nip44_padded_len(n)) {
    return std::unexpected(NostrCryptoError::crypto("NIP-44: invalid padding"));
  }
  const auto first = padded->begin() + static_cast<std::ptrdiff_t>(prefix);
  // The result is a separate copy, built before the guard wipes the padded buffer on return.
  return Bytes(first, first + static_cast<std::ptrdiff_t>(n));
}

}  // namespace velkor::transport::nostr
