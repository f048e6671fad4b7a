#include "platform/crypto/ed25519.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "platform/base/internal_fault.h"
#include "platform/crypto/edwards25519.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/openssl_support.h"

namespace velkor::platform::crypto {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

using Kind = CryptoError::Kind;

std::expected<void, CryptoError> check_length(const char* what, ByteView bytes, std::size_t expected,
                                              Kind kind = Kind::InvalidKeyLength) {
  if (bytes.size() == expected) return {};
  return std::unexpected(detail::make_error(kind, detail::length_detail(what, expected, bytes.size())));
}

// libsodium does the curve arithmetic: its Ed25519 signs and verifies in
// about half the time of OpenSSL's, and it needs no key object per call.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  fault_unless(ready, "libsodium initialisation failed");
}

// Deriving a seed's public key costs as much as a signature, and a signer
// signs many messages with one key. The last few derived keys are kept per
// thread, found by a digest of the seed; the seed itself is not kept.
class PublicKeyCache {
 public:
  static Sha256Digest tag_of(ByteView seed) {
    static constexpr std::string_view kDomain = "velkor ed25519 public key cache";
    Sha256 hasher;
    hasher.update(as_bytes(kDomain)).update(seed);
    return hasher.finish();
  }
  const Ed25519PublicKey* find(const Sha256Digest& tag) const {
    for (std::size_t i = 0; i < used_; ++i) {
      if (entries_[i].tag == tag) return &entries_[i].public_key;
    }
    return nullptr;
  }
  void insert(const Sha256Digest& tag, const Ed25519PublicKey& public_key) {
    entries_[next_] = Entry{tag, public_key};
    next_ = (next_ + 1) % entries_.size();
    used_ = std::max(used_, next_ == 0 ? entries_.size() : next_);
  }

 private:
  struct Entry {
    Sha256Digest tag;
    Ed25519PublicKey public_key;
  };
  std::array<Entry, 4> entries_{};
  std::size_t next_ = 0;
  std::size_t used_ = 0;
};

// The expanded secret key (seed || public key) of a seed, wiped on scope exit.
struct SigningKey {
  explicit SigningKey(ByteView seed) {
    ensure_sodium();
    thread_local PublicKeyCache cache;
    const Sha256Digest tag = PublicKeyCache::tag_of(seed);
    if (const Ed25519PublicKey* known = cache.find(tag)) {
      public_key = *known;
      std::copy(seed.begin(), seed.end(), secret_key.begin());
      std::copy(public_key.begin(), public_key.end(), secret_key.begin() + kKeySize);
      return;
    }
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    cache.insert(tag, public_key);
  }
  ~SigningKey() { wipe(secret_key); }
  Ed25519PublicKey public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
};

std::expected<void, CryptoError> check_verify_lengths(ByteView public_key, ByteView signature) {
  if (auto ok = check_length("Ed25519 public key", public_key, kKeySize); !ok) return std::unexpected(ok.error());
  return check_length("Ed25519 signature", signature, kEd25519SignatureSize, Kind::InvalidSignatureFormat);
}

// The key's class; InvalidKey when it does not decode to a curve point.
std::expected<detail::EdwardsPoint, CryptoError> classify_key(ByteView public_key) {
  const detail::EdwardsPoint key_class = detail::classify_edwards25519(public_key.data());
  if (key_class == detail::EdwardsPoint::NotAPoint) {
    return std::unexpected(detail::make_error(Kind::InvalidKey, "Ed25519 public key is not a curve point"));
  }
  return key_class;
}

// The cofactorless equation alone, which lets a small-order key or R through
// where libsodium refuses them; only the ordinary check needs it.
std::expected<void, CryptoError> openssl_verify(ByteView public_key, ByteView message, ByteView signature) {
  detail::PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  fault_unless(pkey != nullptr, "OpenSSL public key import failed");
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

std::expected<void, CryptoError> sodium_verify(ByteView public_key, ByteView message, ByteView signature) {
  ensure_sodium();
  if (crypto_sign_verify_detached(signature.data(), detail::data_or_empty(message), message.size(),
                                  public_key.data()) != 0) {
    return std::unexpected(detail::make_error(Kind::BadSignature, "Ed25519 signature does not verify"));
  }
  return {};
}

}  // namespace

std::expected<Ed25519PublicKey, CryptoError> ed25519_public_key(ByteView seed) {
  if (auto ok = check_length("Ed25519 private key", seed, kKeySize); !ok) return std::unexpected(ok.error());
  return SigningKey(seed).public_key;
}

std::expected<Ed25519Signature, CryptoError> ed25519_sign(ByteView seed, ByteView message) {
  if (auto ok = check_length("Ed25519 private key", seed, kKeySize); !ok) return std::unexpected(ok.error());
  const SigningKey key(seed);
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, detail::data_or_empty(message), message.size(),
                       key.secret_key.data());
  return signature;
}

// libsodium accepts a signature only when the equation holds, s < L, and
// A and R are canonical points of large order; each of those the ordinary
// and the strict check demand as well or look at only after a refusal
// (which then explains it). So its acceptance settles both checks at once.
std::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (auto ok = check_verify_lengths(public_key, signature); !ok) return ok;
  auto verified = sodium_verify(public_key, message, signature);
  if (verified) return verified;
  const auto key_class = classify_key(public_key);
  if (!key_class) return std::unexpected(key_class.error());
  // Beyond the equation, libsodium refuses exactly the small-order A and R.
  if (*key_class == detail::EdwardsPoint::SmallOrder ||
      detail::classify_edwards25519(signature.data()) == detail::EdwardsPoint::SmallOrder) {
    return openssl_verify(public_key, message, signature);
  }
  return verified;
}

std::expected<void, CryptoError> ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature) {
  if (auto ok = check_verify_lengths(public_key, signature); !ok) return ok;
  auto verified = sodium_verify(public_key, message, signature);
  if (verified) return verified;
  const auto key_class = classify_key(public_key);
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
  return verified;
}

bool ed25519_is_small_order(ByteView point) {
  if (point.size() != kKeySize) return true;
  return detail::classify_edwards25519(point.data()) != detail::EdwardsPoint::Other;
}

std::expected<X25519PublicKey, CryptoError> x25519_public_key(ByteView private_key) {
  if (auto ok = check_length("X25519 private key", private_key, kKeySize); !ok) return std::unexpected(ok.error());
  ensure_sodium();
  // [k]B on the Edwards curve uses a precomputed table and takes half the
  // time of the ladder from u = 9; the birational map carries the result over.
  std::array<std::uint8_t, kKeySize> scalar{};
  std::copy(private_key.begin(), private_key.end(), scalar.begin());
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  std::array<std::uint8_t, kKeySize> edwards{};
  const bool multiplied = crypto_scalarmult_ed25519_base_noclamp(edwards.data(), scalar.data()) == 0;
  wipe(scalar);
  // A clamped scalar is no multiple of the group order, so the point is never the identity.
  fault_unless(multiplied, "X25519 base multiplication failed");
  return detail::montgomery_u_of_edwards(edwards.data());
}

std::expected<SecretBytes, CryptoError> x25519(ByteView private_key, ByteView public_key) {
  if (auto ok = check_length("X25519 private key", private_key, kKeySize); !ok) return std::unexpected(ok.error());
  if (auto ok = check_length("X25519 public key", public_key, kKeySize); !ok) return std::unexpected(ok.error());
  ensure_sodium();
  SecretBytes shared(kKeySize);
  // libsodium refuses peers of small order and an all-zero result alike.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    return std::unexpected(detail::make_error(Kind::LowOrderPoint, "X25519 shared secret is all zero"));
  }
  return shared;
}

std::expected<SecretBytes, CryptoError> x25519_private_key_of_ed25519_seed(ByteView seed) {
  if (auto ok = check_length("Ed25519 seed", seed, kKeySize); !ok) return std::unexpected(ok.error());
  ensure_sodium();
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> expanded{};
  crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
  SecretBytes private_key(ByteView(expanded.data(), kKeySize));
  wipe(expanded);
  return private_key;
}

std::expected<X25519PublicKey, CryptoError> x25519_public_key_of_ed25519(ByteView public_key) {
  if (auto ok = check_length("Ed25519 public key", public_key, kKeySize); !ok) return std::unexpected(ok.error());
  auto key_class = classify_key(public_key);
  if (!key_class) return std::unexpected(std::move(key_class.error()));
  if (*key_class == detail::EdwardsPoint::SmallOrder) {
    return std::unexpected(detail::make_error(Kind::InvalidKey, "Ed25519 public key has small order"));
  }
  return detail::montgomery_u_of_edwards(public_key.data());
}

}  // namespace velkor::platform::crypto
