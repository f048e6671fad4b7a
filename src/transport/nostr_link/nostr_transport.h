// NostrTransport: the Nostr relay link (kind 4). Like every link it does no
// I/O: frames wait in memory until the host pulls them as signed relay
// messages (usually sealed to the recipient), inbound events are unsealed
// and queued for the receive core, and the directory's publications and
// look-ups wait in their own queues. It owns the device's Nostr keys, the
// peers' Nostr keys and the receive watermark. Thread-safe: every field has
// its own lock and no two are ever held at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/peer_address.h"
#include "core/sync.h"
#include "platform/crypto/random.h"
#include "platform/time/clock.h"
#include "transport/ingress.h"
#include "transport/nostr/nostr_keys.h"
#include "transport/nostr_link/publication_id.h"
#include "transport/transport.h"

namespace velkor::transport {

// A frame handed to the host counts as failed once it is older than this
// at a drain.
inline constexpr std::uint64_t kNostrConfirmationTimeoutNanos = 30'000'000'000;
// Relay messages of frames and publications (not deletions).
inline constexpr std::uint64_t kNostrRelayMessageLimit = 65536;
// Sealed payloads above this are not decrypted at all.
inline constexpr std::uint64_t kNostrSealedPayloadCeiling = 1048576;
inline constexpr std::size_t kNostrMinSealedPayload = 99;
inline constexpr std::size_t kNostrPeerKeyCapacity = 1000;
// Events dated further than this past the wall clock do not move the mark.
inline constexpr std::int64_t kNostrWatermarkSkewSecs = 900;
inline constexpr std::size_t kNostrLookupQueueCapacity = 64;
inline constexpr std::size_t kNostrPendingQueryCapacity = 64;
inline constexpr std::uint64_t kNostrQueryEventCeiling = 64;
inline constexpr std::size_t kNostrLookupTimesCapacity = 1000;
inline constexpr std::uint64_t kNostrLookupSpacingSecs = 300;
inline constexpr std::string_view kNostrFixedQueryId = "velkor-kp-query";

// The relay message when it is at most kNostrRelayMessageLimit bytes, else
// MessageTooLarge with its length and the limit.
TransportResult<std::string> within_relay_limit(std::string relay_message);

// The length of the relay message of a frame whose serialized message has
// `payload_size` bytes, sealed or plain, with created_at counted at one
// digit: the frame the drain builds is longer only by created_at's other
// digits (its date is known only then).
std::uint64_t frame_relay_message_floor(std::uint64_t payload_size, bool sealed);

// The record the host publishes: the id it reports back, the event id and
// the ["EVENT", …] text it sends to relays unchanged.
struct NostrOutboundEvent {
  std::string message_id;
  std::string event_id;
  std::string relay_message;
  friend bool operator==(const NostrOutboundEvent&, const NostrOutboundEvent&) = default;
};

// One accepted event of a look-up.
struct KeyPackageResolution {
  std::string author;     // the event's "pubkey"
  Bytes plaintext;        // the opened publication
  core::PeerAddress queried;  // the address the look-up was for
};
struct DiscoveryResolution {
  std::string username;  // the queried username
  std::string author;
  Bytes plaintext;  // the opened claim
};
using ResolutionRecord = std::variant<KeyPackageResolution, DiscoveryResolution>;

// A look-up turned into a relay request for the host.
struct NostrMintedQuery {
  std::string query_id;
  std::string request;                  // ["REQ", id, filter]
  std::optional<std::string> username;  // username look-ups only
};

// The answers of request_username_query.
enum class UsernameQueryAnswer : std::uint8_t { Queued = 0, AlreadyQueued = 1, DiscoveryDisabled = 2, QueueFull = 3 };

class NostrTransport final : public Transport {
 public:
  // Parses the derived address (ConfigurationError "Nostr transport
  // requires this device's derived address: …"), derives the routing tag
  // and the record-seal pair from it and draws a random signing pair.
  static TransportResult<std::shared_ptr<NostrTransport>> create(
      std::string_view own_address, std::shared_ptr<const platform::time::Clock> clock,
      platform::crypto::RandomSource& random = platform::crypto::system_random());

  // ---- Transport ----
  protocol::TransportType transport_type() const override { return protocol::TransportType::Nostr; }
  TransportStatus status() const override;
  TransportMetrics metrics() const override;
  // Queues a copy while Available; the recipient must be a peer address.
  // Refuses (MessageTooLarge) a message whose relay message would exceed
  // kNostrRelayMessageLimit whatever its date.
  TransportResult<void> send(const core::Message& message) override;
  TransportResult<std::optional<core::Message>> receive() override;
  // Disconnected, pending frames settled, both message queues emptied.
  TransportResult<void> stop() override;
  void set_status(TransportStatus status) override;
  // Refuses (drops with a warning) sealed bytes; else the shared ingress.
  TransportResult<void> on_data_received(ByteView bytes) override;
  TransportResult<void> on_data_received_from(ByteView bytes, std::string_view peer_id) override;
  // Always refused: frames leave only signed and sealed.
  TransportResult<std::optional<OutboundFrame>> get_next_message() override;
  void set_on_messages_available(MessagesAvailableNotifier notifier) override;
  void confirm_sent(std::string_view frame_id) override;
  void report_send_failure(std::string_view frame_id) override;

  // ---- Keys and switches ----
  TransportResult<void> install_signing_secret(ByteView secret);
  std::string public_key_hex() const;
  const std::string& own_address() const { return own_address_; }
  const std::string& own_routing_tag() const { return own_routing_tag_; }
  const std::string& record_seal_public_key_hex() const { return record_seal_keys_.public_key_hex(); }
  // Ignores (debug) an empty user id or a key that is not 64 hex digits;
  // clears the map when a new user arrives while it holds 1000.
  void set_peer_key(std::string_view user_id, std::string_view public_key);
  void forget_peer_key(std::string_view user_id);
  std::optional<std::string> peer_key(std::string_view user_id) const;
  void set_seal_frames(bool seal);
  void set_cold_contact_enabled(bool enabled);
  void set_username_discovery_enabled(bool enabled);
  bool is_cold_contact_enabled() const;
  // Username discovery and cold contact both on.
  bool is_username_discovery_enabled() const;

  // ---- Inbound ----
  // The payload opened with the signing key, then the record-seal key; the
  // bytes unchanged when they are not sealed or open with neither.
  Bytes unseal_event_payload(std::string_view sender_public_key_hex, ByteView payload) const;
  // Whether the watermark moved to `created_at`.
  bool advance_receive_watermark(std::int64_t created_at);
  std::optional<std::int64_t> receive_watermark() const;

  // ---- Outbound drain and publications ----
  // One signed relay message: key-package publications, discovery
  // publications, deferred deletions, then ordinary frames. A failed item
  // is settled and the next one tried; the error is returned only when
  // nothing could be built.
  TransportResult<std::optional<NostrOutboundEvent>> get_next_signed_event();
  // The event id and relay message of one ordinary frame.
  TransportResult<std::pair<std::string, std::string>> build_frame_event(const core::Message& message);
  // The frames dropped at drains for their size since the last call, oldest
  // first; the engine fails them.
  std::vector<UnsendableMessage> take_unsendable();
  // Dropped while cold contact is off; replaces a queued one of the slot.
  void queue_key_package_publication(std::string_view slot_id, Bytes record);
  // A claim is dropped while discovery is off; a retraction always queues.
  void queue_discovery_claim(std::string_view username, std::string record);
  void queue_discovery_retraction(std::string_view username, std::string record);
  std::vector<std::string> take_failed_key_package_slots();
  std::vector<std::string> take_failed_discovery_tags();
  std::vector<std::string> take_confirmed_discovery_tags();
  void settle_pending_confirmations();
  std::uint8_t count_build_attempt(std::string_view frame_id);
  void drop_event_permanently(std::string_view frame_id, const TransportError& error);
  void notify_messages_available();

  // ---- Look-ups ----
  bool request_key_package_lookup(std::string_view recipient_address);
  UsernameQueryAnswer request_username_query(std::string_view username);
  bool remove_queued_username_query(std::string_view username);
  TransportResult<std::optional<NostrMintedQuery>> get_next_query();
  TransportResult<std::optional<ResolutionRecord>> query_event_received(std::string_view query_id,
                                                                        std::string_view event_json);
  // The username of a completed username look-up; none otherwise.
  std::optional<std::string> query_completed(std::string_view query_id);
  TransportResult<std::string> get_subscription_filter(std::string_view subscription_id) const;

 private:
  NostrTransport(std::string own_address, std::string own_routing_tag, nostr::NostrKeys record_seal_keys,
                 nostr::NostrKeys signing_keys, std::shared_ptr<const platform::time::Clock> clock,
                 platform::crypto::RandomSource& random);

  enum class DiscoveryKind : std::uint8_t { Claim, Retraction };
  struct DiscoveryPublication {
    std::string username;
    std::string record;
    DiscoveryKind kind = DiscoveryKind::Claim;
  };
  struct KeyPackagePublication {
    std::string slot_id;
    Bytes record;
  };
  struct DeferredDeletion {
    std::string event_id;
    std::string relay_message;
  };
  struct QueryTarget {
    std::optional<core::PeerAddress> address;  // key-package look-up
    std::string username;                       // username look-up
  };
  struct PendingQuery {
    QueryTarget target;
    std::set<std::string, std::less<>> taken_event_ids;
    std::uint64_t event_count = 0;
  };

  void queue_discovery_publication(std::string_view username, std::string record, DiscoveryKind kind);
  // Slot ids and tags as failed, and ordinary frames counted, after the
  // table's lock is released.
  void settle_frame_ids(const std::vector<std::string>& frame_ids);
  void report_failed_key_package_slots(const std::vector<std::string>& slots);
  void report_failed_discovery_tags(const std::vector<std::string>& tags);
  void mark_pending(std::string frame_id);
  TransportResult<void> check_relay_limit(const core::Message& message) const;
  TransportResult<std::optional<NostrOutboundEvent>> next_key_package_publication();
  TransportResult<std::optional<NostrOutboundEvent>> next_discovery_publication();
  std::optional<NostrOutboundEvent> next_deferred_deletion();
  std::int64_t now_secs() const;

  const std::string own_address_;
  const std::string own_routing_tag_;
  const nostr::NostrKeys record_seal_keys_;
  std::shared_ptr<const platform::time::Clock> clock_;
  platform::crypto::RandomSource* random_;

  core::PoisonableRwLock<nostr::NostrKeys> signing_keys_;
  mutable core::PoisonableMutex<TransportStatus> status_{TransportStatus::Unavailable};
  InboundQueue inbound_;
  core::PoisonableMutex<std::deque<core::Message>> outbound_;
  core::PoisonableMutex<std::map<std::string, platform::time::Instant, std::less<>>> pending_confirmations_;
  core::PoisonableMutex<std::map<std::string, std::uint8_t, std::less<>>> build_attempts_;
  core::PoisonableMutex<std::vector<UnsendableMessage>> unsendable_;
  mutable core::PoisonableMutex<TransportMetrics> metrics_;
  core::PoisonableMutex<MessagesAvailableNotifier> messages_available_;

  mutable core::PoisonableMutex<std::optional<std::int64_t>> receive_watermark_;
  core::PoisonableRwLock<std::unordered_map<std::string, std::string>> peer_keys_;
  mutable core::PoisonableMutex<bool> seal_frames_{true};
  mutable core::PoisonableMutex<bool> cold_contact_enabled_{true};
  mutable core::PoisonableMutex<bool> username_discovery_enabled_{false};
  core::PoisonableMutex<std::deque<KeyPackagePublication>> key_package_publications_;
  core::PoisonableMutex<std::set<std::string>> failed_key_package_slots_;
  core::PoisonableMutex<std::deque<DiscoveryPublication>> discovery_publications_;
  core::PoisonableMutex<std::set<std::string>> failed_discovery_tags_;
  core::PoisonableMutex<std::set<std::string>> confirmed_discovery_tags_;
  core::PoisonableMutex<std::deque<DeferredDeletion>> deferred_deletions_;
  core::PoisonableMutex<std::deque<core::PeerAddress>> key_package_lookups_;
  core::PoisonableMutex<std::map<std::string, platform::time::Instant, std::less<>>> key_package_lookup_times_;
  core::PoisonableMutex<std::deque<std::string>> username_queries_;
  core::PoisonableMutex<std::map<std::string, PendingQuery, std::less<>>> pending_queries_;
  std::atomic<bool> refusal_logged_{false};
};

}  // namespace velkor::transport
