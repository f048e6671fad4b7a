#include "platform/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

const EVP_MD* fetch_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  fault_unless(md != nullptr, "OpenSSL digest unavailable");
  return md;
}

}  // namespace

const EVP_MD* sha256_md() {
  static const EVP_MD* const md = fetch_md("SHA256");
  return md;
}

const EVP_MD* md5_md() {
  static const EVP_MD* const md = fetch_md("MD5");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    fault_unless(fetched != nullptr, "OpenSSL HMAC unavailable");
    return fetched;
  }();
  return mac;
}

}  // namespace detail

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int out_len = 0;
  fault_unless(EVP_Digest(detail::data_or_empty(data), data.size(), out.data(), &out_len, md, nullptr) == 1 &&
                   out_len == N,
               "OpenSSL digest failed");
  return out;
}

// HMAC-SHA-256 over the concatenation of `parts`.
Sha256Digest hmac_parts(ByteView key, std::initializer_list<ByteView> parts) {
  detail::MacCtxPtr ctx(EVP_MAC_CTX_new(detail::hmac_mac()));
  fault_unless(ctx != nullptr, "OpenSSL HMAC context allocation failed");
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  fault_unless(EVP_MAC_init(ctx.get(), detail::data_or_empty(key), key.size(), params) == 1,
               "OpenSSL HMAC init failed");
  for (ByteView part : parts) {
    fault_unless(EVP_MAC_update(ctx.get(), detail::data_or_empty(part), part.size()) == 1,
                 "OpenSSL HMAC update failed");
  }
  Sha256Digest out{};
  std::size_t out_len = 0;
  fault_unless(EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) == 1 && out_len == out.size(),
               "OpenSSL HMAC final failed");
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(detail::sha256_md(), data); }

Md5Digest md5(ByteView data) { return digest<16>(detail::md5_md(), data); }

struct Sha256::State {
  detail::MdCtxPtr ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  fault_unless(state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx.get(), detail::sha256_md(), nullptr) == 1,
               "OpenSSL SHA-256 init failed");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  fault_unless(state_ != nullptr, "Sha256 used after finish");
  fault_unless(EVP_DigestUpdate(state_->ctx.get(), detail::data_or_empty(data), data.size()) == 1,
               "OpenSSL SHA-256 update failed");
  return *this;
}

Sha256Digest Sha256::finish() {
  fault_unless(state_ != nullptr, "Sha256 used after finish");
  Sha256Digest out{};
  unsigned int out_len = 0;
  const bool ok = EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &out_len) == 1 && out_len == out.size();
  state_.reset();
  fault_unless(ok, "OpenSSL SHA-256 final failed");
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) { return hmac_parts(key, {data}); }

SecretBytes hkdf_extract(ByteView salt, ByteView ikm) {
  static const std::array<std::uint8_t, 32> kZeroSalt{};
  Sha256Digest prk = hmac_parts(salt.empty() ? ByteView(kZeroSalt) : salt, {ikm});
  SecretBytes out{ByteView(prk)};
  wipe(prk);
  return out;
}

std::expected<SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  constexpr std::size_t kHashLen = 32;
  if (length > 255 * kHashLen) {
    return std::unexpected(detail::make_error(
        CryptoError::Kind::InvalidLength,
        "HKDF output of " + std::to_string(length) + " bytes exceeds " + std::to_string(255 * kHashLen)));
  }
  SecretBytes out(length);
  Sha256Digest block{};
  std::size_t filled = 0;
  for (std::uint8_t counter = 1; filled < length; ++counter) {
    const ByteView previous = counter == 1 ? ByteView() : ByteView(block);
    const std::uint8_t counter_byte[1] = {counter};
    block = hmac_parts(prk, {previous, info, ByteView(counter_byte)});
    const std::size_t take = std::min(kHashLen, length - filled);
    std::memcpy(out.data() + filled, block.data(), take);
    filled += take;
  }
  wipe(block);
  return out;
}

}  // namespace velkor::platform::crypto
