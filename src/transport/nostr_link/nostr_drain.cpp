// The Nostr link's outbound drain: overdue frames settled, then one signed
// relay message taken from the key-package publications, the discovery
// publications, the deferred deletions and the ordinary frames, in that
// order. An item that cannot be built gets its bookkeeping and the drain
// goes on with the next one, so one bad item never hides the others from a
// host that stops polling on "nothing".
#include <fmt/format.h>

#include "platform/base/arith.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "transport/nostr/nip44.h"
#include "transport/nostr/nostr_event_builders.h"
#include "transport/nostr_link/nostr_link_error.h"
#include "transport/nostr_link/nostr_log_target.h"
#include "transport/nostr_link/nostr_transport.h"

namespace velkor::transport {

namespace log = platform::log;
using core::lock_or_recover;
using core::read_or_recover;

namespace {

// A frame is tried this many times before it is dropped.
constexpr std::uint8_t kMaxBuildAttempts = 2;

// Moves the front item out while the queue's lock is held and gives the lock back on return, so
// callers build and sign without blocking whoever is adding to the queue. An empty queue gives
// nullopt. The item is gone from the queue from here on, so a caller that fails has to put it back
// or report it.
template <typename T>
std::optional<T> pop_oldest(core::PoisonableMutex<std::deque<T>>& queue) {
  auto guard = lock_or_recover(queue);
  if (guard->empty()) return std::nullopt;
  T item = std::move(guard->front());
  guard->pop_front();
  return item;
}

TransportResult<std::string> limited_relay_message(const nostr::NostrEvent& event) {
  return within_relay_limit(event.to_relay_message());
}

// A frame's relay message less its content and created_at, kind, id,
// pubkey, sig and routing-tag values; every one of those but the content and
// created_at has a fixed length.
constexpr std::string_view kFrameSkeleton =
    R"(["EVENT",{"content":"","created_at":,"id":"","kind":,"pubkey":"","sig":"","tags":[["p",""]]}])";
constexpr std::uint64_t kHexKeyLength = 64;  // event id, pubkey and routing tag
constexpr std::uint64_t kSignatureLength = 128;

// Padded base64 writes 4 characters for each started group of 3 bytes: 3 bytes give 4 * (5 / 3) =
// 4, 4 bytes give 4 * (6 / 3) = 8, and 0 bytes give 0.
std::uint64_t base64_length(std::uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

// Version byte, nonce, length prefix, padded plaintext and MAC.
std::uint64_t sealed_payload_length(std::uint64_t plaintext) {
  // The length prefix grows from 2 to 6 bytes once the plaintext reaches kNip44LongPrefixFrom, so
  // the floor has to follow the same switch as the sealed format.
  const std::uint64_t prefix = plaintext < nostr::kNip44LongPrefixFrom ? 2 : 6;
  return 1 + nostr::kNip44NonceSize + prefix + nostr::nip44_padded_len(plaintext) + nostr::kNip44MacSize;
}

}  // namespace

// A message of exactly kNostrRelayMessageLimit bytes still passes. The error carries the real size
// and the limit, and its MessageTooLarge kind is what makes the drain give up on a frame at once.
TransportResult<std::string> within_relay_limit(std::string relay_message) {
  if (relay_message.size() > kNostrRelayMessageLimit) {
    return std::unexpected(TransportError::too_large(relay_message.size(), kNostrRelayMessageLimit));
  }
  return relay_message;
}

// ---- Publication queues ----

void NostrTransport::queue_key_package_publication(std::string_view slot_id, Bytes record) {
  // With cold contact off the record is dropped here, without an error to the caller.
  if (!is_cold_contact_enabled()) return;
  {
    auto queue = lock_or_recover(key_package_publications_);
    // One entry per slot: a newer record replaces the one still waiting and takes its place at the
    // back, so an outdated package is not published after its successor.
    std::erase_if(*queue, [slot_id](const KeyPackagePublication& entry) { return entry.slot_id == slot_id; });
    queue->push_back(KeyPackagePublication{std::string(slot_id), std::move(record)});
  }
  // Sent after the block above has released the queue, so a listener that polls straight from the
  // notification does not meet a held lock.
  notify_messages_available();
}

void NostrTransport::queue_discovery_claim(std::string_view username, std::string record) {
  queue_discovery_publication(username, std::move(record), DiscoveryKind::Claim);
}

void NostrTransport::queue_discovery_retraction(std::string_view username, std::string record) {
  queue_discovery_publication(username, std::move(record), DiscoveryKind::Retraction);
}

void NostrTransport::queue_discovery_publication(std::string_view username, std::string record, DiscoveryKind kind) {
  // Only claims depend on the setting. A retraction is queued even with discovery off, so a name
  // claimed earlier can still be withdrawn.
  if (kind == DiscoveryKind::Claim && !is_username_discovery_enabled()) return;
  {
    auto queue = lock_or_recover(discovery_publications_);
    // The last word on a username wins: a claim followed by a retraction before the next drain
    // leaves only the retraction in the queue.
    std::erase_if(*queue, [username](const DiscoveryPublication& entry) { return entry.username == username; });
    queue->push_back(DiscoveryPublication{std::string(username), std::move(record), kind});
  }
  notify_messages_available();
}

// ---- The drain ----

TransportResult<std::optional<NostrOutboundEvent>> NostrTransport::get_next_signed_event() {
  const platform::time::Instant now = clock_->now_monotonic();
  std::vector<std::string> overdue;
  {
    // Overdue ids are only collected under this lock and are settled after the block, so
    // settle_frame_ids runs without pending_confirmations_ being held by this call.
    auto pending = lock_or_recover(pending_confirmations_);
    for (auto it = pending->begin(); it != pending->end();) {
      // The comparison is strict, so a frame exactly at the timeout still waits for its
      // confirmation.
      if (now.nanos_since(it->second) > kNostrConfirmationTimeoutNanos) {
        overdue.push_back(it->first);
        // erase gives the iterator after the removed entry, which is why only the other branch
        // advances it.
        it = pending->erase(it);
      } else {
        ++it;
      }
    }
  }
  settle_frame_ids(overdue);

  // The latest failure of this call. It reaches the caller only if nothing could be sent; a later
  // item that builds is returned in its place.
  std::optional<TransportError> last_error;
  // Every queued publication is tried at most once per call: a failed one
  // leaves its queue (it returns through the failed sets).
  for (;;) {
    // Three outcomes: an error means this one item failed and the loop takes the next, a value
    // holding nothing means the queue is empty, and a full value is the message to return. Each
    // pass removes an item, so the loop ends.
    auto published = next_key_package_publication();
    if (published && !*published) break;
    if (published) return published;
    last_error = std::move(published.error());
  }
  for (;;) {
    auto published = next_discovery_publication();
    if (published && !*published) break;
    if (published) return published;
    last_error = std::move(published.error());
  }
  // Reached only once both publication queues have run empty, so the tombstone that queued a
  // deletion has been handed out before it.
  if (auto deletion = next_deferred_deletion()) return deletion;

  // Frames to retry go back to the front, in their order, when the call
  // returns; each frame is tried once per call.
  std::vector<core::Message> retry;
  // Has to run on both ways out of the loop below, or the frames held in retry would be lost. With
  // A, B and C queued, A failing and B building, the queue is left as A, C.
  auto requeue = [&] {
    if (retry.empty()) return;
    auto queue = lock_or_recover(outbound_);
    queue->insert(queue->begin(), std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
  };
  // Failed frames are kept aside and not put back inside the loop, because the next pop would take
  // the same frame again and the loop would not end.
  for (;;) {
    std::optional<core::Message> message = pop_oldest(outbound_);
    if (!message) break;
    std::string frame_id = message->id.to_string();
    auto built = build_frame_event(*message);
    if (built) {
      // A frame that builds loses its failure count, so if the same id is queued again it starts
      // from zero.
      lock_or_recover(build_attempts_)->erase(frame_id);
      mark_pending(frame_id);
      requeue();
      return NostrOutboundEvent{std::move(frame_id), std::move(built->first), std::move(built->second)};
    }
    if (built.error().kind() == TransportError::Kind::MessageTooLarge) {
      // It will never fit: the engine fails it at once rather than resend it.
      drop_event_permanently(frame_id, built.error());
      // Kept with its reason until take_unsendable collects it. The error is copied here because
      // it is moved into last_error further down.
      lock_or_recover(unsendable_)->push_back({.message_id = message->id, .reason = built.error()});
    } else if (count_build_attempt(frame_id) > kMaxBuildAttempts) {
      // With the limit at 2, the first and second failures return counts 1 and 2 and put the frame
      // back for a later call; the third returns 3 and drops it.
      drop_event_permanently(frame_id, built.error());
    } else {
      retry.push_back(std::move(*message));
    }
    last_error = std::move(built.error());
  }
  requeue();
  // After failures the caller gets an error and not "nothing", so a host does not take a queue
  // that still holds frames to retry for a drained one.
  if (last_error) return std::unexpected(std::move(*last_error));
  return std::nullopt;
}

// Takes one record off the queue and tries to turn it into a signed message. nullopt means the
// queue was empty; an error means this record failed and has already been logged and reported.
TransportResult<std::optional<NostrOutboundEvent>> NostrTransport::next_key_package_publication() {
  std::optional<KeyPackagePublication> publication = pop_oldest(key_package_publications_);
  if (!publication) return std::nullopt;
  // Built from the slot alone, so each publication for a slot is tracked under the same frame id.
  std::string frame_id = std::string(kKeyPackageFramePrefix) + publication->slot_id;
  TransportResult<std::pair<std::string, std::string>> built = [&]() -> TransportResult<std::pair<std::string, std::string>> {
    // The signing keys stay read-locked only while the event is built; the size check after it
    // runs without them.
    auto event = [&] {
      auto keys = read_or_recover(signing_keys_);
      return nostr::build_key_package_event(*keys, own_routing_tag_, record_seal_keys_.public_key_hex(),
                                            publication->slot_id, publication->record, *clock_, *random_);
    }();
    if (!event) return std::unexpected(to_transport_error(event.error()));
    auto message = limited_relay_message(*event);
    if (!message) return std::unexpected(std::move(message.error()));
    return std::pair{event->id(), std::move(*message)};
  }();
  if (!built) {
    log::error(kNostrLogTarget, "Failed to build a Nostr key-package publication; slot left unpublished",
               {log::field("slot_id", publication->slot_id), log::field("error", built.error().display())});
    // The record has left the queue and is not put back, so this report is what keeps the slot
    // from being forgotten.
    report_failed_key_package_slots({publication->slot_id});
    return std::unexpected(std::move(built.error()));
  }
  // Entered before the message is handed out, so a quick confirmation finds the frame already
  // waiting.
  mark_pending(frame_id);
  return NostrOutboundEvent{std::move(frame_id), std::move(built->first), std::move(built->second)};
}

// Publishes a claim or a retraction. Both go out through the claim builder under the username's
// tag; a retraction also prepares a deletion event that follows in a later call.
TransportResult<std::optional<NostrOutboundEvent>> NostrTransport::next_discovery_publication() {
  std::optional<DiscoveryPublication> publication = pop_oldest(discovery_publications_);
  if (!publication) return std::nullopt;
  auto tag = nostr::discovery_tag_for_username(publication->username);
  // Without a tag there is neither a frame id nor an entry for the failed set, so this failure is
  // only logged and returned.
  if (!tag) {
    TransportError error = to_transport_error(tag.error());
    log::error(kNostrLogTarget, "Failed to derive a Nostr discovery tag; claim left unpublished",
               {log::field("error", error.display())});
    return std::unexpected(std::move(error));
  }
  // The kind is not part of the id, so a claim and a retraction of one username share it.
  std::string frame_id = std::string(kDiscoveryFramePrefix) + *tag;
  const bool retraction = publication->kind == DiscoveryKind::Retraction;

  // Two layers: the outer one is empty for a claim, the inner one tells whether the deletion of a
  // retraction could be built.
  std::optional<std::expected<nostr::NostrEvent, nostr::NostrCryptoError>> deletion;
  TransportResult<nostr::NostrEvent> claim = [&]() -> TransportResult<nostr::NostrEvent> {
    // The seal pair's secret is wiped with it when this scope ends.
    auto seal_keys = nostr::derive_discovery_seal_keys(publication->username);
    if (!seal_keys) return std::unexpected(to_transport_error(seal_keys.error()));
    auto keys = read_or_recover(signing_keys_);
    auto event = nostr::build_username_claim_event(*keys, *tag, seal_keys->public_key_hex(),
                                                   as_bytes(publication->record), *clock_, *random_);
    // Built under the same read lock as the tombstone, so both events use the same key pair even
    // if the keys are replaced right after.
    if (retraction) deletion = nostr::build_deletion_event(*keys, *tag, *clock_);
    if (!event) return std::unexpected(to_transport_error(event.error()));
    return std::move(*event);
  }();
  TransportResult<std::string> message =
      claim ? limited_relay_message(*claim) : TransportResult<std::string>(std::unexpected(claim.error()));
  // Leaves before the deletion is queued: when the tombstone cannot be sent, its deletion is
  // discarded with it.
  if (!message) {
    log::error(kNostrLogTarget, "Failed to build a Nostr discovery publication; claim left unpublished",
               {log::field("error", message.error().display())});
    report_failed_discovery_tags({*tag});
    return std::unexpected(std::move(message.error()));
  }
  if (deletion) {
    // A missing deletion does not fail the retraction, because the tombstone is already built and
    // goes out below.
    if (!*deletion) {
      log::warn(kNostrLogTarget, "Failed to build a Nostr discovery deletion; the tombstone still stands",
                {log::field("error", to_transport_error(deletion->error()).display())});
    } else {
      // One call returns one message, so the finished deletion waits here for
      // next_deferred_deletion.
      lock_or_recover(deferred_deletions_)
          ->push_back(DeferredDeletion{(*deletion)->id(), (*deletion)->to_relay_message()});
    }
  }
  mark_pending(frame_id);
  return NostrOutboundEvent{std::move(frame_id), claim->id(), std::move(*message)};
}

// The event was built with its tombstone, so nothing is signed here. Unlike the other messages it
// is not marked pending, so no confirmation timeout runs for it.
std::optional<NostrOutboundEvent> NostrTransport::next_deferred_deletion() {
  std::optional<DeferredDeletion> deletion = pop_oldest(deferred_deletions_);
  if (!deletion) return std::nullopt;
  return NostrOutboundEvent{std::string(kDeletionFramePrefix) + deletion->event_id, deletion->event_id,
                            std::move(deletion->relay_message)};
}

// ---- Ordinary frames ----

TransportResult<std::pair<std::string, std::string>> NostrTransport::build_frame_event(
    const core::Message& message) {
  // Checked first because the routing tag, and the fallback seal key further down, are both
  // derived from the recipient's address.
  if (!core::parse_address(message.recipient)) {
    return std::unexpected(TransportError::peer_not_reachable(
        "Nostr addresses peers by their derived address, and the recipient id is not one"));
  }
  auto routing_tag = nostr::routing_tag_for_address(message.recipient);
  if (!routing_tag) return std::unexpected(to_transport_error(routing_tag.error()));
  auto payload = serialize_for_transport(message);
  if (!payload) return std::unexpected(std::move(payload.error()));

  auto event = [&]() -> TransportResult<nostr::NostrEvent> {
    // Starts as an error only because the type needs a value; both branches overwrite it or return
    // before it is read.
    std::expected<nostr::NostrEvent, nostr::NostrCryptoError> built = std::unexpected(nostr::NostrCryptoError{});
    // The guard lives only for the test, so the flag's lock is not held while the event is built.
    if (*lock_or_recover(seal_frames_)) {
      std::optional<std::string> recipient_key = peer_key(message.recipient);
      if (!recipient_key) {
        // Sealed to the key anyone knowing the address derives; the peer's
        // own key is looked up for the frames after this one.
        (void)request_key_package_lookup(message.recipient);
        // The recipient holds the matching pair as its record-seal keys, which
        // unseal_event_payload tries after the signing key.
        auto seal_keys = nostr::derive_record_seal_keys(message.recipient);
        if (!seal_keys) return std::unexpected(to_transport_error(seal_keys.error()));
        recipient_key = seal_keys->public_key_hex();
      }
      built = nostr::build_sealed_frame_event(*routing_tag, *recipient_key, *payload, *clock_, *random_);
    } else {
      // An unsealed frame carries the payload as plain base64 and is built with this link's own
      // signing keys.
      std::string content = platform::codec::base64_standard(*payload);
      auto keys = read_or_recover(signing_keys_);
      built = nostr::build_tagged_event(*keys, nostr::kKindPlainFrame, *routing_tag, std::move(content), now_secs());
    }
    if (!built) return std::unexpected(to_transport_error(built.error()));
    return std::move(*built);
  }();
  if (!event) return std::unexpected(std::move(event.error()));
  auto relay_message = limited_relay_message(*event);
  if (!relay_message) return std::unexpected(std::move(relay_message.error()));
  return std::pair{event->id(), std::move(*relay_message)};
}

// The smallest size a frame's relay message can have, found without building or encrypting it. For
// a plain 3-byte payload that is 93 for the skeleton, 4 for the content, 1 for created_at, 192 for
// the three hex values and 128 for the signature: 418 plus the digits of the kind.
std::uint64_t frame_relay_message_floor(std::uint64_t payload_size, bool sealed) {
  const std::uint64_t content = base64_length(sealed ? sealed_payload_length(payload_size) : payload_size);
  const std::uint64_t kind = fmt::formatted_size("{}", sealed ? nostr::kKindSealedFrame : nostr::kKindPlainFrame);
  // Counting one digit keeps the result a lower bound whatever the clock says.
  constexpr std::uint64_t kShortestCreatedAt = 1;
  return kFrameSkeleton.size() + content + kShortestCreatedAt + kind + 3 * kHexKeyLength + kSignatureLength;
}

// An early answer for a message that cannot fit. Passing is no promise: the floor can lie a few
// bytes under the real size, and the drain measures the finished message.
TransportResult<void> NostrTransport::check_relay_limit(const core::Message& message) const {
  auto payload = serialize_for_transport(message);
  // A message that cannot be serialized is the drain's to report.
  if (!payload) return {};
  // Uses the sealing flag as it stands now; the drain reads it again when it builds the frame.
  const std::uint64_t floor = frame_relay_message_floor(payload->size(), *lock_or_recover(seal_frames_));
  if (floor <= kNostrRelayMessageLimit) return {};
  return std::unexpected(TransportError::too_large(floor, kNostrRelayMessageLimit));
}

// Swaps the list for an empty one under a single lock, so each entry is handed out once and a
// second call gives an empty list.
std::vector<UnsendableMessage> NostrTransport::take_unsendable() {
  return std::exchange(*lock_or_recover(unsendable_), {});
}

// Returns the number of failures including this one, so the first gives 1. The addition saturates,
// so a count at 255 stays there and does not wrap back to 0.
std::uint8_t NostrTransport::count_build_attempt(std::string_view frame_id) {
  auto attempts = lock_or_recover(build_attempts_);
  auto [it, inserted] = attempts->try_emplace(std::string(frame_id), std::uint8_t{0});
  it->second = saturating_add(it->second, std::uint8_t{1});
  return it->second;
}

void NostrTransport::drop_event_permanently(std::string_view frame_id, const TransportError& error) {
  {
    auto attempts = lock_or_recover(build_attempts_);
    // There may be no entry, since an oversized frame is dropped on its first failure without
    // being counted.
    if (const auto it = attempts->find(frame_id); it != attempts->end()) attempts->erase(it);
  }
  lock_or_recover(metrics_)->add_failures(1);
  log::error(kNostrLogTarget, "Nostr event dropped permanently; it will not be published",
             {log::field("message_id", frame_id), log::field("error_code", error.code()),
              log::field("error", error.display())});
}

}  // namespace velkor::transport
