/*
 * Turns the secrets of a commit into those of the epoch it starts. derive_epoch computes the
 * joiner secret and passes it to derive_epoch_from_joiner, so existing members and new ones share
 * the same final steps and agree when their inputs agree. psk_secret prepares one input of that
 * chain, while welcome_keys, mls_exporter, external_key_pair and confirmation_tag work on single
 * secrets that come out of it.
 */
#include "platform/mls/key_schedule.h"

#include <limits>

#include "platform/crypto/hash.h"
#include "platform/mls/labelled_crypto.h"

namespace velkor::platform::mls {

SecretBytes zero_secret() { return SecretBytes(kHashSize); }

EpochSecrets derive_epoch_secrets(ByteView epoch_secret) {
  return EpochSecrets{derive_secret(epoch_secret, "sender data"), derive_secret(epoch_secret, "encryption"),
                      derive_secret(epoch_secret, "exporter"),    derive_secret(epoch_secret, "external"),
                      derive_secret(epoch_secret, "confirm"),     derive_secret(epoch_secret, "membership"),
                      derive_secret(epoch_secret, "resumption"),  derive_secret(epoch_secret, "authentication"),
                      derive_secret(epoch_secret, "init")};
}

KeyScheduleEpoch derive_epoch(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                              const GroupContext& context) {
  // The argument order is part of the result: swapping the two secrets gives another joiner
  // secret, and members would no longer agree.
  SecretBytes extracted = crypto::hkdf_extract(init_secret, commit_secret);
  SecretBytes joiner = expand_with_label(extracted.view(), "joiner", encode(context), kHashSize);
  return derive_epoch_from_joiner(std::move(joiner), psk_secret, context);
}

KeyScheduleEpoch derive_epoch_from_joiner(SecretBytes joiner_secret, ByteView psk_secret, const GroupContext& context) {
  SecretBytes member = crypto::hkdf_extract(joiner_secret.view(), psk_secret);
  // Derived without the group context, so a joiner can open the Welcome's group info before it
  // knows the context that the epoch secret needs.
  SecretBytes welcome = derive_secret(member.view(), "welcome");
  SecretBytes epoch = expand_with_label(member.view(), "epoch", encode(context), kHashSize);
  // joiner_secret is moved out only here, after the extraction above has read it.
  return KeyScheduleEpoch{std::move(joiner_secret), std::move(welcome), derive_epoch_secrets(epoch.view())};
}

WelcomeKeys welcome_keys(ByteView welcome_secret) {
  return WelcomeKeys{expand_with_label(welcome_secret, "key", {}, kAeadKeySize),
                     expand_with_label(welcome_secret, "nonce", {}, kAeadNonceSize)};
}

HpkeKeyPair external_key_pair(ByteView external_secret) { return hpke_derive_key_pair(external_secret); }

std::expected<SecretBytes, MlsLibError> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                                                     std::size_t length) {
  // Checked here because expand_with_label raises an InternalFault for the same condition, while a
  // caller's length should come back as an error.
  if (length > kMaxExpandSize) {
    return std::unexpected(invalid_input("exporter length " + std::to_string(length) + " exceeds 8160"));
  }
  SecretBytes labelled = derive_secret(exporter_secret, label);
  return expand_with_label(labelled.view(), "exported", hash(context), length);
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return mac(confirmation_key, confirmed_transcript_hash);
}

std::expected<SecretBytes, MlsLibError> psk_secret(std::span<const PreSharedKeyId> ids,
                                                   std::span<const SecretBytes> psks) {
  if (ids.size() != psks.size()) return std::unexpected(invalid_input("one PSK is needed per PSK id"));
  // Index and count are 16-bit in PskLabel, so this keeps the cast below lossless. At 65535 ids
  // the last index is 65534 and the loop counter does not wrap.
  if (ids.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(invalid_input("more than 65535 PSKs"));
  }
  SecretBytes secret = zero_secret();
  auto count = static_cast<std::uint16_t>(ids.size());
  for (std::uint16_t i = 0; i < count; ++i) {
    SecretBytes extracted = crypto::hkdf_extract({}, psks[i].view());
    PskLabel label{ids[i], i, count};
    SecretBytes input = expand_with_label(extracted.view(), "derived psk", encode(label), kHashSize);
    // Each round feeds in the previous result, so order matters. For two PSKs the first round
    // mixes input 0 with the zero secret, and the second mixes input 1 with that result.
    secret = crypto::hkdf_extract(input.view(), secret.view());
  }
  return secret;
}

}  // namespace velkor::platform::mls
