/*
 * Wraps the HKDF, HMAC, SHA-256, Ed25519 and HPKE primitives in the encodings MLS expects.
 * Derivation, signing and encryption send their label through prefixed, so output made for one
 * purpose does not serve another. derive_secret and derive_tree_secret end in expand_with_label,
 * and sign_with_label and verify_with_label end in SignContentWriter. That writer has a fixed
 * order of use: construct it, append the content, then sign or verify once.
 */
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
  // The inner copy returns the position just after the 8-byte prefix, where the label then starts:
  // "joiner" gives 14 bytes in all.
  std::copy(label.begin(), label.end(), std::copy(kLabelPrefix.begin(), kLabelPrefix.end(), out.begin()));
  return out;
}

}  // namespace

SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  // The limit of 8160 also keeps the cast to 16 bits below lossless. The length is part of the
  // encoded info, so a 16-byte output is not simply the first half of a 32-byte one with the same
  // label.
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
  // The generation serves as the context, always four bytes wide, so one secret and label give a
  // separate output for each generation.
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

// label_ is only a view, and verify reads it again for its error text, so the caller's label must
// outlive the writer. The size hint affects the reservation alone, not the encoding.
SignContentWriter::SignContentWriter(std::string_view label, std::size_t content_size_hint) : label_(label) {
  // Label and two length prefixes of at most four bytes each.
  writer_.reserve(kLabelPrefix.size() + label.size() + content_size_hint + 8);
  writer_.opaque(prefixed(label));
  // The content length is unknown at this point, so the vector stays open and finish closes it at
  // the remembered start.
  content_start_ = writer_.open_vector();
}

const Bytes& SignContentWriter::finish() {
  // Closing the vector a second time would damage the encoding, so one writer serves a single sign
  // or verify call that gets this far.
  fault_unless(!finished_, "a SignContent finished twice");
  finished_ = true;
  writer_.close_vector(content_start_);
  return writer_.bytes();
}

std::expected<Bytes, MlsLibError> SignContentWriter::sign(ByteView private_key) {
  // Tested before finish runs, so a key of the wrong size leaves the writer open and it can still
  // be used with a proper key.
  if (private_key.size() != kSignaturePrivateKeySize) {
    return std::unexpected(invalid_input("signature private key must be 32 bytes"));
  }
  auto signature = crypto::ed25519_sign(private_key, finish());
  if (!signature) {
    return std::unexpected(MlsLibError{MlsLibError::Kind::Crypto, "signing failed: " + signature.error().display()});
  }
  return Bytes(signature->begin(), signature->end());
}

std::expected<void, MlsLibError> SignContentWriter::verify(ByteView public_key, ByteView signature) {
  if (!crypto::ed25519_verify(public_key, finish(), signature)) {
    return std::unexpected(MlsLibError{MlsLibError::Kind::InvalidSignature,
                                       "signature with label \"" + std::string(label_) + "\" does not verify"});
  }
  return {};
}

std::expected<Bytes, MlsLibError> sign_with_label(ByteView private_key, std::string_view label, ByteView content) {
  SignContentWriter writer(label, content.size());
  // Written raw because the open content vector already supplies the length prefix; a second
  // prefix would change the signed bytes.
  writer.content().raw(content);
  return writer.sign(private_key);
}

std::expected<void, MlsLibError> verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                                   ByteView signature) {
  SignContentWriter writer(label, content.size());
  writer.content().raw(content);
  return writer.verify(public_key, signature);
}

std::expected<HpkeCiphertext, MlsLibError> encrypt_with_label(ByteView public_key, std::string_view label,
                                                              ByteView context, ByteView plaintext,
                                                              crypto::RandomSource& random) {
  // Label and context travel as the HPKE info, with the associated data left empty. The receiver
  // must rebuild the same info in decrypt_with_label, or opening fails.
  EncryptContext info{prefixed(label), Bytes(context.begin(), context.end())};
  auto sealed = hpke_seal_base(public_key, encode(info), {}, plaintext, random);
  if (!sealed) return std::unexpected(sealed.error());
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

namespace {

std::expected<SecretBytes, MlsLibError> as_secret(std::expected<Bytes, MlsLibError> opened) {
  if (!opened) return std::unexpected(opened.error());
  // The plaintext is copied into SecretBytes first and the ordinary buffer wiped afterwards, so no
  // readable copy stays behind in freed memory.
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
