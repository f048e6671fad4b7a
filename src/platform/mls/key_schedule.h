// The key schedule of RFC 9420 section 8: joiner, welcome and epoch
// secrets, the secrets derived from each epoch, the exporter, the
// confirmation tag, and the PSK secret of section 8.4. Stateless functions;
// results own their secrets in SecretBytes.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/mls/group_info.h"
#include "platform/mls/hpke.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/proposals.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

using crypto::SecretBytes;

// KDF.Nh zero bytes: the commit secret of a commit without a path and the
// PSK secret when no PSK is used.
SecretBytes zero_secret();

// The secrets derived from one epoch secret (table 4 of the RFC) and the
// init secret of the next epoch.
struct EpochSecrets {
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;
};

struct KeyScheduleEpoch {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  EpochSecrets secrets;
};

// The secrets of an epoch secret, as a group's creator uses them for
// epoch 0.
EpochSecrets derive_epoch_secrets(ByteView epoch_secret);

// The epoch that a commit starts: from the previous init secret, the
// commit secret, the PSK secret and the new group context.
KeyScheduleEpoch derive_epoch(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                              const GroupContext& context);
// The same from the joiner secret, as a new member learns it.
KeyScheduleEpoch derive_epoch_from_joiner(SecretBytes joiner_secret, ByteView psk_secret, const GroupContext& context);

struct WelcomeKeys {
  SecretBytes key;
  SecretBytes nonce;
};
WelcomeKeys welcome_keys(ByteView welcome_secret);

// external_priv, external_pub = KEM.DeriveKeyPair(external_secret).
HpkeKeyPair external_key_pair(ByteView external_secret);

// MLS-Exporter(label, context, length); InvalidInput beyond 255 * Nh bytes.
std::expected<SecretBytes, MlsLibError> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                                                     std::size_t length);

// MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);

struct PskLabel {
  PreSharedKeyId id;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  VELKOR_TLS_STRUCT(PskLabel, id, index, count)
};

// psk_secret over the PSKs in commit order; ids[i] names psks[i]. The zero
// secret for none; InvalidInput when the spans differ in length or there
// are more than 65535.
std::expected<SecretBytes, MlsLibError> psk_secret(std::span<const PreSharedKeyId> ids,
                                                   std::span<const SecretBytes> psks);

}  // namespace velkor::platform::mls
