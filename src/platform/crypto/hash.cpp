/*
 * Computes SHA-256, MD5, HMAC-SHA-256 and HKDF on top of OpenSSL. MD5 goes through a digest
 * fetched once per process, while SHA-256 works directly on SHA256_CTX states. HmacKey turns a key
 * into two prepared states, and both HKDF steps and hmac_sha256 run their inputs through its mac.
 * An incremental Sha256 takes updates in order and ends with one finish, which gives up its state.
 */
#include "platform/crypto/hash.h"

// The low-level SHA-256 interface skips the provider dispatch and context
// allocation of EVP, which is most of the cost of hashing the short inputs
// that HMAC and HKDF see; HMAC is built on it below.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/internal_fault.h"
#include "platform/crypto/openssl_support.h"

namespace velkor::platform::crypto {

namespace detail {

std::string length_detail(const char* what, std::size_t expected, std::size_t actual) {
  return std::string(what) + " must be " + std::to_string(expected) + " bytes, got " + std::to_string(actual);
}

namespace {

// The fetched reference is handed to the caller, and md5_md keeps it for the life of the process.
// Providers without the digest make the check fail on first use.
const EVP_MD* fetch_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  fault_unless(md != nullptr, "OpenSSL digest unavailable");
  return md;
}

}  // namespace

const EVP_MD* md5_md() {
  static const EVP_MD* const md = fetch_md("MD5");
  return md;
}

}  // namespace detail

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  // N must be the digest's own size: EVP_Digest writes its full output before out_len is compared.
  std::array<std::uint8_t, N> out{};
  unsigned int out_len = 0;
  fault_unless(EVP_Digest(detail::data_or_empty(data), data.size(), out.data(), &out_len, md, nullptr) == 1 &&
                   out_len == N,
               "OpenSSL digest failed");
  return out;
}

constexpr std::size_t kBlockSize = 64;

// Wipes a hash state that has seen key material.
struct Sha256Ctx {
  SHA256_CTX ctx;
  ~Sha256Ctx() { wipe({reinterpret_cast<std::uint8_t*>(&ctx), sizeof ctx}); }
};

// HMAC-SHA-256 with the inner and outer pad states computed once, so one key
// can authenticate several inputs (the blocks of HKDF-Expand).
class HmacKey {
 public:
  explicit HmacKey(ByteView key) {
    std::array<std::uint8_t, kBlockSize> block{};
    // A key of up to 64 bytes is used as it is and zero-padded; a 65-byte key becomes its 32-byte
    // digest and 32 zeros.
    if (key.size() > kBlockSize) {
      Sha256Digest digest = sha256(key);
      std::copy(digest.begin(), digest.end(), block.begin());
      wipe(digest);
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    for (std::uint8_t& b : block) b ^= 0x36;
    SHA256_Init(&inner_.ctx);
    SHA256_Update(&inner_.ctx, block.data(), block.size());
    // The block already holds key ^ 0x36, so this cancels the inner pad and leaves key ^ 0x5c. A
    // key byte 0x01 goes from 0x37 to 0x5d.
    for (std::uint8_t& b : block) b ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer_.ctx);
    SHA256_Update(&outer_.ctx, block.data(), block.size());
    wipe(block);
  }

  // HMAC over the concatenation of `parts`.
  Sha256Digest mac(std::initializer_list<ByteView> parts) const {
    // Works on a copy, so the prepared inner state stays usable for the next mac.
    Sha256Ctx ctx{inner_.ctx};
    for (ByteView part : parts) SHA256_Update(&ctx.ctx, part.data(), part.size());
    Sha256Digest out{};
    SHA256_Final(out.data(), &ctx.ctx);
    ctx.ctx = outer_.ctx;
    SHA256_Update(&ctx.ctx, out.data(), out.size());
    SHA256_Final(out.data(), &ctx.ctx);
    return out;
  }

 private:
  Sha256Ctx inner_;
  Sha256Ctx outer_;
};

}  // namespace

Sha256Digest sha256(ByteView data) {
  // SHA256() itself goes through EVP in OpenSSL 3.
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest out{};
  SHA256_Final(out.data(), &ctx);
  return out;
}

Md5Digest md5(ByteView data) { return digest<16>(detail::md5_md(), data); }

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

// Defined here because unique_ptr needs the complete State to destroy it. A moved-from object has
// no state, and using it fails the same check as use after finish.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  fault_unless(state_ != nullptr, "Sha256 used after finish");
  SHA256_Update(&state_->ctx, data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  fault_unless(state_ != nullptr, "Sha256 used after finish");
  Sha256Digest out{};
  SHA256_Final(out.data(), &state_->ctx);
  state_.reset();
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) { return HmacKey(key).mac({data}); }

SecretBytes hkdf_extract(ByteView salt, ByteView ikm) {
  static const std::array<std::uint8_t, 32> kZeroSalt{};
  Sha256Digest prk = HmacKey(salt.empty() ? ByteView(kZeroSalt) : salt).mac({ikm});
  SecretBytes out{ByteView(prk)};
  wipe(prk);
  return out;
}

std::expected<SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  constexpr std::size_t kHashLen = 32;
  // The block counter is one byte and starts at 1, which allows 255 blocks of 32 bytes.
  if (length > 255 * kHashLen) {
    return std::unexpected(detail::make_error(
        CryptoError::Kind::InvalidLength,
        "HKDF output of " + std::to_string(length) + " bytes exceeds " + std::to_string(255 * kHashLen)));
  }
  const HmacKey key(prk);
  SecretBytes out(length);
  Sha256Digest block{};
  std::size_t filled = 0;
  // A length of 42 takes 32 bytes from block 1 and 10 from block 2; a length of 0 skips the loop.
  // At the full 8160 bytes the counter wraps to 0 after block 255, but filled has then reached
  // length and the loop ends.
  for (std::uint8_t counter = 1; filled < length; ++counter) {
    const ByteView previous = counter == 1 ? ByteView() : ByteView(block);
    const std::uint8_t counter_byte[1] = {counter};
    // previous views block itself, which is sound because block is assigned only after mac has
    // returned.
    block = key.mac({previous, info, ByteView(counter_byte)});
    const std::size_t take = std::min(kHashLen, length - filled);
    std::memcpy(out.data() + filled, block.data(), take);
    filled += take;
  }
  wipe(block);
  return out;
}

}  // namespace velkor::platform::crypto
