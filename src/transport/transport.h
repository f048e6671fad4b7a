// Transport: the interface every link (BLE, Wi-Fi Direct, Internet relay,
// Reticulum gateway, Nostr relays) implements, with the behaviour of each
// operation a link leaves to the interface. Implementations are shared
// between threads and guard each field of their state with its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/message.h"
#include "platform/base/bytes.h"
#include "transport/transport_error.h"
#include "transport/transport_metrics.h"
#include "transport/transport_status.h"
#include "protocol/transport_type.h"

namespace velkor::core {
struct SenderHash;
}

namespace velkor::transport {

struct ConnectedPeer {
  std::string peer_id;
  std::optional<std::int16_t> rssi;  // dBm; BLE fills it
  friend bool operator==(const ConnectedPeer&, const ConnectedPeer&) = default;
};

// What a pull returns: for the Internet and Reticulum links the message id
// text, the encoded message and the message itself (so the host's bridge
// reads its addressing without decoding the bytes again), for BLE and Wi-Fi
// Direct the peer id the frame is for and the frame.
struct OutboundFrame {
  std::string key;
  Bytes bytes;
  std::optional<core::Message> message;
  friend bool operator==(const OutboundFrame&, const OutboundFrame&) = default;
};

// A queued message a link dropped at a pull because it can never carry it
// (BLE: more fragments than its peer's frame size allows; Nostr: a relay
// message over the limit), and why: the engine fails it at once.
struct UnsendableMessage {
  platform::codec::Uuid message_id;
  TransportError reason;
  friend bool operator==(const UnsendableMessage&, const UnsendableMessage&) = default;
};

// Tells the host that outbound frames wait; called with no link lock held.
using MessagesAvailableNotifier = std::function<void()>;

template <typename T>
using TransportResult = std::expected<T, TransportError>;

class Transport {
 public:
  virtual ~Transport() = default;
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The concrete link class, and the checked downcast to it (nullptr for
  // another class).
  std::type_index type_id() const { return typeid(*this); }
  template <typename T>
  T* as_any() {
    return dynamic_cast<T*>(this);
  }

  virtual protocol::TransportType transport_type() const = 0;
  virtual TransportStatus status() const = 0;
  virtual TransportMetrics metrics() const = 0;
  virtual TransportResult<void> send(const core::Message& message) = 0;
  // Default: refuses (Other) naming the link and the peer.
  virtual TransportResult<void> send_to_peer(std::string_view peer_id, const core::Message& message);
  // Default: empty.
  virtual std::vector<ConnectedPeer> connected_peers() const;
  // How many peers connected_peers() would list. Default: its size; links
  // that hold their peers override it to count without copying them.
  virtual std::size_t connected_peer_count() const;
  virtual TransportResult<std::optional<core::Message>> receive() = 0;
  // Default: succeeds, changes nothing.
  virtual TransportResult<void> start();
  virtual TransportResult<void> stop() = 0;
  virtual void set_status(TransportStatus status) = 0;
  // Whole-message ingress. Default: refuses (Other).
  virtual TransportResult<void> on_data_received(ByteView bytes);
  virtual TransportResult<void> on_data_received_from(ByteView bytes, std::string_view peer_id);
  // Fragment ingress. Default: refuses (Other).
  virtual TransportResult<void> on_fragment_received(ByteView frame);
  virtual TransportResult<void> on_fragment_received_from(ByteView frame, std::string_view peer_id);
  // Pulls. Default: none.
  virtual TransportResult<std::optional<OutboundFrame>> get_next_message();
  virtual TransportResult<std::optional<OutboundFrame>> get_next_fragment();
  // Default: drops the notifier with a warning.
  virtual void set_on_messages_available(MessagesAvailableNotifier notifier);
  // Confirmation loop. Default: a debug line, nothing else.
  virtual void confirm_sent(std::string_view message_id);
  virtual void report_send_failure(std::string_view message_id);
  // Per-peer frame sizes. Default: set warns, clear logs at debug level.
  virtual void set_peer_mtu(std::string_view peer_id, std::uint32_t max_payload);
  virtual void clear_peer_mtu(std::string_view peer_id);
  // Default: message_from_bytes.
  virtual TransportResult<core::Message> deserialize_message(ByteView bytes) const;
  // The engine's verdict on a message it took from receive(), the message
  // `message_id` of the sender whose SenderHash is `sender`: `taken` when it
  // received the message or knew it as a duplicate of that sender's, not
  // when it refused it (it did not open, a gate turned it away) or relayed
  // it. Default: nothing; a link that keeps what it received keeps only what
  // was taken.
  virtual void settle_received(const platform::codec::Uuid& message_id, const core::SenderHash& sender, bool taken);

 protected:
  // The display name ("ble", "internet", ...) used by the defaults' texts.
  std::string_view name() const { return transport_text(transport_type()); }
};

}  // namespace velkor::transport
