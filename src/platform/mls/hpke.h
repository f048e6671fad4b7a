// HPKE (RFC 9180) in base mode for the one suite MLS ciphersuite 1 uses:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM. Key derivation,
// SetupBaseS/R, Seal/Open with the sequence counter, and Export.
// Contexts are single-threaded value objects that wipe their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/mls/mls_lib_error.h"

namespace velkor::platform::mls {

using crypto::SecretBytes;

inline constexpr std::size_t kHpkePublicKeySize = 32;   // Npk = Nenc
inline constexpr std::size_t kHpkePrivateKeySize = 32;  // Nsk
// Export and key derivation lengths are bounded by HKDF-SHA256: 255 * Nh.
inline constexpr std::size_t kHpkeMaxExportSize = 255 * 32;

struct HpkeKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

// DeriveKeyPair(ikm) of the X25519 DHKEM.
HpkeKeyPair hpke_derive_key_pair(ByteView ikm);
// GenerateKeyPair: DeriveKeyPair over Nsk fresh random bytes.
HpkeKeyPair hpke_generate_key_pair(crypto::RandomSource& random);
// The public key of an X25519 private key (InvalidInput unless 32 bytes).
std::expected<Bytes, MlsLibError> hpke_public_key(ByteView private_key);

struct HpkeSetupAccess;

// What both context roles share: the derived keys and Export.
class HpkeContext {
 public:
  // Export(exporter_context, L); InvalidInput when L > kHpkeMaxExportSize.
  std::expected<SecretBytes, MlsLibError> export_secret(ByteView exporter_context, std::size_t length) const;

 protected:
  HpkeContext(SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret);
  // The nonce for the current sequence number; Exhausted once the counter
  // cannot advance.
  std::expected<SecretBytes, MlsLibError> current_nonce() const;

  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  std::uint64_t seq_ = 0;
};

class HpkeSenderContext : public HpkeContext {
 public:
  std::expected<Bytes, MlsLibError> seal(ByteView aad, ByteView plaintext);

 private:
  friend struct HpkeSetupAccess;
  using HpkeContext::HpkeContext;
};

class HpkeReceiverContext : public HpkeContext {
 public:
  // DecryptionFailed when the ciphertext does not authenticate; the
  // sequence number advances only on success.
  std::expected<Bytes, MlsLibError> open(ByteView aad, ByteView ciphertext);

 private:
  friend struct HpkeSetupAccess;
  using HpkeContext::HpkeContext;
};

struct HpkeSenderSetup {
  Bytes enc;
  HpkeSenderContext context;
};

// SetupBaseS(pkR, info). Fails with InvalidInput for a public key that is
// not 32 bytes and with Crypto when it yields an all-zero shared secret.
std::expected<HpkeSenderSetup, MlsLibError> hpke_setup_base_s(ByteView public_key, ByteView info,
                                                              crypto::RandomSource& random);
// SetupBaseR(enc, skR, info).
std::expected<HpkeReceiverContext, MlsLibError> hpke_setup_base_r(ByteView enc, ByteView private_key, ByteView info);
// The same with pkR given, which saves deriving it from skR (a scalar
// multiplication). REQUIRES: `public_key` belongs to `private_key`; a
// mismatch only makes opening fail.
std::expected<HpkeReceiverContext, MlsLibError> hpke_setup_base_r(ByteView enc, ByteView private_key,
                                                                  ByteView public_key, ByteView info);

struct HpkeSealed {
  Bytes enc;
  Bytes ciphertext;
};

// Single-shot SealBase / OpenBase.
std::expected<HpkeSealed, MlsLibError> hpke_seal_base(ByteView public_key, ByteView info, ByteView aad,
                                                      ByteView plaintext, crypto::RandomSource& random);
std::expected<Bytes, MlsLibError> hpke_open_base(ByteView enc, ByteView private_key, ByteView info, ByteView aad,
                                                 ByteView ciphertext);
// OpenBase with pkR given, as hpke_setup_base_r above.
std::expected<Bytes, MlsLibError> hpke_open_base(ByteView enc, ByteView private_key, ByteView public_key,
                                                 ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace velkor::platform::mls
