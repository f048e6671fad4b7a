// Pushing the local key package (with the capability advert) to a peer,
// and the push bookkeeping: who got one, the frame a later push of the same
// package sends again, whether the peer acknowledged that frame, and the
// rate-limited warning when the pool had to hand out a package another peer
// also holds.
#include "engine/mls/key_package_frame.h"
#include "engine/mls/key_package_payload.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// 300 s, measured from one timestamp shared by all peers, not kept per peer.
constexpr std::uint64_t kPoolWarningIntervalNanos = 300'000'000'000;
// The peer reads the package's remaining lifetime from the frame, which a
// later copy overstates by its age: a frame goes out again for at most an
// hour, longer than the longest wait between two pushes.
constexpr std::uint64_t kFrameReuseNanos = 3'600'000'000'000;

constexpr std::string_view kPoolExhaustedDetail =
    "key-package pool at capacity: this peer was advertised an init key another peer also holds, weakening forward "
    "secrecy at session establishment until packages are consumed or expire";

}  // namespace

// Builds and signs a new frame each time, even if an unchanged one is kept for the peer.
std::expected<void, ProtocolError> Velkor::send_key_package(std::string_view peer, bool session_reset) {
  return push_key_package(peer, session_reset, KeyPackageFrameUse::New);
}

// Gets the package for this peer, builds or reuses the signed frame, hands it over, and only then
// updates the peer's push record. An error on the way leaves that record as it was, so a failed
// push does not count as one. The pool warning comes before the hand-over and can fire even if the
// push then fails.
std::expected<void, ProtocolError> Velkor::push_key_package(std::string_view peer, bool session_reset,
                                                            KeyPackageFrameUse use) {
  if (!mls_->manager) return std::unexpected(ProtocolError::mls_not_initialized());
  // The read guard ends with the lambda. Signing the frame further down takes the same lock again
  // through sign_control_message, so it must not still be held there.
  auto push = [&]() -> std::expected<mls::PushKeyPackage, ProtocolError> {
    auto guard = mls_->manager->read();
    if (!guard) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
    auto pushed = (**guard)->key_package_for_push(peer);
    if (!pushed) return std::unexpected(protocol_error_from_mls(pushed.error()));
    return std::move(*pushed);
  }();
  if (!push) return std::unexpected(std::move(push.error()));

  const platform::time::Instant now = clock_->now_monotonic();
  if (push->shared_at_capacity &&
      (!mls_->pool_warning_at || now.nanos_since(*mls_->pool_warning_at) >= kPoolWarningIntervalNanos)) {
    mls_->pool_warning_at = now;
    log::warn(kProtocolLogTarget, "Key-package pool at capacity; this peer shares an init key with another",
              {log::field("peer_id", peer)});
    sealed::emit_security_warning(security_warning_sink(), peer,
                                  protocol::SecurityWarningCode::PushKeyPackagePoolExhausted, kPoolExhaustedDetail);
  }

  // Built even when an old frame may go out again, since the comparison below needs the current
  // package and advert.
  const KeyPackagePayload payload = build_key_package_payload(push->bundle, session_reset);
  auto& pushes = mls_->key_package_pushes;
  std::shared_ptr<const KeyPackageFrame> frame;
  // Reuse needs the caller's consent, a kept frame, an age under one hour and an unchanged
  // package, reset flag and advert. A frame built at 0 s can go out again at 3599 s but not at
  // 3600 s. Reuse leaves built_at alone, so repeated pushes do not extend the hour.
  if (const auto pushed = pushes.find(peer); use == KeyPackageFrameUse::SameWhileUnchanged &&
                                             pushed != pushes.end() && pushed->second.frame &&
                                             now.nanos_since(pushed->second.frame->built_at) < kFrameReuseNanos &&
                                             same_package_and_advert(pushed->second.frame->payload, payload)) {
    frame = pushed->second.frame;
  } else {
    auto built = build_key_package_frame(peer, payload);
    if (!built) return std::unexpected(std::move(built.error()));
    frame = std::make_shared<const KeyPackageFrame>(
        KeyPackageFrame{.payload = payload, .message = std::move(*built), .built_at = now});
  }

  auto handed = hand_over(frame->message, HandOver{});
  if (!handed) return std::unexpected(std::move(handed.error()));
  // A hand-over can complete without the message being taken; the refusal is then returned as this
  // method's error.
  if (!handed->taken()) {
    log::debug(kProtocolLogTarget, "Key package send deferred",
               {log::field("peer_id", peer), log::field("error", handed->refusal->display())});
    return std::unexpected(std::move(*handed->refusal));
  }
  auto entry = pushes.find(peer);
  if (entry == pushes.end()) {
    // At the cap the whole map is dropped, not one entry. The other peers lose their kept frames,
    // acknowledgements and counts, so their next push builds a new frame.
    if (pushes.size() >= kKeyPackagePushesCap) pushes.clear();
    entry = pushes.emplace(std::string(peer), KeyPackagePush{}).first;
  }
  entry->second.pushed_at = now;
  // Compared before the new frame is stored, as the acknowledgement belongs to one frame: the same
  // frame keeps it, another one starts unacknowledged.
  if (entry->second.frame != frame) entry->second.frame_acknowledged = false;
  // A reset asks for a new session at its own moment: it is never repeated.
  entry->second.frame = session_reset ? nullptr : frame;
  if (session_reset) entry->second.repush_count = 0;
  log::debug(kProtocolLogTarget, "Sent key package",
             {log::field("peer_id", peer), log::field("message_id", frame->message.id.to_string())});
  return {};
}

// Only the id of the frame now kept for the peer counts. An acknowledgement of an older frame is
// ignored, and so is one that follows a reset push, because no frame is kept then.
void Velkor::note_key_package_acknowledged(std::string_view peer, const platform::codec::Uuid& message_id) {
  const auto pushed = mls_->key_package_pushes.find(peer);
  if (pushed == mls_->key_package_pushes.end() || !pushed->second.frame ||
      pushed->second.frame->message.id != message_id) {
    return;
  }
  pushed->second.frame_acknowledged = true;
}

// The prefix and the JSON form the content, and signing comes last so that it covers the finished
// message. A message that cannot be signed is not returned.
std::expected<core::Message, ProtocolError> Velkor::build_key_package_frame(std::string_view peer,
                                                                           const KeyPackagePayload& payload) {
  std::string content(kKeyPackageMessagePrefix);
  content += write_key_package_payload(payload);
  auto message =
      build_control_message(peer, std::move(content), core::MessagePriority::Low, std::nullopt, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  if (auto signed_frame = sign_control_message(*message); !signed_frame) {
    return std::unexpected(std::move(signed_frame.error()));
  }
  return std::move(*message);
}

// Both times are taken from the clock at this call, so they differ between two payloads for the
// same package. A disabled feature is advertised as an empty list.
KeyPackagePayload Velkor::build_key_package_payload(const mls::KeyPackageBundle& bundle, bool session_reset) const {
  return KeyPackagePayload{
      .user_id = local_user_id_,
      .key_package_data = bundle.key_package_data,
      .remaining_lifetime_ms = bundle.remaining_validity_ms(*clock_),
      .timestamp_ms = clock_->now_unix_millis_u64(),
      .session_reset = session_reset,
      .wire_versions = config_.wire_v1_enabled ? Bytes{1} : Bytes{},
      .env_versions = config_.encryption.sealed_envelope_enabled ? Bytes{1} : Bytes{},
      .rich_versions = config_.encryption.rich_payload_enabled ? Bytes{1} : Bytes{},
      .data_versions = config_.data_layer_enabled ? Bytes{1, 2, 3, 4, 5, 6, 7} : Bytes{},
      .ctrl_versions = Bytes{2},
      .nostr_pubkey = transports_->nostr_public_key(),
  };
}

void Velkor::backfill_rich_capability(const std::vector<std::string>& peers) {
  for (const std::string& member : peers) {
    // An entry exists only after a push was taken, so peers already served are skipped, while one
    // whose push failed is tried again on the next call. A failure does not stop the loop.
    if (mls_->key_package_pushes.contains(member)) continue;
    if (auto sent = send_key_package(member, false); !sent) {
      log::debug(kProtocolLogTarget, "Rich-capability backfill key package deferred (peer unreachable)",
                 {log::field("member", member), log::field("error", sent.error().display())});
    }
  }
}

}  // namespace velkor::engine
