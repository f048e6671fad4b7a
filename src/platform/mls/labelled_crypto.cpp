#include "platform/mls/labelled_crypto.h"

#include <algorithm>

#include "platform/base/internal_fault.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hash.h"
#include "platform/mls/hpke.h"

namespace velkor::platform::mls {

namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

Bytes prefixed(std::string_view label) {
  Bytes out(kLabelPrefix.size() + label.size());
  std::copy(label.begin(), label.end(), std::copy(kLabelPrefix.begin(), kLabelPrefix.end(), out.begin()));
  return out;
}

}  // namespace

SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  fault_unless(length <= kMaxExpandSize, "ExpandWithLabel length beyond 255 * Nh");
  KdfLabel info{static_cast<std::uint16_t>(length), prefixed(label), Bytes(context.begin(), context.end())};
  auto out = crypto::hkdf_expand(secret, encode(info), length);
  if (!out) throw InternalFault("HKDF-Expand refused an in-range length");
  return std::move(*out);
}

SecretBytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashSize);
}

SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length) {
  TlsWriter context;
  context.u32(generation);
  return expand_with_label(secret, label, context.bytes(), length);
}

Bytes hash(ByteView data) {
  crypto::Sha256Digest digest = crypto::sha256(data);
  return Bytes(digest.begin(), digest.end());
}

Bytes mac(ByteView key, ByteView data) {
  crypto::Sha256Digest digest = crypto::hmac_sha256(key, data);
  return Bytes(digest.begin(), digest.end());
}

bool verify_mac(ByteView key, ByteView data, ByteView tag) { return crypto::constant_time_equal(mac(key, data), tag); }

Bytes ref_hash(std::string_view label, ByteView value) {
  RefHashInput input{Bytes(label.begin(), label.end()), Bytes(value.begin(), value.end())};
  return hash(encode(input));
}

std::expected<Bytes, MlsLibError> sign_with_label(ByteView private_key, std::string_view label, ByteView content) {
  if (private_key.size() != kSignaturePrivateKeySize) {
    return std::unexpected(invalid_input("signature private key must be 32 bytes"));
  }
  SignContent sign_content{prefixed(label), Bytes(content.begin(), content.end())};
  auto signature = crypto::ed25519_sign(private_key, encode(sign_content));
  if (!signature) {
    return std::unexpected(MlsLibError{MlsLibError::Kind::Crypto, "signing failed: " + signature.error().display()});
  }
  return Bytes(signature->begin(), signature->end());
}

std::expected<void, MlsLibError> verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                                   ByteView signature) {
  SignContent sign_content{prefixed(label), Bytes(content.begin(), content.end())};
  auto verified = crypto::ed25519_verify(public_key, encode(sign_content), signature);
  if (!verified) {
    return std::unexpected(MlsLibError{MlsLibError::Kind::InvalidSignature,
                                       "signature with label \"" + std::string(label) + "\" does not verify"});
  }
  return {};
}

std::expected<HpkeCiphertext, MlsLibError> encrypt_with_label(ByteView public_key, std::string_view label,
                                                              ByteView context, ByteView plaintext,
                                                              crypto::RandomSource& random) {
  EncryptContext info{prefixed(label), Bytes(context.begin(), context.end())};
  auto sealed = hpke_seal_base(public_key, encode(info), {}, plaintext, random);
  if (!sealed) return std::unexpected(sealed.error());
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

namespace {

std::expected<SecretBytes, MlsLibError> as_secret(std::expected<Bytes, MlsLibError> opened) {
  if (!opened) return std::unexpected(opened.error());
  SecretBytes plaintext(*opened);
  crypto::wipe(*opened);
  return plaintext;
}

}  // namespace

std::expected<SecretBytes, MlsLibError> decrypt_with_label(ByteView private_key, std::string_view label,
                                                           ByteView context, ByteView kem_output, ByteView ciphertext) {
  EncryptContext info{prefixed(label), Bytes(context.begin(), context.end())};
  return as_secret(hpke_open_base(kem_output, private_key, encode(info), {}, ciphertext));
}

std::expected<SecretBytes, MlsLibError> decrypt_with_label(ByteView private_key, ByteView public_key,
                                                           std::string_view label, ByteView context,
                                                           ByteView kem_output, ByteView ciphertext) {
  EncryptContext info{prefixed(label), Bytes(context.begin(), context.end())};
  return as_secret(hpke_open_base(kem_output, private_key, public_key, encode(info), {}, ciphertext));
}

}  // namespace velkor::platform::mls
