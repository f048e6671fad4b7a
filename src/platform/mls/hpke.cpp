/*
 * Sets up HPKE contexts from an X25519 agreement and seals or opens messages with them under
 * AES-128-GCM. Both directions take the same path: dh, then extract_and_expand over the two public
 * values, then key_schedule, whose outputs move into a sender or receiver context through
 * HpkeSetupAccess. A context counts its messages, and current_nonce mixes that counter into the
 * base nonce, so both sides must process messages in the same order. The single-shot functions
 * build a context, use it for one message and drop it.
 */
#include "platform/mls/hpke.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "platform/base/internal_fault.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hash.h"

namespace velkor::platform::mls {

namespace {

constexpr std::size_t kNh = 32;  // HKDF-SHA256 output
constexpr std::size_t kNk = 16;  // AES-128-GCM key
constexpr std::size_t kNn = 12;  // AES-128-GCM nonce
constexpr std::uint8_t kModeBase = 0x00;

// "KEM" || I2OSP(0x0020, 2) and "HPKE" || kem_id || kdf_id || aead_id.
constexpr std::array<std::uint8_t, 5> kKemSuiteId = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::array<std::uint8_t, 10> kHpkeSuiteId = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view kVersionLabel = "HPKE-v1";

// Copies `part` to offset `at` and moves `at` past it. Nothing is bounds-checked, so the caller
// must first size `out` for the sum of the parts, as labeled_extract does.
void append(std::span<std::uint8_t> out, std::size_t& at, ByteView part) {
  std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  at += part.size();
}

// Puts version, suite id and label in front of the input, so equal input under another label or
// suite gives unrelated output. The buffer is SecretBytes because `ikm` may be a DH result or a
// key seed. For "eae_prk" with a 32-byte DH secret it holds 7 + 5 + 7 + 32 = 51 bytes.
SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  SecretBytes labeled_ikm(kVersionLabel.size() + suite_id.size() + label.size() + ikm.size());
  std::size_t at = 0;
  append(labeled_ikm.mutable_view(), at, as_bytes(kVersionLabel));
  append(labeled_ikm.mutable_view(), at, suite_id);
  append(labeled_ikm.mutable_view(), at, as_bytes(label));
  append(labeled_ikm.mutable_view(), at, ikm);
  return crypto::hkdf_extract(salt, labeled_ikm.view());
}

// REQUIRES: length <= kHpkeMaxExportSize.
SecretBytes labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
  Bytes labeled_info;
  labeled_info.reserve(2 + kVersionLabel.size() + suite_id.size() + label.size() + info.size());
  // The length goes in as two big-endian bytes: 32 becomes 00 20, and the maximum 8160 becomes 1F
  // E0. As it is part of the hashed info, a shorter output is not a prefix of a longer one.
  labeled_info.push_back(static_cast<std::uint8_t>(length >> 8));
  labeled_info.push_back(static_cast<std::uint8_t>(length));
  labeled_info.insert(labeled_info.end(), kVersionLabel.begin(), kVersionLabel.end());
  labeled_info.insert(labeled_info.end(), suite_id.begin(), suite_id.end());
  labeled_info.insert(labeled_info.end(), label.begin(), label.end());
  labeled_info.insert(labeled_info.end(), info.begin(), info.end());
  auto out = crypto::hkdf_expand(prk, labeled_info, length);
  // Callers pass fixed sizes of 12, 16 or 32 bytes, or a length that export_secret has already
  // bounded, so a failure here is a programming error rather than bad input.
  if (!out) throw InternalFault("HPKE expansion beyond the HKDF output limit");
  return std::move(*out);
}

// The sender passes its ephemeral private key with the recipient's public key, the receiver its
// own private key with `enc`; both arrive at the same secret. Wrong sizes are told apart from a
// failed agreement, which is reported as Crypto.
std::expected<SecretBytes, MlsLibError> dh(ByteView private_key, ByteView public_key) {
  if (public_key.size() != kHpkePublicKeySize) {
    return std::unexpected(invalid_input("HPKE public key must be 32 bytes, got " + std::to_string(public_key.size())));
  }
  if (private_key.size() != kHpkePrivateKeySize) {
    return std::unexpected(invalid_input("HPKE private key must be 32 bytes"));
  }
  auto shared = crypto::x25519(private_key, public_key);
  if (!shared) {
    return std::unexpected(
        MlsLibError{MlsLibError::Kind::Crypto, "HPKE key agreement failed: " + shared.error().display()});
  }
  return std::move(*shared);
}

// Raw DH output is not used as a key directly. Expanding with `kem_context` ties the shared secret
// to both public values, so a change to either one gives different keys.
SecretBytes extract_and_expand(ByteView dh_secret, ByteView kem_context) {
  SecretBytes eae_prk = labeled_extract(kKemSuiteId, {}, "eae_prk", dh_secret);
  return labeled_expand(kKemSuiteId, eae_prk.view(), "shared_secret", kem_context, kNh);
}

// `enc` comes first and the recipient's key second, 64 bytes together. Both setup directions rely
// on this order; if one side swapped it, the keys would differ and opening would fail.
Bytes kem_context(ByteView enc, ByteView public_key_r) {
  Bytes out(enc.begin(), enc.end());
  out.insert(out.end(), public_key_r.begin(), public_key_r.end());
  return out;
}

// The fields are 16, 12 and 32 bytes long. They share one type, so the compiler would not notice a
// swap between them in key_schedule or in the context constructors.
struct ScheduleKeys {
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
};

// KeySchedule(mode_base, shared_secret, info, "", "").
ScheduleKeys key_schedule(ByteView shared_secret, ByteView info) {
  // Base mode has no PSK, but the hash of the empty id still takes its place in the context, which
  // is 1 + 32 + 32 = 65 bytes long.
  SecretBytes psk_id_hash = labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
  Bytes context;
  context.reserve(1 + 2 * kNh);
  context.push_back(kModeBase);
  context.insert(context.end(), psk_id_hash.view().begin(), psk_id_hash.view().end());
  context.insert(context.end(), info_hash.view().begin(), info_hash.view().end());
  // The shared secret is the salt here, and the input keying material is empty because there is no
  // PSK.
  SecretBytes secret = labeled_extract(kHpkeSuiteId, shared_secret, "secret", {});
  return ScheduleKeys{labeled_expand(kHpkeSuiteId, secret.view(), "key", context, kNk),
                      labeled_expand(kHpkeSuiteId, secret.view(), "base_nonce", context, kNn),
                      labeled_expand(kHpkeSuiteId, secret.view(), "exp", context, kNh)};
}

}  // namespace

// Friend of both context classes, through which the setup functions reach their non-public
// constructors.
struct HpkeSetupAccess {
  static HpkeSenderContext sender(ScheduleKeys keys) {
    return HpkeSenderContext(std::move(keys.key), std::move(keys.base_nonce), std::move(keys.exporter_secret));
  }
  static HpkeReceiverContext receiver(ScheduleKeys keys) {
    return HpkeReceiverContext(std::move(keys.key), std::move(keys.base_nonce), std::move(keys.exporter_secret));
  }
};

// Deterministic: the same `ikm` gives the same pair. Its length is not checked, and the private
// key can be no harder to guess than `ikm` is.
HpkeKeyPair hpke_derive_key_pair(ByteView ikm) {
  SecretBytes dkp_prk = labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm);
  SecretBytes private_key = labeled_expand(kKemSuiteId, dkp_prk.view(), "sk", {}, kHpkePrivateKeySize);
  auto public_key = crypto::x25519_public_key(private_key.view());
  if (!public_key) throw InternalFault("X25519 refused a 32-byte private key");
  return HpkeKeyPair{std::move(private_key), Bytes(public_key->begin(), public_key->end())};
}

HpkeKeyPair hpke_generate_key_pair(crypto::RandomSource& random) {
  // The random bytes are a seed, not the private key itself; they still pass through the labelled
  // derivation.
  SecretBytes ikm(kHpkePrivateKeySize);
  random.fill(ikm.mutable_view());
  return hpke_derive_key_pair(ikm.view());
}

std::expected<Bytes, MlsLibError> hpke_public_key(ByteView private_key) {
  if (private_key.size() != kHpkePrivateKeySize) {
    return std::unexpected(invalid_input("HPKE private key must be 32 bytes"));
  }
  auto public_key = crypto::x25519_public_key(private_key);
  if (!public_key) return std::unexpected(MlsLibError{MlsLibError::Kind::Crypto, public_key.error().display()});
  return Bytes(public_key->begin(), public_key->end());
}

HpkeContext::HpkeContext(SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret)
    : key_(std::move(key)), base_nonce_(std::move(base_nonce)), exporter_secret_(std::move(exporter_secret)) {}

std::expected<SecretBytes, MlsLibError> HpkeContext::export_secret(ByteView exporter_context,
                                                                   std::size_t length) const {
  // Checked here so that a caller's length is answered with an error and does not reach the throw
  // in labeled_expand. 8160 passes, 8161 does not.
  if (length > kHpkeMaxExportSize) {
    return std::unexpected(invalid_input("HPKE export length " + std::to_string(length) + " exceeds 8160"));
  }
  // The message counter plays no part, so exports may come before, between or after messages, and
  // equal arguments give equal secrets.
  return labeled_expand(kHpkeSuiteId, exporter_secret_.view(), "sec", exporter_context, length);
}

std::expected<SecretBytes, MlsLibError> HpkeContext::current_nonce() const {
  // The counter is 96 bits wide in the RFC; 64 bits are never exhausted in
  // practice, but the limit is still enforced rather than wrapped.
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(MlsLibError{MlsLibError::Kind::Exhausted, "HPKE message limit reached"});
  }
  // Works on a clone, since the base nonce must stay unchanged for later messages.
  SecretBytes nonce = base_nonce_.clone();
  for (std::size_t i = 0; i < 8; ++i) {
    // XORs the counter, big-endian, into the last eight nonce bytes: i = 0 reaches byte 11 and i =
    // 7 byte 4, while bytes 0 to 3 stay as they are. With seq_ = 258 (0x0102), byte 11 is XORed
    // with 02 and byte 10 with 01.
    nonce.data()[kNn - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  return nonce;
}

std::expected<Bytes, MlsLibError> HpkeSenderContext::seal(ByteView aad, ByteView plaintext) {
  auto nonce = current_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = crypto::aes128gcm_seal(key_.view(), nonce->view(), aad, plaintext);
  if (!sealed) {
    return std::unexpected(MlsLibError{MlsLibError::Kind::Crypto, "HPKE seal failed: " + sealed.error().display()});
  }
  // Must follow each successful seal: two messages under the same key and nonce would break
  // AES-GCM's secrecy and authentication.
  ++seq_;
  return std::move(*sealed);
}

std::expected<Bytes, MlsLibError> HpkeReceiverContext::open(ByteView aad, ByteView ciphertext) {
  auto nonce = current_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto opened = crypto::aes128gcm_open(key_.view(), nonce->view(), aad, ciphertext);
  if (!opened) return std::unexpected(MlsLibError{MlsLibError::Kind::DecryptionFailed, "HPKE open failed"});
  // A damaged ciphertext returns above without using up a number, so the genuine message for this
  // position can still be opened.
  ++seq_;
  return std::move(*opened);
}

std::expected<HpkeSenderSetup, MlsLibError> hpke_setup_base_s(ByteView public_key, ByteView info,
                                                              crypto::RandomSource& random) {
  HpkeKeyPair ephemeral = hpke_generate_key_pair(random);
  auto dh_secret = dh(ephemeral.private_key.view(), public_key);
  if (!dh_secret) return std::unexpected(dh_secret.error());
  SecretBytes shared = extract_and_expand(dh_secret->view(), kem_context(ephemeral.public_key, public_key));
  // `enc` may be moved out now because kem_context has already read it. The recipient needs these
  // bytes to repeat the agreement.
  return HpkeSenderSetup{std::move(ephemeral.public_key), HpkeSetupAccess::sender(key_schedule(shared.view(), info))};
}

std::expected<HpkeReceiverContext, MlsLibError> hpke_setup_base_r(ByteView enc, ByteView private_key, ByteView info) {
  auto dh_secret = dh(private_key, enc);
  if (!dh_secret) return std::unexpected(dh_secret.error());
  // The recipient's public key is needed for kem_context, where the sender used it too.
  auto public_key = hpke_public_key(private_key);
  if (!public_key) return std::unexpected(public_key.error());
  SecretBytes shared = extract_and_expand(dh_secret->view(), kem_context(enc, *public_key));
  return HpkeSetupAccess::receiver(key_schedule(shared.view(), info));
}

std::expected<HpkeReceiverContext, MlsLibError> hpke_setup_base_r(ByteView enc, ByteView private_key,
                                                                  ByteView public_key, ByteView info) {
  // dh checks `enc` and the private key but never sees this key, so its size is checked here.
  if (public_key.size() != kHpkePublicKeySize) {
    return std::unexpected(invalid_input("HPKE public key must be 32 bytes, got " + std::to_string(public_key.size())));
  }
  auto dh_secret = dh(private_key, enc);
  if (!dh_secret) return std::unexpected(dh_secret.error());
  SecretBytes shared = extract_and_expand(dh_secret->view(), kem_context(enc, public_key));
  return HpkeSetupAccess::receiver(key_schedule(shared.view(), info));
}

std::expected<HpkeSealed, MlsLibError> hpke_seal_base(ByteView public_key, ByteView info, ByteView aad,
                                                      ByteView plaintext, crypto::RandomSource& random) {
  auto setup = hpke_setup_base_s(public_key, info, random);
  if (!setup) return std::unexpected(setup.error());
  // A new context starts at counter 0, so the nonce equals the base nonce. That is sound because
  // each call makes its own ephemeral key and thus its own AES key.
  auto ciphertext = setup->context.seal(aad, plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return HpkeSealed{std::move(setup->enc), std::move(*ciphertext)};
}

std::expected<Bytes, MlsLibError> hpke_open_base(ByteView enc, ByteView private_key, ByteView info, ByteView aad,
                                                 ByteView ciphertext) {
  auto context = hpke_setup_base_r(enc, private_key, info);
  if (!context) return std::unexpected(context.error());
  return context->open(aad, ciphertext);
}

std::expected<Bytes, MlsLibError> hpke_open_base(ByteView enc, ByteView private_key, ByteView public_key,
                                                 ByteView info, ByteView aad, ByteView ciphertext) {
  auto context = hpke_setup_base_r(enc, private_key, public_key, info);
  if (!context) return std::unexpected(context.error());
  return context->open(aad, ciphertext);
}

}  // namespace velkor::platform::mls
