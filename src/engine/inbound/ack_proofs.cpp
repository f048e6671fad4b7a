// Proofs of receipt on delivery acknowledgements. Between keyed engines an
// acknowledgement counts only when its sender proves it made it: a tag under
// the key the two identities agree on, or the acknowledger's signature. A
// sender that is no address binds no key, so it can prove nothing; its
// acknowledgements count as they are.
#include "core/peer_address.h"
#include "engine/inbound/ack_proof_source.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "file_transfer/media_chunk_envelope.h"
#include "mls/control/ack_proof.h"
#include "mls/identity_keys.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
namespace control = mls::control;
using platform::crypto::SecretBytes;

namespace {

constexpr std::string_view kSealedSessionPrefix = "__MLS_ENC__";

bool is_address(std::string_view user_id) { return core::parse_address(user_id).has_value(); }

// A key as "__ctrl_pk" carries it; none for anything else.
std::optional<Bytes> decoded_key(std::string_view encoded) {
  if (encoded.empty() || encoded.size() > 64) return std::nullopt;
  auto key = platform::codec::base64_decode(encoded);
  if (!key || key->size() != control::kAckKeyBytes) return std::nullopt;
  return std::move(*key);
}

}  // namespace

AckProofSource AckProofSource::of(const core::Message& received, bool unopened) {
  AckProofSource source{.provable = !unopened,
                        .sealed_in_session = received.content.starts_with(kSealedSessionPrefix) ||
                                             (received.binary_content &&
                                              file_transfer::is_media_envelope(*received.binary_content)),
                        .offered_sender_key = {}};
  if (const auto key = received.metadata.find(std::string(control::kControlPublicKeyKey));
      key != received.metadata.end()) {
    source.offered_sender_key = key->second;
  }
  return source;
}

const SecretBytes* Velkor::ack_key_with(std::string_view peer, std::optional<ByteView> offered_key,
                                        bool look_in_session) {
  const MlsManagerHandle manager = mls_->manager;
  if (!manager) return nullptr;
  if (const SecretBytes* kept = mls_->ack_keys.find(peer)) return kept;
  std::optional<Bytes> key;
  if (offered_key && control::key_belongs_to(*offered_key, peer)) key = Bytes(offered_key->begin(), offered_key->end());
  if (!key && look_in_session) {
    auto guard = manager->read();
    if (!guard) return nullptr;
    auto in_session = (**guard)->session_peer_key(peer);
    if (in_session && *in_session && control::key_belongs_to(**in_session, peer)) key = std::move(**in_session);
  }
  if (!key) return nullptr;
  auto signer = control_signer();
  if (!signer) return nullptr;
  auto agreed = control::pairwise_ack_key(signer->private_key(), local_user_id_, *key, peer);
  if (!agreed) {
    log::warn(kProtocolLogTarget, "Cannot agree on an acknowledgement key with a peer",
              {log::field("peer", peer), log::field("error", agreed.error().display())});
    return nullptr;
  }
  mls_->ack_keys.keep(peer, std::move(*agreed));
  return mls_->ack_keys.find(peer);
}

void Velkor::prove_acknowledgement(core::Message& ack, const AckProofSource& source) {
  if (!source.provable || !mls_->manager) return;
  const std::optional<Bytes> offered = decoded_key(source.offered_sender_key);
  if (const SecretBytes* key = ack_key_with(ack.recipient, offered ? std::optional<ByteView>(*offered) : std::nullopt,
                                            source.sealed_in_session)) {
    // Its recipient sealed the frame in the session with us and finds our key there.
    if (source.sealed_in_session) {
      control::put_ack_tag(ack, key->view(), std::nullopt);
      return;
    }
    std::expected<Bytes, mls::MlsError> own_key = std::unexpected(mls::MlsError::not_initialized());
    if (auto guard = mls_->manager->read()) own_key = (**guard)->identity_public_key();
    if (own_key) {
      control::put_ack_tag(ack, key->view(), ByteView(*own_key));
      return;
    }
  }
  auto signer = control_signer();
  if (!signer) return;
  if (auto signed_ack = control::put_ack_signature(ack, *signer); !signed_ack) {
    log::error(kProtocolLogTarget, "Failed to prove a delivery acknowledgement",
               {log::field("ack_to", ack.recipient), log::field("error", signed_ack.error().display())});
  }
}

Velkor::AckProofCheck Velkor::check_acknowledgement_proof(const core::Message& ack, std::string& error) {
  if (!is_address(ack.sender)) return AckProofCheck::NotNeeded;
  auto carried = control::read_ack_proof(ack);
  if (!carried) {
    error = carried.error().display();
    return AckProofCheck::Invalid;
  }
  if (!*carried) return AckProofCheck::Missing;
  if ((*carried)->is_tag()) {
    const std::optional<Bytes>& offered = (*carried)->signer_key;
    // A tag without the key came for a message sealed in the session with its maker.
    const SecretBytes* key =
        ack_key_with(ack.sender, offered ? std::optional<ByteView>(*offered) : std::nullopt, !offered);
    if (key == nullptr) {
      error = "no acknowledgement key is agreed with its sender";
      return AckProofCheck::Invalid;
    }
    if (control::ack_tag_matches(ack, key->view(), (*carried)->proof)) return AckProofCheck::Proven;
    error = "its tag is not the one the key agreed with its sender gives";
    return AckProofCheck::Invalid;
  }
  if (auto checked = control::check_ack_signature(ack, *(*carried)->signer_key, (*carried)->proof); !checked) {
    error = checked.error().display();
    return AckProofCheck::Invalid;
  }
  // The key is the acknowledger's now: what this device acknowledges to it
  // from now on takes a tag, not a signature.
  (void)ack_key_with(ack.sender, ByteView(*(*carried)->signer_key), false);
  return AckProofCheck::Proven;
}

}  // namespace velkor::engine
