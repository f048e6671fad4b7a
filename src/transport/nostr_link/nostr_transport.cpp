// The Nostr link's construction, its Transport operations, the settlement
// of frames handed to the host, its keys and its switches.
#include "transport/nostr_link/nostr_transport.h"

#include <fmt/format.h>

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "transport/nostr/nostr_event_builders.h"
#include "transport/nostr_link/nostr_link_error.h"
#include "transport/nostr_link/nostr_log_target.h"

namespace velkor::transport {

namespace log = platform::log;
using core::lock_or_recover;
using core::read_or_recover;
using core::write_or_recover;

namespace {

constexpr float kCongestionDivisor = 50.0F;

// The refusal (255 bytes) a caller of the whole-message drain gets.
constexpr std::string_view kUnsealedDrainRefusal =
    "Nostr has no unsealed message drain: get_next_message() would return the bare protocol envelope in cleartext. "
    "Poll NostrTransport::get_next_signed_event() instead, which returns a signed, sealed [\"EVENT\", \u2026] relay "
    "message. The queued frame is untouched.";

// Accepts either letter case and tests plain character ranges, so the result doesn't depend on the
// locale. The caller, set_peer_key, folds the case afterwards.
bool is_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the frame was pending; it no longer is.
template <typename Map>
bool take_pending(core::PoisonableMutex<Map>& pending_confirmations, std::string_view frame_id) {
  // One lock spans the lookup and the erase, so when two reports for the same id race, one gets
  // true and the frame enters the metrics once.
  auto pending = lock_or_recover(pending_confirmations);
  const auto it = pending->find(frame_id);
  if (it == pending->end()) return false;
  pending->erase(it);
  return true;
}

// Swaps the set for an empty one, so the lock is held for the swap alone and the vector is built
// after its release. Ids come out sorted and without duplicates, and a second call returns just
// what was added in between.
template <typename Set>
std::vector<std::string> take_all(core::PoisonableMutex<Set>& set) {
  Set taken;
  std::swap(taken, *lock_or_recover(set));
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

}  // namespace

// The random source is kept as a bare pointer, not owned: whoever passes one must keep it alive as
// long as the link. The clock is shared.
NostrTransport::NostrTransport(std::string own_address, std::string own_routing_tag,
                               nostr::NostrKeys record_seal_keys, nostr::NostrKeys signing_keys,
                               std::shared_ptr<const platform::time::Clock> clock,
                               platform::crypto::RandomSource& random)
    : own_address_(std::move(own_address)),
      own_routing_tag_(std::move(own_routing_tag)),
      record_seal_keys_(std::move(record_seal_keys)),
      clock_(std::move(clock)),
      random_(&random),
      signing_keys_(std::move(signing_keys)) {}

TransportResult<std::shared_ptr<NostrTransport>> NostrTransport::create(
    std::string_view own_address, std::shared_ptr<const platform::time::Clock> clock,
    platform::crypto::RandomSource& random) {
  // Parsed for validity only; the later steps work on the original text.
  if (auto parsed = core::parse_address(own_address); !parsed) {
    return std::unexpected(TransportError::configuration("Nostr transport requires this device's derived address: " +
                                                         parsed.error().display()));
  }
  auto routing_tag = nostr::routing_tag_for_address(own_address);
  if (!routing_tag) return std::unexpected(to_transport_error(routing_tag.error()));
  auto record_seal_keys = nostr::derive_record_seal_keys(own_address);
  if (!record_seal_keys) return std::unexpected(to_transport_error(record_seal_keys.error()));
  // This random pair differs for each link object and stays in use until install_signing_secret
  // replaces it.
  auto signing_keys = nostr::generate_ephemeral_keys(random);
  if (!signing_keys) return std::unexpected(to_transport_error(signing_keys.error()));
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<NostrTransport>(new NostrTransport(std::string(own_address), std::move(*routing_tag),
                                                            std::move(*record_seal_keys), std::move(*signing_keys),
                                                            std::move(clock), random));
}

// ---- Transport ----

TransportStatus NostrTransport::status() const { return *lock_or_recover(status_); }

TransportMetrics NostrTransport::metrics() const { return *lock_or_recover(metrics_); }

TransportResult<void> NostrTransport::send(const core::Message& message) {
  if (const TransportStatus current = status(); current != TransportStatus::Available) {
    return std::unexpected(TransportError::not_available(fmt::format("Nostr transport is {}", status_name(current))));
  }
  // The parse result is discarded; only whether the recipient is a peer address matters here.
  if (!core::parse_address(message.recipient)) {
    return std::unexpected(TransportError::peer_not_reachable(
        "Nostr addresses peers by their derived address, and the recipient id is not one"));
  }
  // Checked before queueing so the sender gets the error at once. The length counts created_at as
  // one digit: a relay message counted at 65530 bytes passes, yet with a ten-digit date it has
  // 65539 and is over the 65536 limit, so the drain can still drop a message accepted here.
  if (auto fits = check_relay_limit(message); !fits) return fits;
  std::size_t length = 0;
  {
    // The length is read under the same lock as the push, and the block ends that lock before the
    // metrics lock is taken and the notifier runs. A notifier that drains the queue straight away
    // therefore does not deadlock.
    auto queue = lock_or_recover(outbound_);
    queue->push_back(message);
    length = queue->size();
  }
  lock_or_recover(metrics_)->set_queue_depth(length, kCongestionDivisor);
  notify_messages_available();
  return {};
}

TransportResult<std::optional<core::Message>> NostrTransport::receive() { return pop_front(inbound_); }

// The status changes first, so a send that checks it from then on is refused. Frames already
// handed out are settled as failed before the queues are emptied. Unlike set_status, this discards
// waiting messages; queued publications and look-ups are left alone.
TransportResult<void> NostrTransport::stop() {
  *lock_or_recover(status_) = TransportStatus::Disconnected;
  settle_pending_confirmations();
  lock_or_recover(outbound_)->clear();
  lock_or_recover(inbound_)->clear();
  return {};
}

void NostrTransport::set_status(TransportStatus status) {
  TransportStatus old;
  {
    auto stored = lock_or_recover(status_);
    old = std::exchange(*stored, status);
  }
  // Only a departure from Available settles the handed-out frames. Going from Available to
  // Disconnected counts them as failed and keeps the outbound queue for later; going from
  // Unavailable to Disconnected returns without doing anything more.
  if (status != TransportStatus::Available) {
    if (old != TransportStatus::Available) return;
    settle_pending_confirmations();
    if (const std::size_t queued = lock_or_recover(outbound_)->size(); queued > 0) {
      log::warn(kNostrLogTarget,
                fmt::format("Nostr transport disconnected with {} messages in queue (will retry)", queued),
                {log::field("pending_messages", queued), log::field("new_status", status_name(status))});
    }
    return;
  }
  // Also reached when the link was already Available. The temporary lock ends with the
  // initialiser, so logging happens without it.
  if (const std::size_t queued = lock_or_recover(outbound_)->size(); queued > 0) {
    log::info(kNostrLogTarget, fmt::format("Nostr transport available, {} messages pending in queue", queued),
              {log::field("pending_messages", queued)});
  }
}

TransportResult<std::optional<OutboundFrame>> NostrTransport::get_next_message() {
  // The atomic exchange returns the earlier value, so one caller logs even when several arrive
  // together. The error itself is returned on each call.
  if (!refusal_logged_.exchange(true)) {
    log::error(kNostrLogTarget,
               "Nostr get_next_message() refused: this transport has no unsealed whole-message drain. Poll "
               "get_next_signed_event() instead. Outbound frames stay queued until it is polled. Logged once per "
               "transport.");
  }
  return std::unexpected(TransportError::configuration(std::string(kUnsealedDrainRefusal)));
}

void NostrTransport::set_on_messages_available(MessagesAvailableNotifier notifier) {
  // Declared outside the block so that the old callback is destroyed after the lock is released.
  // Its destructor may run host code, which could call back into this link.
  MessagesAvailableNotifier previous;
  {
    auto slot = lock_or_recover(messages_available_);
    previous = std::exchange(*slot, std::move(notifier));
  }
}

void NostrTransport::notify_messages_available() {
  // Works on a copy so the callback runs unlocked and may itself install another notifier. The
  // consequence is that a replaced notifier can still be called once by a thread that copied it
  // earlier.
  const MessagesAvailableNotifier notifier = *lock_or_recover(messages_available_);
  if (notifier) notifier();
}

// ---- Settlement ----

void NostrTransport::mark_pending(std::string frame_id) {
  // Handing out the same id again restarts its age. The monotonic clock keeps wall-clock
  // adjustments from expiring frames early or late.
  lock_or_recover(pending_confirmations_)->insert_or_assign(std::move(frame_id), clock_->now_monotonic());
}

// A success is counted only for an ordinary frame that was still pending, so one already settled
// as failed is not counted again. A discovery tag is recorded even when its frame was no longer
// pending: a late report for "__nostr_disc__:abc" still adds "abc". Key-package and deletion
// confirmations merely leave the pending table.
void NostrTransport::confirm_sent(std::string_view frame_id) {
  const bool removed = take_pending(pending_confirmations_, frame_id);
  const std::optional<PublicationId> publication = PublicationId::parse(frame_id);
  if (removed && !publication) lock_or_recover(metrics_)->add_successes(1);
  if (publication && publication->kind == PublicationId::Kind::Discovery) {
    lock_or_recover(confirmed_discovery_tags_)->insert(publication->rest);
  }
}

// Ordinary frames count as failures only if still pending. Slots and tags are reported regardless,
// and the sets they land in absorb repeats. A failed deletion has no further effect.
void NostrTransport::report_send_failure(std::string_view frame_id) {
  const bool removed = take_pending(pending_confirmations_, frame_id);
  const std::optional<PublicationId> publication = PublicationId::parse(frame_id);
  if (!publication) {
    if (removed) lock_or_recover(metrics_)->add_failures(1);
    return;
  }
  if (publication->kind == PublicationId::Kind::KeyPackage) report_failed_key_package_slots({publication->rest});
  if (publication->kind == PublicationId::Kind::Discovery) report_failed_discovery_tags({publication->rest});
}

void NostrTransport::settle_pending_confirmations() {
  std::vector<std::string> frame_ids;
  {
    // Copying the ids and clearing the table under one lock means a frame added by another thread
    // is either settled here or left whole for later. The lock is released before settling, which
    // takes the metrics and failure-set locks.
    auto pending = lock_or_recover(pending_confirmations_);
    for (auto& [frame_id, handed_out] : *pending) frame_ids.push_back(frame_id);
    pending->clear();
  }
  settle_frame_ids(frame_ids);
}

// Sorts ids by kind before reporting. For "m1", "__nostr_kp__:a" and "__nostr_del__:b" it reports
// slot "a" and adds one failure for "m1"; the deletion is passed over.
void NostrTransport::settle_frame_ids(const std::vector<std::string>& frame_ids) {
  std::vector<std::string> slots;
  std::vector<std::string> tags;
  std::uint64_t ordinary = 0;
  for (const std::string& frame_id : frame_ids) {
    const std::optional<PublicationId> publication = PublicationId::parse(frame_id);
    if (!publication) {
      ++ordinary;
    } else if (publication->kind == PublicationId::Kind::KeyPackage) {
      slots.push_back(publication->rest);
    } else if (publication->kind == PublicationId::Kind::Discovery) {
      tags.push_back(publication->rest);
    }
  }
  report_failed_key_package_slots(slots);
  report_failed_discovery_tags(tags);
  if (ordinary > 0) lock_or_recover(metrics_)->add_failures(clamp_cast<std::uint32_t>(ordinary));
}

void NostrTransport::report_failed_key_package_slots(const std::vector<std::string>& slots) {
  for (const std::string& slot : slots) {
    log::warn(kNostrLogTarget, "Nostr key-package publication did not reach a relay; the slot will be republished",
              {log::field("slot_id", slot)});
    // The slot waits here until take_failed_key_package_slots collects it; a slot that fails twice
    // before that is returned once.
    lock_or_recover(failed_key_package_slots_)->insert(slot);
  }
}

void NostrTransport::report_failed_discovery_tags(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    // Unlike the slot warning, this one leaves the tag out of the log.
    log::warn(kNostrLogTarget,
              "Nostr username discovery publication did not reach a relay; the claim will be republished");
    lock_or_recover(failed_discovery_tags_)->insert(tag);
  }
}

std::vector<std::string> NostrTransport::take_failed_key_package_slots() { return take_all(failed_key_package_slots_); }

std::vector<std::string> NostrTransport::take_failed_discovery_tags() { return take_all(failed_discovery_tags_); }

std::vector<std::string> NostrTransport::take_confirmed_discovery_tags() { return take_all(confirmed_discovery_tags_); }

// ---- Keys and switches ----

TransportResult<void> NostrTransport::install_signing_secret(ByteView secret) {
  // Nothing is stored until the derivation has succeeded, so a bad secret leaves the current key
  // pair in use.
  auto derived = nostr::derive_signing_keys(secret);
  if (!derived) return std::unexpected(to_transport_error(derived.error()));
  // Copied out first because the next statement moves the pair away, and the log line still needs
  // the key.
  const std::string public_key = derived->public_key_hex();
  *write_or_recover(signing_keys_) = std::move(*derived);
  log::debug(kNostrLogTarget, "Installed persisted Nostr signing key", {log::field("pubkey", public_key)});
  return {};
}

// Returns a copy: a reference into the pair would outlive the read lock, and
// install_signing_secret may replace the pair at that moment.
std::string NostrTransport::public_key_hex() const { return read_or_recover(signing_keys_)->public_key_hex(); }

void NostrTransport::set_peer_key(std::string_view user_id, std::string_view public_key) {
  if (user_id.empty() || !is_hex_key(public_key)) {
    log::debug(kNostrLogTarget, "Ignoring malformed peer Nostr pubkey", {log::field("user_id", user_id)});
    return;
  }
  auto keys = write_or_recover(peer_keys_);
  const std::string user(user_id);
  // The write lock is held from this check to the insertion, so the map cannot exceed 1000
  // entries. With 1000 stored, a new user empties the map and ends up alone in it, while a known
  // user just has the key replaced.
  if (keys->size() >= kNostrPeerKeyCapacity && !keys->contains(user)) {
    log::warn(kNostrLogTarget, "Nostr peer key map at capacity; clearing",
              {log::field("capacity", std::uint64_t{kNostrPeerKeyCapacity})});
    keys->clear();
  }
  // Stored in lower case, so peer_key returns one spelling however the key was supplied.
  keys->insert_or_assign(user, ascii_lower(public_key));
}

void NostrTransport::forget_peer_key(std::string_view user_id) { write_or_recover(peer_keys_)->erase(std::string(user_id)); }

std::optional<std::string> NostrTransport::peer_key(std::string_view user_id) const {
  auto keys = read_or_recover(peer_keys_);
  const auto it = keys->find(std::string(user_id));
  if (it == keys->end()) return std::nullopt;
  return it->second;
}

void NostrTransport::set_seal_frames(bool seal) { *lock_or_recover(seal_frames_) = seal; }

void NostrTransport::set_cold_contact_enabled(bool enabled) { *lock_or_recover(cold_contact_enabled_) = enabled; }

void NostrTransport::set_username_discovery_enabled(bool enabled) {
  *lock_or_recover(username_discovery_enabled_) = enabled;
}

bool NostrTransport::is_cold_contact_enabled() const { return *lock_or_recover(cold_contact_enabled_); }

bool NostrTransport::is_username_discovery_enabled() const {
  // The first lock is released at the end of this condition, before the second is taken, so the
  // two switches are not read as one snapshot. Turning cold contact off disables discovery without
  // changing its own switch, which applies again once cold contact returns.
  if (!*lock_or_recover(username_discovery_enabled_)) return false;
  return is_cold_contact_enabled();
}

std::int64_t NostrTransport::now_secs() const { return clamp_cast<std::int64_t>(clock_->now_unix_secs()); }

}  // namespace velkor::transport
