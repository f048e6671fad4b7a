// The cipher-suite sizes and the labelled helpers of RFC 9420 sections 5
// and 8 for ciphersuite 1: ExpandWithLabel, DeriveSecret, DeriveTreeSecret,
// RefHash, MAC, SignWithLabel/VerifyWithLabel (Ed25519) and
// EncryptWithLabel/DecryptWithLabel (HPKE base mode). Stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

inline constexpr std::size_t kHashSize = 32;       // Hash / KDF.Nh / MAC output
inline constexpr std::size_t kAeadKeySize = 16;    // AEAD.Nk
inline constexpr std::size_t kAeadNonceSize = 12;  // AEAD.Nn
inline constexpr std::size_t kSignaturePrivateKeySize = 32;
inline constexpr std::size_t kSignaturePublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
// Largest ExpandWithLabel output (255 * KDF.Nh).
inline constexpr std::size_t kMaxExpandSize = 255 * kHashSize;

// Labels are byte strings. The helpers below prefix them with "MLS 1.0 ",
// except RefHash, whose callers pass the full label.
struct KdfLabel {
  std::uint16_t length = 0;
  Bytes label;
  Bytes context;
  VELKOR_TLS_STRUCT(KdfLabel, length, label, context)
};

struct EncryptContext {
  Bytes label;
  Bytes context;
  VELKOR_TLS_STRUCT(EncryptContext, label, context)
};

struct RefHashInput {
  Bytes label;
  Bytes value;
  VELKOR_TLS_STRUCT(RefHashInput, label, value)
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  VELKOR_TLS_STRUCT(HpkeCiphertext, kem_output, ciphertext)
};

// REQUIRES: length <= kMaxExpandSize (InternalFault otherwise).
SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length);
SecretBytes derive_secret(ByteView secret, std::string_view label);
SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length);

Bytes hash(ByteView data);
Bytes mac(ByteView key, ByteView data);
// Constant-time MAC check.
bool verify_mac(ByteView key, ByteView data, ByteView tag);

// RefHash(label, value); the label is used as given (no prefix).
Bytes ref_hash(std::string_view label, ByteView value);

// Ed25519 over SignContent. InvalidInput for a key of the wrong size.
std::expected<Bytes, MlsLibError> sign_with_label(ByteView private_key, std::string_view label, ByteView content);
// InvalidSignature when the signature does not verify or is malformed.
std::expected<void, MlsLibError> verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                                   ByteView signature);

// SignContent written in place, for contents too large to copy: the label
// and the open content vector; the caller appends the content, then the
// finished encoding is signed or verified as a whole.
class SignContentWriter {
 public:
  SignContentWriter(std::string_view label, std::size_t content_size_hint);
  TlsWriter& content() { return writer_; }
  std::expected<Bytes, MlsLibError> sign(ByteView private_key);
  std::expected<void, MlsLibError> verify(ByteView public_key, ByteView signature);

 private:
  const Bytes& finish();

  std::string_view label_;
  TlsWriter writer_;
  std::size_t content_start_ = 0;
  bool finished_ = false;
};

std::expected<HpkeCiphertext, MlsLibError> encrypt_with_label(ByteView public_key, std::string_view label,
                                                              ByteView context, ByteView plaintext,
                                                              crypto::RandomSource& random);
std::expected<SecretBytes, MlsLibError> decrypt_with_label(ByteView private_key, std::string_view label,
                                                           ByteView context, ByteView kem_output, ByteView ciphertext);
// The same with the receiver's public key given (see hpke_open_base).
std::expected<SecretBytes, MlsLibError> decrypt_with_label(ByteView private_key, ByteView public_key,
                                                           std::string_view label, ByteView context,
                                                           ByteView kem_output, ByteView ciphertext);

}  // namespace velkor::platform::mls
