/*
 * Seals and opens AEAD records through OpenSSL's EVP interface and applies the plain ChaCha20
 * keystream. The public AEAD functions pick an algorithm record and pass it to shared code, which
 * checks sizes, sets up a fresh context, feeds the associated data before the text and finishes
 * with the tag. Wrong key or nonce sizes and failed authentication come back as errors, while a
 * missing cipher, a failed context setup or a misfit output buffer goes to fault_unless. The
 * fetched ciphers are the only state kept between calls.
 */
#include "platform/crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>

#include "platform/base/internal_fault.h"
#include "platform/crypto/openssl_support.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::platform::crypto {

namespace {

// Fetches from the default library context, with no property query. The reference is never
// released, because each caller keeps it in a function-local static for the rest of the process.
const EVP_CIPHER* fetch_cipher(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  fault_unless(cipher != nullptr, "OpenSSL cipher unavailable");
  return cipher;
}

// The static is initialised on first use, and once even when threads race for it, which spares
// later calls the lookup by name.
const EVP_CIPHER* aes128gcm_cipher() {
  static const EVP_CIPHER* const cipher = fetch_cipher("AES-128-GCM");
  return cipher;
}

const EVP_CIPHER* chacha20poly1305_cipher() {
  static const EVP_CIPHER* const cipher = fetch_cipher("ChaCha20-Poly1305");
  return cipher;
}

const EVP_CIPHER* chacha20_cipher() {
  static const EVP_CIPHER* const cipher = fetch_cipher("ChaCha20");
  return cipher;
}

// What the shared seal and open code needs to know of an algorithm. The cipher is given as a
// function, so the records can be constexpr and the fetch waits until first use.
struct AeadAlgorithm {
  const char* name;
  std::size_t key_size;
  const EVP_CIPHER* (*cipher)();
};

constexpr AeadAlgorithm kAes128Gcm{"AES-128-GCM", 16, aes128gcm_cipher};
constexpr AeadAlgorithm kChaCha20Poly1305{"ChaCha20-Poly1305", 32, chacha20poly1305_cipher};
constexpr std::size_t kChaChaKeySize = 32;
constexpr std::size_t kChaChaBlockSize = 64;

// Has to run before a context is set up: OpenSSL receives bare pointers there and would read past
// the end of a short key or nonce. A wrong nonce size is reported as InvalidKeyLength too.
std::expected<void, CryptoError> check_key_and_nonce(const AeadAlgorithm& algorithm, ByteView key, ByteView nonce) {
  if (key.size() != algorithm.key_size) {
    return std::unexpected(detail::make_error(
        CryptoError::Kind::InvalidKeyLength,
        detail::length_detail((std::string(algorithm.name) + " key").c_str(), algorithm.key_size, key.size())));
  }
  if (nonce.size() != kAeadNonceSize) {
    return std::unexpected(detail::make_error(
        CryptoError::Kind::InvalidKeyLength,
        detail::length_detail((std::string(algorithm.name) + " nonce").c_str(), kAeadNonceSize, nonce.size())));
  }
  return {};
}

// EVP update calls take an int length, so long inputs go in chunks.
// `out` may be null (AAD).
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  // 2^30 is below the int limit of 2^31 - 1, so the cast of `take` cannot overflow. Empty input
  // makes no call at all and counts as success.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  std::size_t offset = 0;
  while (offset < in.size()) {
    const std::size_t take = std::min(kChunk, in.size() - offset);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + offset, &written, in.data() + offset,
                         static_cast<int>(take)) != 1) {
      return false;
    }
    // These ciphers write as many bytes as they read; any other count would break the offset
    // shared by input and output.
    if (out != nullptr && static_cast<std::size_t>(written) != take) return false;
    offset += take;
  }
  return true;
}

// `key` and `iv` reach OpenSSL without a length, so callers must have the sizes right. The IV
// length stays at the cipher's default: 12 bytes for the two AEADs, 16 for raw ChaCha20.
detail::CipherCtxPtr new_cipher_ctx(const EVP_CIPHER* cipher, ByteView key, const std::uint8_t* iv, bool encrypt) {
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  fault_unless(ctx != nullptr, "OpenSSL cipher context allocation failed");
  fault_unless(EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) == 1,
               "OpenSSL cipher init failed");
  return ctx;
}

std::expected<void, CryptoError> seal_into(const AeadAlgorithm& algorithm, ByteView key, ByteView nonce, ByteView aad,
                                           ByteView plaintext, std::span<std::uint8_t> out) {
  fault_unless(out.size() == plaintext.size() + kAeadTagSize, "AEAD output buffer is not the sealed size");
  // std::less gives a total order even for pointers into unrelated buffers, which the built-in <
  // does not promise.
  const std::less<const std::uint8_t*> before;
  // Apart means that one range ends at or before the start of the other. For 50 bytes of plaintext
  // at address 100, output at 150 is apart and output at 100 is sealing in place, but output at
  // 120 faults, since writing there would destroy plaintext not yet read.
  const bool apart = !before(out.data(), plaintext.data() + plaintext.size()) ||
                     !before(plaintext.data(), out.data() + out.size());
  fault_unless(plaintext.empty() || out.data() == plaintext.data() || apart,
               "AEAD output buffer overlaps the plaintext");
  if (auto checked = check_key_and_nonce(algorithm, key, nonce); !checked) return std::unexpected(checked.error());
  auto ctx = new_cipher_ctx(algorithm.cipher(), key, nonce.data(), true);
  int final_len = 0;
  // The order is fixed: associated data goes in first, with a null output, then the text, and the
  // tag can be read only after the final call. That call must add no bytes, because the tag is
  // stored at the same place.
  if (!cipher_update(ctx.get(), nullptr, aad) || !cipher_update(ctx.get(), out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(detail::make_error(CryptoError::Kind::Backend, std::string(algorithm.name) + " seal failed"));
  }
  return {};
}

std::expected<Bytes, CryptoError> seal(const AeadAlgorithm& algorithm, ByteView key, ByteView nonce, ByteView aad,
                                       ByteView plaintext) {
  // An empty plaintext still gives 16 bytes, the tag alone.
  Bytes out(plaintext.size() + kAeadTagSize);
  if (auto sealed = seal_into(algorithm, key, nonce, aad, plaintext, out); !sealed) {
    return std::unexpected(sealed.error());
  }
  return out;
}

// Decrypts first and checks the tag last, so the text in `out` is unproven until the final call
// succeeds. Both failure paths after the buffer is filled wipe it before returning.
std::expected<Bytes, CryptoError> open(const AeadAlgorithm& algorithm, ByteView key, ByteView nonce, ByteView aad,
                                       ByteView sealed) {
  if (auto checked = check_key_and_nonce(algorithm, key, nonce); !checked) return std::unexpected(checked.error());
  // Keeps the unsigned subtraction below from wrapping. Exactly 16 bytes is accepted and opens to
  // an empty text if the tag matches.
  if (sealed.size() < kAeadTagSize) {
    return std::unexpected(
        detail::make_error(CryptoError::Kind::AuthenticationFailed, "sealed input shorter than the tag"));
  }
  const std::size_t text_size = sealed.size() - kAeadTagSize;
  // The tag buffer must be writable for the OpenSSL control call.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(text_size), sealed.end(), tag.begin());
  auto ctx = new_cipher_ctx(algorithm.cipher(), key, nonce.data(), false);
  Bytes out(text_size);
  // The expected tag must be set before the final call, which does the comparison.
  if (!cipher_update(ctx.get(), nullptr, aad) || !cipher_update(ctx.get(), out.data(), sealed.first(text_size)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) != 1) {
    wipe(out);
    return std::unexpected(detail::make_error(CryptoError::Kind::Backend, std::string(algorithm.name) + " open failed"));
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + text_size, &final_len) != 1) {
    // Never hand out unauthenticated plaintext, not even in freed memory.
    wipe(out);
    return std::unexpected(detail::make_error(CryptoError::Kind::AuthenticationFailed, "tag mismatch"));
  }
  return out;
}

}  // namespace

std::expected<Bytes, CryptoError> aes128gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return seal(kAes128Gcm, key, nonce, aad, plaintext);
}

std::expected<Bytes, CryptoError> aes128gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  return open(kAes128Gcm, key, nonce, aad, sealed);
}

std::expected<Bytes, CryptoError> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad,
                                                        ByteView plaintext) {
  return seal(kChaCha20Poly1305, key, nonce, aad, plaintext);
}

std::expected<Bytes, CryptoError> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                                        ByteView sealed) {
  return open(kChaCha20Poly1305, key, nonce, aad, sealed);
}

std::expected<void, CryptoError> chacha20poly1305_seal_into(ByteView key, ByteView nonce, ByteView aad,
                                                            ByteView plaintext, std::span<std::uint8_t> out) {
  return seal_into(kChaCha20Poly1305, key, nonce, aad, plaintext, out);
}

std::expected<Bytes, CryptoError> chacha20_xor(ByteView key, std::uint32_t counter, ByteView nonce, ByteView data) {
  if (key.size() != kChaChaKeySize) {
    return std::unexpected(detail::make_error(CryptoError::Kind::InvalidKeyLength,
                                              detail::length_detail("ChaCha20 key", kChaChaKeySize, key.size())));
  }
  if (nonce.size() != kAeadNonceSize) {
    return std::unexpected(detail::make_error(CryptoError::Kind::InvalidKeyLength,
                                              detail::length_detail("ChaCha20 nonce", kAeadNonceSize, nonce.size())));
  }
  // The block counter is 32 bits; OpenSSL would carry into the nonce instead
  // of stopping, which no longer is the cipher of RFC 8439.
  const std::uint64_t blocks = (data.size() + kChaChaBlockSize - 1) / kChaChaBlockSize;
  // 2^32 - counter blocks are left, computed in 64 bits so that counter 0 works. With counter
  // 0xFFFFFFFF one block is left: 64 bytes pass, while 65 round up to two blocks and fail.
  if (blocks > (std::uint64_t{1} << 32) - counter) {
    return std::unexpected(
        detail::make_error(CryptoError::Kind::InvalidLength, "ChaCha20 input overruns the 32-bit block counter"));
  }
  // OpenSSL's ChaCha20 takes a 16-byte IV: the counter as four little-endian bytes, then the
  // nonce. Counter 1 starts it with 01 00 00 00.
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i) iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  // XOR with the same keystream undoes itself, so the encrypt direction serves for decryption as
  // well.
  auto ctx = new_cipher_ctx(chacha20_cipher(), key, iv.data(), true);
  Bytes out(data.size());
  if (!cipher_update(ctx.get(), out.data(), data)) {
    return std::unexpected(detail::make_error(CryptoError::Kind::Backend, "ChaCha20 failed"));
  }
  return out;
}

}  // namespace velkor::platform::crypto
