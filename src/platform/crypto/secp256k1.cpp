/*
 * Wraps libsecp256k1 for key checks, BIP-340 signing and verification, and x-only ECDH, turning
 * the library's integer results into bools or typed errors. Every library call goes through one
 * shared context, built and blinded on first use. SchnorrKeypair derives the library keypair once
 * and keeps it in a private State, and the one-shot functions build a temporary one and sign or
 * read the public key through it. Lengths are checked before a raw pointer reaches the library,
 * because its fixed-size parameters carry no length.
 */
#include "platform/crypto/secp256k1.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstring>

#include "platform/base/internal_fault.h"
#include "platform/crypto/openssl_support.h"
#include "platform/crypto/random.h"

namespace velkor::platform::crypto {

namespace {

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kSchnorrSignatureSize = 64;

using Kind = CryptoError::Kind;

// The library's default callbacks abort the process; ours only let the
// failing call return 0, which every caller here turns into an error.
void ignore_callback(const char*, void*) {}

// Randomised once (side-channel blinding) and read-only afterwards, which
// makes it safe to share between threads.
const secp256k1_context* context() {
  // The static initialiser runs once even when several threads arrive together, so blinding is
  // finished before another caller can see the pointer. The context is deliberately kept for the
  // life of the process.
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    fault_unless(created != nullptr, "secp256k1 context creation failed");
    secp256k1_context_set_illegal_callback(created, ignore_callback, nullptr);
    secp256k1_context_set_error_callback(created, ignore_callback, nullptr);
    std::array<std::uint8_t, 32> seed{};
    random_bytes(seed);
    const int randomised = secp256k1_context_randomize(created, seed.data());
    // The seed is wiped before the result is examined, so it does not stay on the stack whichever
    // way the check goes.
    wipe(seed);
    fault_unless(randomised == 1, "secp256k1 context randomisation failed");
    return created;
  }();
  return ctx;
}

// Separates a wrong length from a scalar out of range, so callers can report InvalidKeyLength or
// InvalidKey. The length test comes first because the library reads 32 bytes unconditionally. Zero
// and values of n or more fail the second test.
std::expected<void, CryptoError> check_secret_key(ByteView secret_key) {
  if (secret_key.size() != kScalarSize) {
    return std::unexpected(detail::make_error(
        Kind::InvalidKeyLength, detail::length_detail("secp256k1 secret key", kScalarSize, secret_key.size())));
  }
  if (secp256k1_ec_seckey_verify(context(), secret_key.data()) != 1) {
    return std::unexpected(detail::make_error(Kind::InvalidKey, "secp256k1 secret key is not in [1, n-1]"));
  }
  return {};
}

// Passed to secp256k1_ecdh in place of its default, which would hash the point with SHA-256.
// Returning 1 signals success; y is ignored, so a point and its negation give the same 32 bytes.
int copy_x_coordinate(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(output, x32, 32);
  return 1;
}

}  // namespace

bool secp256k1_is_valid_secret_key(ByteView secret_key) {
  return secret_key.size() == kScalarSize && secp256k1_ec_seckey_verify(context(), secret_key.data()) == 1;
}

// Wipes the secret scalar the keypair holds.
struct SchnorrKeypair::State {
  secp256k1_keypair keypair{};
  ~State() { wipe({reinterpret_cast<std::uint8_t*>(&keypair), sizeof keypair}); }
};

SchnorrKeypair::SchnorrKeypair(std::unique_ptr<State> state, const XOnlyPublicKey& public_key)
    : state_(std::move(state)), public_key_(public_key) {}
// The destructor and moves are defaulted here, not in the header, because unique_ptr needs the
// complete State to delete it.
SchnorrKeypair::~SchnorrKeypair() = default;
SchnorrKeypair::SchnorrKeypair(SchnorrKeypair&&) noexcept = default;
SchnorrKeypair& SchnorrKeypair::operator=(SchnorrKeypair&&) noexcept = default;

std::expected<SchnorrKeypair, CryptoError> SchnorrKeypair::create(ByteView secret_key) {
  if (auto ok = check_secret_key(secret_key); !ok) return std::unexpected(ok.error());
  auto state = std::make_unique<State>();
  secp256k1_xonly_pubkey xonly{};
  XOnlyPublicKey public_key{};
  // The calls short-circuit in order, each using the output of the one before. The nullptr
  // declines the parity of y, which an x-only key does not carry. On failure, state goes out of
  // scope and its destructor wipes whatever was written.
  if (secp256k1_keypair_create(context(), &state->keypair, secret_key.data()) != 1 ||
      secp256k1_keypair_xonly_pub(context(), &xonly, nullptr, &state->keypair) != 1 ||
      secp256k1_xonly_pubkey_serialize(context(), public_key.data(), &xonly) != 1) {
    return std::unexpected(detail::make_error(Kind::Backend, "secp256k1 public key derivation failed"));
  }
  return SchnorrKeypair(std::move(state), public_key);
}

std::expected<SchnorrSignature, CryptoError> SchnorrKeypair::sign(ByteView message, ByteView aux32) const {
  // Moving from a keypair leaves state_ null, though public_key_ is still readable. Signing with
  // such an object is a programming fault, not a recoverable error.
  fault_unless(state_ != nullptr, "SchnorrKeypair used after move");
  if (aux32.size() != 32) {
    return std::unexpected(
        detail::make_error(Kind::InvalidKeyLength, detail::length_detail("BIP-340 auxiliary randomness", 32, aux32.size())));
  }
  // ndata is a pointer to non-const, so the caller's read-only bytes are copied into a local array
  // that can be wiped after signing.
  std::array<std::uint8_t, 32> aux{};
  std::copy(aux32.begin(), aux32.end(), aux.begin());
  // The initialiser leaves the nonce function null, which selects the library's BIP-340 one; that
  // function reads exactly 32 bytes from ndata.
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  params.ndata = aux.data();
  SchnorrSignature signature{};
  const int signed_ok = secp256k1_schnorrsig_sign_custom(context(), signature.data(), detail::data_or_empty(message),
                                                         message.size(), &state_->keypair, &params);
  wipe(aux);
  if (signed_ok != 1) {
    return std::unexpected(detail::make_error(Kind::Backend, "BIP-340 signing failed"));
  }
  return signature;
}

std::expected<XOnlyPublicKey, CryptoError> secp256k1_xonly_public_key(ByteView secret_key) {
  auto keypair = SchnorrKeypair::create(secret_key);
  if (!keypair) return std::unexpected(keypair.error());
  return keypair->public_key();
}

// Key errors are reported ahead of a bad aux32 length, and both before the scalar multiplication
// in create. Since the key has already passed its check, a later failure of create is folded into
// InvalidKey.
std::expected<SchnorrSignature, CryptoError> schnorr_sign(ByteView secret_key, ByteView message, ByteView aux32) {
  if (auto ok = check_secret_key(secret_key); !ok) return std::unexpected(ok.error());
  if (aux32.size() != 32) {
    return std::unexpected(
        detail::make_error(Kind::InvalidKeyLength, detail::length_detail("BIP-340 auxiliary randomness", 32, aux32.size())));
  }
  auto keypair = SchnorrKeypair::create(secret_key);
  if (!keypair) return std::unexpected(detail::make_error(Kind::InvalidKey, "secp256k1 secret key rejected"));
  return keypair->sign(message, aux32);
}

bool schnorr_verify(ByteView xonly_public_key, ByteView message, ByteView signature) {
  if (xonly_public_key.size() != kScalarSize || signature.size() != kSchnorrSignatureSize) return false;
  secp256k1_xonly_pubkey key{};
  // Parsing fails when x is not a field element or no curve point has that x, so such a key
  // verifies nothing.
  if (secp256k1_xonly_pubkey_parse(context(), &key, xonly_public_key.data()) != 1) return false;
  return secp256k1_schnorrsig_verify(context(), signature.data(), detail::data_or_empty(message), message.size(),
                                     &key) == 1;
}

bool secp256k1_is_valid_xonly(ByteView xonly_public_key) {
  secp256k1_xonly_pubkey key{};
  return xonly_public_key.size() == kScalarSize &&
         secp256k1_xonly_pubkey_parse(context(), &key, xonly_public_key.data()) == 1;
}

std::expected<SecretBytes, CryptoError> secp256k1_ecdh_x(ByteView secret_key, ByteView xonly_public_key) {
  if (auto ok = check_secret_key(secret_key); !ok) return std::unexpected(ok.error());
  if (xonly_public_key.size() != kScalarSize) {
    return std::unexpected(detail::make_error(
        Kind::InvalidKeyLength, detail::length_detail("x-only public key", kScalarSize, xonly_public_key.size())));
  }
  // An x-only key stands for its even-y point: the compressed form 02 || x.
  std::array<std::uint8_t, 33> compressed{};
  compressed[0] = 0x02;
  std::copy(xonly_public_key.begin(), xonly_public_key.end(), compressed.begin() + 1);
  secp256k1_pubkey point{};
  if (secp256k1_ec_pubkey_parse(context(), &point, compressed.data(), compressed.size()) != 1) {
    return std::unexpected(detail::make_error(Kind::InvalidKey, "x-only public key is not on the curve"));
  }
  // SecretBytes wipes itself on destruction, so the early return below leaves no partial secret
  // behind.
  SecretBytes shared(kScalarSize);
  if (secp256k1_ecdh(context(), shared.data(), &point, secret_key.data(), copy_x_coordinate, nullptr) != 1) {
    return std::unexpected(detail::make_error(Kind::Backend, "secp256k1 ECDH failed"));
  }
  return shared;
}

}  // namespace velkor::platform::crypto
