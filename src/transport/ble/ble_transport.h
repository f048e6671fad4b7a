// BleTransport: the Bluetooth LE link (kind 1). It queues whole messages per
// peer, cuts them into fragment frames only when the host pulls the next
// frame, reassembles received frames into messages, and tracks connected
// peers and their frame sizes. Thread-safe: every table, queue, slot and the
// metrics record has its own lock; the counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sync.h"
#include "platform/time/clock.h"
#include "transport/ingress.h"
#include "transport/transport.h"

namespace velkor::transport::ble {

struct FragmentView;

// Assemblies held at once; a new id beyond this evicts one.
inline constexpr std::size_t MAX_ASSEMBLIES = 64;
// Payload bytes one assembly may hold, and the largest reassembled message.
inline constexpr std::uint64_t MAX_ASSEMBLY_BYTES = 1'048'576;
// An assembly silent for longer than this is dropped.
inline constexpr std::uint64_t ASSEMBLY_TIMEOUT_NANOS = 30'000'000'000;

struct BlePeer {
  std::string id;
  platform::time::Instant discovered_at;
  std::int16_t rssi = 0;  // dBm as the host reported it
};

// What the protocol callback hears when an assembly is evicted for room.
struct AssemblyEviction {
  std::string message_id;
  std::uint8_t completion_percent = 0;
  friend bool operator==(const AssemblyEviction&, const AssemblyEviction&) = default;
};

using EvictionCallback = std::function<void(const AssemblyEviction&)>;

class BleTransport final : public Transport {
 public:
  explicit BleTransport(std::shared_ptr<const platform::time::Clock> clock);

  protocol::TransportType transport_type() const override { return protocol::TransportType::Ble; }
  TransportStatus status() const override;
  TransportMetrics metrics() const override;
  TransportResult<void> send(const core::Message& message) override;
  TransportResult<void> send_to_peer(std::string_view peer_id, const core::Message& message) override;
  std::vector<ConnectedPeer> connected_peers() const override;
  std::size_t connected_peer_count() const override;
  TransportResult<std::optional<core::Message>> receive() override;
  TransportResult<void> start() override;
  TransportResult<void> stop() override;
  void set_status(TransportStatus status) override;
  TransportResult<void> on_fragment_received(ByteView frame) override;
  TransportResult<void> on_fragment_received_from(ByteView frame, std::string_view peer_id) override;
  TransportResult<std::optional<OutboundFrame>> get_next_fragment() override;
  void set_on_messages_available(MessagesAvailableNotifier notifier) override;
  void set_peer_mtu(std::string_view peer_id, std::uint32_t max_payload) override;
  void clear_peer_mtu(std::string_view peer_id) override;

  void add_peer(BlePeer peer);
  void remove_peer(std::string_view peer_id);
  void set_protocol_callback(EvictionCallback callback);

  // The frames of `message` for `peer`, in index order: its transport
  // encoding cut to the peer's stored frame size (185 when none).
  TransportResult<std::vector<Bytes>> fragment_message(std::string_view peer_id, const core::Message& message);

  // Checks one received frame and stores it; the decoded message when it
  // completed one. `from` is the peer that delivered the frame, when known:
  // fragments of one id from several peers are assembled together, but a
  // fragment index already held from one peer is never replaced by another.
  // A peer writes a message's frames in index order over one connection, so
  // a frame from a peer that goes back below the index it delivered last,
  // brings other bytes for that index, or announces another count starts
  // the message over: a resend is not joined with what is left of an
  // earlier send, whose bytes may differ.
  TransportResult<std::optional<core::Message>> process_fragment(ByteView frame,
                                                                 std::optional<std::string_view> from = std::nullopt);

  // The messages dropped at pulls since the last call, oldest first; the
  // engine fails them.
  std::vector<UnsendableMessage> take_unsendable();

  std::uint64_t undersized_mtu_reports() const { return undersized_mtu_reports_.load(); }
  std::uint64_t fragment_fallback_count() const { return fragment_fallback_count_.load(); }
  std::uint64_t recipient_not_among_peers_count() const { return recipient_not_among_peers_count_.load(); }
  std::size_t assembly_count() const;

 private:
  struct StoredFragment {
    Bytes payload;
    std::optional<std::string> from;
  };
  struct FragmentAssembly {
    platform::time::Instant created_at;
    platform::time::Instant last_fragment_at;
    std::map<std::uint16_t, StoredFragment> fragments;
    std::uint64_t total_bytes = 0;
    std::uint16_t count = 0;
    // The index each peer delivered last.
    std::map<std::string, std::uint16_t, std::less<>> latest_index_from;
    // The payloads left of the send before this one, until a fragment both
    // sends hold shows whether they carry the same bytes.
    std::map<std::uint16_t, Bytes> earlier_send;

    // Whether `fragment` from `peer` belongs to a later send than the
    // fragments this assembly holds.
    bool sent_again_by(std::string_view peer, const FragmentView& fragment) const;
    // Sets the fragments held aside as the earlier send and starts over.
    void start_next_send();
    // Compares the fragment just stored at `index` with the earlier send's:
    // a middle fragment they agree on joins what the earlier send brought;
    // one they differ on drops it.
    void settle_earlier_send(std::uint16_t index);
  };
  using AssemblyTable = std::map<std::string, FragmentAssembly, std::less<>>;

  TransportResult<void> queue_for(std::string peer_id, const core::Message& message);
  // Refuses (MessageTooLarge) a message that needs more than
  // MAX_FRAGMENT_COUNT frames of `frame_size` bytes.
  static TransportResult<void> check_fragment_budget(std::uint32_t frame_size, const core::Message& message);
  std::optional<std::uint32_t> stored_frame_size(std::string_view peer_id) const;
  // The stored frame size, else the default.
  std::uint32_t frame_size_for(std::string_view peer_id) const;
  void refresh_queue_metrics();
  void notify();
  void reset_link();
  TransportResult<void> ingest(ByteView frame, std::optional<std::string_view> from);
  void drop_expired(AssemblyTable& table, platform::time::Instant now);
  void count_failed_assembly();
  void fold_latency(std::uint64_t millis);
  static void evict_one(AssemblyTable& table, platform::time::Instant now, AssemblyEviction& eviction);

  std::shared_ptr<const platform::time::Clock> clock_;
  mutable core::PoisonableMutex<TransportStatus> status_{TransportStatus::Unavailable};
  mutable core::PoisonableMutex<std::map<std::string, BlePeer, std::less<>>> peers_;
  InboundQueue inbound_;
  core::PoisonableMutex<std::deque<std::pair<std::string, core::Message>>> outbound_messages_;
  core::PoisonableMutex<std::deque<OutboundFrame>> outbound_fragments_;
  core::PoisonableMutex<std::vector<UnsendableMessage>> unsendable_;
  mutable core::PoisonableMutex<TransportMetrics> metrics_;
  mutable core::PoisonableMutex<AssemblyTable> assemblies_;
  mutable core::PoisonableMutex<std::map<std::string, std::uint32_t, std::less<>>> peer_mtus_;
  std::atomic<std::uint64_t> undersized_mtu_reports_{0};
  std::atomic<std::uint64_t> fragment_fallback_count_{0};
  std::atomic<std::uint64_t> recipient_not_among_peers_count_{0};
  core::PoisonableMutex<MessagesAvailableNotifier> on_messages_available_;
  core::PoisonableMutex<EvictionCallback> protocol_callback_;
};

}  // namespace velkor::transport::ble
