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

#include "core/sender_hash_memo.h"
#include "core/sync.h"
#include "platform/time/clock.h"
#include "transport/ble/completed_messages.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ble/fragment_slots.h"
#include "transport/ble/kept_fragments.h"
#include "transport/ble/send_marks.h"
#include "transport/ingress.h"
#include "transport/transport.h"

namespace velkor::transport::ble {

// Assemblies held at once; a new id beyond this evicts one.
inline constexpr std::size_t MAX_ASSEMBLIES = 64;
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
// Whether a link took the message for transmission before (the engine's
// outbox knows): then a send of it is no first transmission.
using TakenBefore = std::function<bool(const core::Message&)>;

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
  // A message completed here is kept for its resends only once the engine
  // took it; one it did not take is forgotten.
  void settle_received(const platform::codec::Uuid& message_id, const core::SenderHash& sender, bool taken) override;

  void add_peer(BlePeer peer);
  void remove_peer(std::string_view peer_id);
  void set_protocol_callback(EvictionCallback callback);
  // A message's first transmission on any link leaves room for a resend
  // sealed anew; a later one need not. None: every message this link never
  // cut (made since it started) counts as never taken.
  void set_taken_before(TakenBefore taken_before);

  // The frames of `message` for `peer`, in index order: its transport
  // encoding cut to the peer's stored frame size (185 when none), under the
  // id text SendMarks gives the send.
  TransportResult<std::vector<Bytes>> fragment_message(std::string_view peer_id, const core::Message& message);

  // Checks one received frame, from `from` when the host named its peer,
  // and stores it; the decoded message when it completed one. Fragments are
  // grouped by the id text they carry, in any order and from any peer; a
  // repeated index replaces the payload held. An assembly that expires or is
  // evicted leaves what it held to KeptFragments, which seeds the next
  // assembly of its id text and count. A completed one that asks for an
  // acknowledgement waits for the engine's verdict (settle_received) and is
  // kept in CompletedMessages once the engine took it, which decides when a
  // frame that carries what is kept hands it on again. Any other frame under
  // its id text changes nothing of that: those of its count are put
  // together on their own; while all of them came from the kept message's
  // peer, with the kept payload at the indices where a frame that carries
  // it came since a whole copy or such a put-together last completed.
  TransportResult<std::optional<core::Message>> process_fragment(ByteView frame,
                                                                 std::optional<std::string_view> from = std::nullopt);

  // The messages dropped at pulls since the last call, oldest first; the
  // engine fails them.
  std::vector<UnsendableMessage> take_unsendable();

  std::uint64_t undersized_mtu_reports() const { return undersized_mtu_reports_.load(); }
  std::uint64_t fragment_fallback_count() const { return fragment_fallback_count_.load(); }
  std::uint64_t recipient_not_among_peers_count() const { return recipient_not_among_peers_count_.load(); }
  std::size_t assembly_count() const;
  // Entries and heap bytes (bookkeeping included) kept from assemblies that
  // ended unfinished.
  std::size_t kept_assembly_count() const;
  std::uint64_t kept_assembly_bytes() const;
  // Messages kept from completed assemblies, and the heap bytes they and
  // those awaiting the engine's verdict take.
  std::size_t kept_completed_count() const;
  std::uint64_t kept_completed_bytes() const;

 private:
  struct FragmentAssembly {
    platform::time::Instant created_at;
    platform::time::Instant last_fragment_at;
    // Tallies: the further frames that carried the payload held there.
    FragmentSlots fragments;
    // Under the id text of a kept message of its count: at how many of that
    // message's fresh indices it holds a payload of its own, as of the
    // message's generation (0: not counted yet).
    std::uint32_t mix_generation = 0;
    std::uint16_t mix_overlap = 0;
    // Whether a frame it holds came from another peer than that message's
    // (or from none): then it never takes up the kept payload.
    bool mix_from_others = false;
  };
  using AssemblyTable = std::map<std::string, FragmentAssembly, std::less<>>;
  // The assemblies and what ended ones held, under one lock.
  struct Assemblies {
    AssemblyTable table;
    KeptFragments kept;
    CompletedMessages completed;
    // The senders of completed messages, which the engine's verdicts name.
    core::SenderHashMemo senders;
  };
  // An assembly the fragment completed: every payload, in index order.
  struct Completion {
    std::string id;
    FragmentSlots fragments;
    platform::time::Instant created_at;
  };
  // What storing one fragment did besides refusing it.
  struct StoreOutcome {
    std::optional<AssemblyEviction> evicted;
    std::optional<Completion> completed;
    // Or the encoding of a message received before, handed on again.
    std::optional<Bytes> resent;
  };

  // Queues `message` for `peer_id` with its transport encoding, once its
  // size fits the peer's frames under the id text it will carry.
  TransportResult<void> queue_for(std::string peer_id, const core::Message& message);
  // Refuses (MessageTooLarge) a message whose encoding of `encoded_size`
  // bytes needs more than MAX_FRAGMENT_COUNT frames of `frame_size` bytes
  // under its plain id text; its origin's first transmission on any link
  // when those frames do not leave the room a resend sealed anew takes;
  // and, given the encoding's `digest`, a later send that must carry the
  // mark (its bytes differ from those its plain id text carried) when the
  // mark takes it past that many frames.
  TransportResult<void> check_fragment_budget(std::uint32_t frame_size, const core::Message& message,
                                              std::size_t encoded_size, std::optional<std::uint64_t> digest) const;
  // Whether a send of `message` is its origin's first transmission on any
  // link: SendMarks saw no send of it, and the engine says no link took it.
  bool first_transmission(const core::Message& message) const;
  // fragment_message for the message's encoding at hand and its digest.
  TransportResult<std::vector<Bytes>> cut_into_frames(std::string_view peer_id, const core::Message& message,
                                                      const Bytes& encoding, std::uint64_t digest);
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
  // Brings up to date how many of the kept message's fresh indices the
  // put-together of other bytes under its id text holds itself.
  static void count_mix_overlap(FragmentAssembly& mix, const CompletedMessages::Kept& kept);
  // Whether that put-together, all from the kept message's peer, and the
  // kept message's fresh indices cover every index.
  static bool mix_covers_all(const FragmentAssembly& mix, const CompletedMessages::Kept& kept);
  // Takes that put-together out whole, the kept payload at the indices it
  // lacks; the fresh indices start anew.
  static TransportResult<void> complete_mix(Assemblies& assemblies, AssemblyTable::iterator mix,
                                            CompletedMessages::Kept& kept, StoreOutcome& stored);
  // A frame under a kept message's id text and count that carries its
  // payload at its index: counted for the message's resends, and given to
  // the put-together of other bytes under the id text in place of its own.
  static void take_copy_fragment(Assemblies& assemblies, CompletedMessages::Kept& kept,
                                 const FragmentView& fragment, std::optional<std::string_view> from,
                                 platform::time::Instant now, StoreOutcome& stored);
  // Phase of process_fragment under the assemblies lock: the fragment goes
  // into its assembly (seeded from what is kept, or made by evicting one).
  static TransportResult<void> store_fragment(Assemblies& assemblies, const FragmentView& fragment,
                                              std::optional<std::string_view> from, platform::time::Instant now,
                                              StoreOutcome& stored);

  std::shared_ptr<const platform::time::Clock> clock_;
  mutable core::PoisonableMutex<TransportStatus> status_{TransportStatus::Unavailable};
  mutable core::PoisonableMutex<std::map<std::string, BlePeer, std::less<>>> peers_;
  InboundQueue inbound_;
  // A message waiting to be cut into frames, with its transport encoding
  // and that encoding's send digest.
  struct QueuedMessage {
    std::string peer_id;
    core::Message message;
    Bytes encoding;
    std::uint64_t digest = 0;
  };
  core::PoisonableMutex<std::deque<QueuedMessage>> outbound_messages_;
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
  mutable core::PoisonableMutex<TakenBefore> taken_before_;
};

}  // namespace velkor::transport::ble
