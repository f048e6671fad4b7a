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
#include "transport/ble/kept_fragments.h"
#include "transport/ble/send_marks.h"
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
// A fragment of a message already completed that comes after this long
// without any of its fragments starts a resend of it. A send's own frames
// come within a second or two; resends under the default retry schedule are
// at least 11 s apart (a 10 s acknowledgement wait and a 1 s delay).
inline constexpr std::uint64_t RESEND_SILENCE_NANOS = 5'000'000'000;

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
  // encoding cut to the peer's stored frame size (185 when none), under the
  // id text SendMarks gives the send.
  TransportResult<std::vector<Bytes>> fragment_message(std::string_view peer_id, const core::Message& message);

  // Checks one received frame and stores it; the decoded message when it
  // completed one. Fragments are grouped by the id text they carry, in any
  // order and from any peer; a repeated index replaces the payload held.
  // An assembly that expires or is evicted leaves what it held to
  // KeptFragments, which seeds the next assembly of its id text and count.
  // A completed one is kept too: the first fragment of a resend of it (the
  // same id text, count and payload at its index, after a silence of
  // RESEND_SILENCE_NANOS) gives the message again, so that the engine
  // acknowledges it as a duplicate; its other fragments give nothing. The
  // first fragment of another send of it (the same message id under another
  // mark: a resend sealed anew) gives it again the same way.
  TransportResult<std::optional<core::Message>> process_fragment(ByteView frame);

  // The messages dropped at pulls since the last call, oldest first; the
  // engine fails them.
  std::vector<UnsendableMessage> take_unsendable();

  std::uint64_t undersized_mtu_reports() const { return undersized_mtu_reports_.load(); }
  std::uint64_t fragment_fallback_count() const { return fragment_fallback_count_.load(); }
  std::uint64_t recipient_not_among_peers_count() const { return recipient_not_among_peers_count_.load(); }
  std::size_t assembly_count() const;
  // Entries and payload bytes kept from assemblies that ended unfinished.
  std::size_t kept_assembly_count() const;
  std::uint64_t kept_assembly_bytes() const;
  // Entries and payload bytes kept from completed assemblies.
  std::size_t kept_completed_count() const;
  std::uint64_t kept_completed_bytes() const;

 private:
  struct FragmentAssembly {
    platform::time::Instant created_at;
    platform::time::Instant last_fragment_at;
    FragmentPayloads fragments;
    std::uint64_t total_bytes = 0;
    std::uint16_t count = 0;
  };
  using AssemblyTable = std::map<std::string, FragmentAssembly, std::less<>>;
  // The assemblies and what ended ones held, under one lock.
  struct Assemblies {
    AssemblyTable table;
    KeptFragments kept{UNFINISHED_KEPT_LIMITS};
    KeptFragments completed{COMPLETED_KEPT_LIMITS};
  };
  // What storing one fragment did besides refusing it.
  struct StoreOutcome {
    std::optional<AssemblyEviction> evicted;
    std::optional<Bytes> joined;  // the encoding, when the fragment completed it
    bool resent = false;          // it started a resend of a completed message
    bool acknowledgement_only = false;  // that resend is another send, assembled on its own
    platform::time::Instant created_at;
  };

  TransportResult<void> queue_for(std::string peer_id, const core::Message& message);
  // Refuses (MessageTooLarge) a message that needs more than
  // MAX_FRAGMENT_COUNT frames of `frame_size` bytes under the id text it
  // would be cut under now.
  TransportResult<void> check_fragment_budget(std::uint32_t frame_size, const core::Message& message) const;
  std::optional<std::uint32_t> stored_frame_size(std::string_view peer_id) const;
  // The stored frame size, else the default.
  std::uint32_t frame_size_for(std::string_view peer_id) const;
  void refresh_queue_metrics();
  void notify();
  void reset_link();
  TransportResult<void> ingest(ByteView frame, std::optional<std::string_view> from);
  void drop_expired(Assemblies& assemblies, platform::time::Instant now);
  void count_failed_assembly();
  void fold_latency(std::uint64_t millis);
  // The lowest-scored assembly, removed; what it held is kept.
  static AssemblyEviction evict_one(Assemblies& assemblies, platform::time::Instant now);
  static KeptFragments::Kept kept_from(FragmentAssembly&& assembly);
  // Whether `fragment` is one of a completed message, and if so what it did.
  static bool recognise_completed(Assemblies& assemblies, const FragmentView& fragment,
                                  platform::time::Instant now, StoreOutcome& stored);
  // A fragment of another send of a message already completed (its sender
  // sealed it anew, so its id text carries another mark): the completed
  // message is handed on again once per resend, for its acknowledgement
  // only, while the fragment goes on into its own assembly.
  static void recognise_other_send(Assemblies& assemblies, const FragmentView& fragment, platform::time::Instant now,
                                   StoreOutcome& stored);
  // Hands on the completed message kept under `id` at the first frame of a
  // resend (one after RESEND_SILENCE_NANOS without any of its frames); each
  // frame moves that silence on.
  static void hand_on_at_resend(KeptFragments& completed, std::string_view id, platform::time::Instant now,
                                bool acknowledgement_only, StoreOutcome& stored);
  // Phase of process_fragment under the assemblies lock: the fragment goes
  // into its assembly (seeded from what is kept, or made by evicting one).
  static TransportResult<void> store_fragment(Assemblies& assemblies, const FragmentView& fragment,
                                              platform::time::Instant now, StoreOutcome& stored);

  std::shared_ptr<const platform::time::Clock> clock_;
  mutable core::PoisonableMutex<TransportStatus> status_{TransportStatus::Unavailable};
  mutable core::PoisonableMutex<std::map<std::string, BlePeer, std::less<>>> peers_;
  InboundQueue inbound_;
  core::PoisonableMutex<std::deque<std::pair<std::string, core::Message>>> outbound_messages_;
  core::PoisonableMutex<std::deque<OutboundFrame>> outbound_fragments_;
  core::PoisonableMutex<std::vector<UnsendableMessage>> unsendable_;
  mutable core::PoisonableMutex<TransportMetrics> metrics_;
  mutable core::PoisonableMutex<Assemblies> assemblies_;
  mutable core::PoisonableMutex<SendMarks> send_marks_;
  mutable core::PoisonableMutex<std::map<std::string, std::uint32_t, std::less<>>> peer_mtus_;
  std::atomic<std::uint64_t> undersized_mtu_reports_{0};
  std::atomic<std::uint64_t> fragment_fallback_count_{0};
  std::atomic<std::uint64_t> recipient_not_among_peers_count_{0};
  core::PoisonableMutex<MessagesAvailableNotifier> on_messages_available_;
  core::PoisonableMutex<EvictionCallback> protocol_callback_;
};

}  // namespace velkor::transport::ble
